#include "core/routes.hpp"

#include <array>
#include <utility>

#include "core/hub.hpp"
#include "core/media_type.hpp"
#include "core/request_target.hpp"
#include "core/start_params.hpp"
#include "core/web_guard.hpp"

namespace tallowen {

namespace {

constexpr std::string_view METHOD_NOT_ALLOWED_TEXT = "HTTP method not allowed";
constexpr std::string_view UNSUPPORTED_TYPE_TEXT = "The request's content-type is not supported";

RejectReason method_mismatch() {
  return {RejectKind::MethodMismatch, 405, std::string(METHOD_NOT_ALLOWED_TEXT)};
}

// The path of the target without its query; only the first segment is ever compared, as sent.
std::string_view first_segment(std::string_view target) {
  std::string_view path = split_target(target).path;
  std::size_t cursor = !path.empty() && path.front() == '/' ? 1 : 0;
  std::string_view rest = path.substr(cursor);
  return rest.substr(0, rest.find('/'));
}

// A later reason replaces the best so far when it ranks at least as high: non-405 beats 405,
// then the higher status wins, and on a tie the later one.
bool ranks_at_least(const RejectReason& later, const RejectReason& earlier) {
  bool later_405 = later.status == 405;
  bool earlier_405 = earlier.status == 405;
  if (later_405 != earlier_405) return !later_405;
  return later.status >= earlier.status;
}

void combine(RouteRejection& accumulated, RouteRejection rejection) {
  if (!rejection) return;
  if (!accumulated || ranks_at_least(*rejection, *accumulated)) accumulated = std::move(rejection);
}

enum class RouteId { Ping, Start, Stop, Logs };

struct Route {
  RouteId id;
  std::string_view method;
  std::string_view segment;
};

constexpr std::array<Route, 4> ROUTES{{
    {RouteId::Ping, "GET", "ping"},
    {RouteId::Start, "POST", "start"},
    {RouteId::Stop, "POST", "stop"},
    {RouteId::Logs, "GET", "logs"},
}};

// The start route's checks: content type, then the body as gathered, then its decoding.
std::variant<StartParams, RejectReason> check_start(const RequestHead& head,
                                                    const RequestBody& body) {
  if (!is_json_content_type(head.content_type)) {
    return RejectReason{RejectKind::UnsupportedContentType, 415,
                        std::string(UNSUPPORTED_TYPE_TEXT)};
  }
  if (body.read_error) {
    return RejectReason{RejectKind::BodyReadFailed, 400,
                        "Request body read error: " + *body.read_error};
  }
  auto decoded = decode_start_params(body.bytes);
  if (auto* error = std::get_if<DecodeError>(&decoded)) {
    return RejectReason{RejectKind::BodyDecodeFailed, 400,
                        "Request body deserialize error: " + error->text()};
  }
  return std::move(std::get<StartParams>(decoded));
}

}  // namespace

Reply text_reply(std::string text) { return Reply{200, TEXT_PLAIN_UTF8, std::move(text)}; }

Reply rejection_reply(const RouteRejection& rejection) {
  if (!rejection) return Reply{404, {}, {}};
  return Reply{rejection->status, TEXT_PLAIN_UTF8, rejection->text};
}

BodyUse body_use(const RequestHead& head) {
  if (web_refusal(head)) return BodyUse::Unread;
  if (head.method != "POST" || first_segment(head.target) != "start") return BodyUse::Discard;
  return is_json_content_type(head.content_type) ? BodyUse::Gather : BodyUse::Unread;
}

Routed route_request(const RequestHead& head, const RequestBody& body, Hub& hub) {
  const std::string_view segment = first_segment(head.target);
  RouteRejection accumulated;
  for (const Route& route : ROUTES) {
    if (head.method != route.method) {
      combine(accumulated, method_mismatch());
      continue;
    }
    if (segment != route.segment) continue;  // not-found: leaves the accumulated rejection as it is
    switch (route.id) {
      case RouteId::Ping:
        return text_reply(hub.allowed_digest());
      case RouteId::Start: {
        auto checked = check_start(head, body);
        if (auto* reason = std::get_if<RejectReason>(&checked)) {
          combine(accumulated, std::move(*reason));
          continue;
        }
        return HubJob{
            HubJob::Kind::Start,
            [&hub, params = std::move(std::get<StartParams>(checked))](const ClientGone& gone) {
              return text_reply(hub.start_child(params, gone));
            }};
      }
      case RouteId::Stop:
        return HubJob{HubJob::Kind::Stop,
                      [&hub](const ClientGone&) { return text_reply(hub.stop_child()); }};
      case RouteId::Logs: {
        Reply reply = text_reply(hub.read_logs());
        reply.content_type = TEXT_PLAIN;  // replaces, never adds: exactly one Content-Type
        return reply;
      }
    }
  }
  return rejection_reply(accumulated);
}

Routed answer_request(const RequestHead& head, const RequestBody& body, Hub& hub) {
  if (auto reason = web_refusal(head)) return web_refusal_reply(std::move(*reason));
  return route_request(head, body, hub);
}

BodyUse Routes::body_use(const RequestHead& head) { return tallowen::body_use(head); }

bool Routes::large_reply(const RequestHead& head) {
  // The logs reply: a hundred lines of whatever length the child wrote.
  return head.method == "GET" && first_segment(head.target) == "logs";
}

Routed Routes::answer(const RequestHead& head, const RequestBody& body) {
  return answer_request(head, body, hub_);
}

}  // namespace tallowen

/*
 * Turns a complete request into a finished reply or a job to run later. Requests sent from web
 * pages are turned away first; the others walk a fixed route table that collects the best reason
 * for a mismatch until a route takes them. Ping and logs are answered on the calling thread, while
 * start and stop become closures that keep the connection's ends, look up the caller, act on the
 * hub and write an audit record. An engine asks how to treat the body before reading it, and the
 * answer relies on the same checks having been applied then.
 */
#include "core/routes.hpp"

#include <array>
#include <utility>

#include "core/media_type.hpp"
#include "core/request_target.hpp"
#include "core/start_decoder.hpp"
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
  // One leading slash is skipped: "/start/x?y" and "start" both give "start", while "//start"
  // gives an empty segment, which matches no route.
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
  // A not-found rejection never displaces a reason already held.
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
  // Content type comes first because body_use leaves a body of another type unread: the body is
  // then not what the client sent and must not be judged.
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
  // Not-found carries neither a Content-Type nor a body.
  if (!rejection) return Reply{404, {}, {}};
  return Reply{rejection->status, TEXT_PLAIN_UTF8, rejection->text};
}

BodyUse body_use(const RequestHead& head) {
  // The order matches answer, which refuses on the same check before any route could want the
  // body. Only a start that passes both head checks has its body gathered.
  if (web_refusal(head)) return BodyUse::Unread;
  if (head.method != "POST" || first_segment(head.target) != "start") return BodyUse::Discard;
  return is_json_content_type(head.content_type) ? BodyUse::Gather : BodyUse::Unread;
}

Routed Routes::route(const RequestHead& head, const RequestBody& body) {
  const std::string_view segment = first_segment(head.target);
  RouteRejection accumulated;
  for (const Route& route : ROUTES) {
    // The method is compared before the segment, so an unknown path still collects a 405. The
    // table holds both GET and POST, so any method mismatches some route and a request that none
    // takes never ends as 404.
    if (head.method != route.method) {
      combine(accumulated, method_mismatch());
      continue;
    }
    if (segment != route.segment) continue;  // not-found: leaves the accumulated rejection as it is
    switch (route.id) {
      case RouteId::Ping:
        return text_reply(hub_.allowed_digest());
      case RouteId::Start: {
        auto checked = check_start(head, body);
        if (auto* reason = std::get_if<RejectReason>(&checked)) {
          // The walk goes on after a failed start. For a POST to /start with the wrong content
          // type, ping gives 405, start replaces it with 415, stop differs in segment and adds
          // nothing, and the 405 from logs ranks lower, so 415 is sent.
          combine(accumulated, std::move(*reason));
          continue;
        }
        // The job runs after this call returns, so it owns the decoded parameters and copies of
        // the connection values instead of the head and body. It also holds this object's address,
        // which must stay valid until the job has run. Running it moves the parameters out, so it
        // can run only once.
        return HubJob{
            HubJob::Kind::Start,
            [this, params = std::move(std::get<StartParams>(checked)),
             connection = Connection{head.ends, head.protocol}](const ClientGone& gone) mutable {
              return start(std::move(params), connection, gone);
            }};
      }
      case RouteId::Stop:
        return HubJob{HubJob::Kind::Stop, [this, connection = Connection{head.ends, head.protocol}](
                                              const ClientGone&) { return stop(connection); }};
      case RouteId::Logs: {
        Reply reply = text_reply(hub_.read_logs());
        reply.content_type = TEXT_PLAIN;  // replaces, never adds: exactly one Content-Type
        return reply;
      }
    }
  }
  return rejection_reply(accumulated);
}

BodyUse Routes::body_use(const RequestHead& head) { return tallowen::body_use(head); }

bool Routes::large_reply(const RequestHead& head) {
  // The logs reply: a hundred lines of whatever length the child wrote.
  return head.method == "GET" && first_segment(head.target) == "logs";
}

Routed Routes::answer(const RequestHead& head, const RequestBody& body) {
  if (auto reason = web_refusal(head)) return web_refusal_reply(std::move(*reason));
  return route(head, body);
}

// Blocks until the lookup is done. The image digest is requested only when the policy needs it.
// Without lookups the caller carries just a reason, and the policy still decides on it.
Caller Routes::identify(const ConnectionEnds& ends, const CallerPolicy& policy) {
  if (callers_.lookups == nullptr) {
    Caller caller;
    caller.reason = "callers are not looked up";
    return caller;
  }
  return callers_.lookups->begin(ends, policy.needs_image_digest()).take();
}

// Taken by value so that the time is stamped on a copy, at the moment of recording. The caller and
// start pointers inside refer to locals of the calling method and are valid only until that method
// returns.
void Routes::record(AuditRecord record) const {
  if (audit_ == nullptr) return;
  record.time = std::chrono::system_clock::now();
  audit_->record(record);
}

Reply Routes::start(StartParams params, const Connection& head, const ClientGone& gone) {
  AuditRecord base;
  base.protocol = head.protocol;
  base.start = &params;

  std::optional<CallerLookups::Pending> pending;
  Caller caller;
  // Under rules the lookup finishes here, before any hashing. Otherwise it is only begun, without
  // an image digest, and collected after the hub's check.
  if (callers_.start.restricted() || callers_.lookups == nullptr) {
    caller = identify(head.ends, callers_.start);
    if (auto refusal = callers_.start.refusal(caller, "start")) {
      AuditRecord refused = base;
      refused.event = AuditEvent::StartCallerRefused;
      refused.caller = &caller;
      refused.detail = *refusal;
      record(refused);
      // The refusal text is moved only now, after the record has taken its copy.
      return Reply{CALLER_REFUSED_STATUS, TEXT_PLAIN_UTF8, std::move(*refusal)};
    }
  } else {
    pending = callers_.lookups->begin(head.ends, false);
  }

  auto checked = hub_.check_start(params, gone);
  // A start for nobody records nothing: its thread does not wait for the lookup either, so that
  // clients that reset their starts cannot keep the start threads waiting on lookups.
  if (gone()) return text_reply(std::string(CANCELLED_TEXT));
  // Collected before the launch, so even an unrestricted start launches its child only once the
  // lookup is done. With nothing pending, identify has already set the caller.
  if (pending) caller = pending->take();
  // A failed check already holds the final outcome; only a checked start goes on to the launch.
  StartOutcome outcome = std::holds_alternative<CheckedStart>(checked)
                             ? hub_.launch(std::move(std::get<CheckedStart>(checked)), params, gone)
                             : std::move(std::get<StartOutcome>(checked));

  AuditRecord done = base;
  done.caller = &caller;
  // Fills the record from the outcome and returns whether to write it. Each outcome type needs its
  // own overload, or the visit does not compile.
  struct Fill {
    AuditRecord& done;
    bool operator()(const ChildStarted& started) const {
      done.event = AuditEvent::StartLaunched;
      done.digest = started.digest;
      return true;
    }
    bool operator()(const DigestRefused& refused) const {
      done.event = AuditEvent::StartRefused;
      done.digest = refused.computed;
      done.allowed = refused.allowed;
      return true;
    }
    bool operator()(const LaunchFailed& failed) const {
      done.event = AuditEvent::StartFailed;
      done.digest = failed.digest;
      done.detail = failed.text;
      return true;
    }
    // Nothing was done, for nobody.
    bool operator()(const StartCancelled&) const { return false; }
  };
  if (std::visit(Fill{done}, outcome)) record(done);
  // Every outcome is answered with status 200, a refused digest or a failed launch included; only
  // the text tells them apart.
  return text_reply(outcome_text(outcome));
}

Reply Routes::stop(const Connection& head) {
  AuditRecord done;
  done.protocol = head.protocol;
  Caller caller;
  // The record points at the local, so the caller assigned later in either branch is the one
  // recorded.
  done.caller = &caller;
  if (callers_.stop.restricted() || callers_.lookups == nullptr) {
    caller = identify(head.ends, callers_.stop);
    if (auto refusal = callers_.stop.refusal(caller, "stop")) {
      done.event = AuditEvent::StopCallerRefused;
      done.detail = *refusal;
      record(done);
      return Reply{CALLER_REFUSED_STATUS, TEXT_PLAIN_UTF8, std::move(*refusal)};
    }
    hub_.stop_child();
  } else {
    // Nothing waits on the caller: the child is stopped at once, and the record names the caller
    // once the lookup is done.
    auto pending = callers_.lookups->begin(head.ends, false);
    hub_.stop_child();
    caller = pending.take();
  }
  done.event = AuditEvent::Stopped;
  record(done);
  return text_reply({});
}

}  // namespace tallowen

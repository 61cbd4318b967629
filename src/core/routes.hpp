// The route tree: ping, start, stop and logs, tried in that order; a request no route takes is
// answered with the best-ranked reason for which the routes turned it down (405 at the least).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/request.hpp"
#include "core/request_handler.hpp"

namespace tallowen {

class Hub;

enum class RejectKind { MethodMismatch, UnsupportedContentType, BodyReadFailed, BodyDecodeFailed };

struct RejectReason {
  RejectKind kind;
  unsigned status;
  std::string text;
};

// Empty means not-found: the route's first segment differs.
using RouteRejection = std::optional<RejectReason>;

Reply text_reply(std::string text);
Reply rejection_reply(const RouteRejection& rejection);

BodyUse body_use(const RequestHead& head);

// The route tree. Never fails.
Routed route_request(const RequestHead& head, const RequestBody& body, Hub& hub);

// What every request gets: refuses requests sent from web pages, then routes.
Routed answer_request(const RequestHead& head, const RequestBody& body, Hub& hub);

// The request side both engines are given: body_use and answer_request over one hub.
class Routes final : public RequestHandler {
 public:
  explicit Routes(Hub& hub) : hub_(hub) {}

  BodyUse body_use(const RequestHead& head) override;
  bool large_reply(const RequestHead& head) override;
  Routed answer(const RequestHead& head, const RequestBody& body) override;

 private:
  Hub& hub_;
};

}  // namespace tallowen

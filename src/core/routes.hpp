// The route tree: ping, start, stop and logs, tried in that order; a request no route takes is
// answered with the best-ranked reason for which the routes turned it down (405 at the least).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/request.hpp"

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

// What an engine does with a request's body before answering it.
enum class BodyUse {
  Gather,   // the start route reads it: gather it whole, up to MAX_BODY_SIZE
  Discard,  // ignored: read it and drop it, so the connection can carry the next request
  Unread,   // refused on its head alone: answer without reading it
};
BodyUse body_use(const RequestHead& head);

// The route tree. Never fails.
Routed route_request(const RequestHead& head, RequestBody body, Hub& hub);

// What both engines call for every request: refuses requests sent from web pages, then routes.
Routed answer_request(const RequestHead& head, RequestBody body, Hub& hub);

}  // namespace tallowen

// The route tree: ping, start, stop and logs, tried in that order; a request no route takes is
// answered with the best-ranked reason for which the routes turned it down (405 at the least).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/audit.hpp"
#include "core/caller_lookups.hpp"
#include "core/caller_rules.hpp"
#include "core/hub.hpp"
#include "core/request.hpp"
#include "core/request_handler.hpp"

namespace tallowen {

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

// Who may start and stop, and how callers are found.
struct CallerChecks {
  CallerLookups* lookups = nullptr;  // none: callers are not looked up, and recorded unavailable
  CallerPolicy start;
  CallerPolicy stop;
};

// The request side both engines are given, over one hub: refuses requests sent from web pages,
// then routes. Every start and stop names its caller in a record to audit (when given) and, under
// caller rules, is refused 403 unless its caller matches one. Under rules the caller is known
// before the file is hashed or the child stopped, so that a refused caller costs the hub nothing;
// without, the lookup runs beside the hashing or the stop.
class Routes final : public RequestHandler {
 public:
  explicit Routes(Hub& hub, AuditSink* audit = nullptr, CallerChecks callers = {})
      : hub_(hub), audit_(audit), callers_(std::move(callers)) {}

  BodyUse body_use(const RequestHead& head) override;
  bool large_reply(const RequestHead& head) override;
  Routed answer(const RequestHead& head, const RequestBody& body) override;
  // The route tree alone, without the web-page refusal in front of it. Never fails.
  Routed route(const RequestHead& head, const RequestBody& body);

 private:
  // What a job keeps of its request's head: nothing that views the engine's buffers.
  struct Connection {
    ConnectionEnds ends;
    std::string_view protocol;  // in static storage
  };

  Reply start(StartParams params, const Connection& head, const ClientGone& gone);
  Reply stop(const Connection& head);
  Caller identify(const ConnectionEnds& ends, const CallerPolicy& policy);
  void record(AuditRecord record) const;

  Hub& hub_;
  AuditSink* const audit_;
  const CallerChecks callers_;
};

// The status of a caller refused by the caller rules.
inline constexpr unsigned CALLER_REFUSED_STATUS = 403;

}  // namespace tallowen

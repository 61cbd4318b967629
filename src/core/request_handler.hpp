// The request side as both HTTP engines see it: what to do with a request's body, then the answer.
// The route tree over the hub implements it (core/routes.hpp); tests may give an engine a fake.
#pragma once

#include "core/request.hpp"

namespace tallowen {

// What an engine does with a request's body before answering it.
enum class BodyUse {
  Gather,   // the start route reads it: gather it whole, up to MAX_BODY_SIZE
  Discard,  // ignored: read it and drop it, so the connection can carry the next request
  Unread,   // refused on its head alone: answer without reading it
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  // Asked once the head has arrived, before any of the body is read.
  virtual BodyUse body_use(const RequestHead& head) = 0;
  // Whether the reply may be too large to bound in advance (the logs): engines build such a reply
  // only while the service's unsent replies leave room for it. Asked once the request is complete.
  virtual bool large_reply(const RequestHead&) { return false; }
  // The answer to a complete request, its body as body_use asked (read here, freed by the engine
  // once answered): a reply now, or a job whose result is the reply. Never fails.
  virtual Routed answer(const RequestHead& head, const RequestBody& body) = 0;
};

}  // namespace tallowen

#include "http/exchange.hpp"

#include <utility>

namespace tallowen::http {

bool GatheredBody::append(std::string_view bytes) {
  if (body_.bytes.size() + bytes.size() > MAX_BODY_SIZE) {
    body_.bytes = std::string();  // its memory goes back now, not when the request ends
    body_.read_error = std::string(BODY_LIMIT_TEXT);
    return false;
  }
  body_.bytes.append(bytes);
  return true;
}

void GatheredBody::clear() {
  // A start body's memory goes back once it is answered. Its size only ever grows, or drops to
  // nothing with its memory, so an empty body holds none.
  if (!body_.bytes.empty()) body_.bytes = std::string();
  body_.read_error.reset();
}

Routed hand_over(RequestHandler& requests, const RequestHead& head, const ConnectionEnds& ends,
                 std::string_view protocol, GatheredBody& body, StartBudget::Lease& lease) {
  const std::size_t body_size = body.size();
  RequestHead complete = head;
  complete.ends = ends;
  complete.protocol = protocol;
  Routed routed = requests.answer(complete, body.body_);
  body.clear();
  const auto* job = std::get_if<HubJob>(&routed);
  lease.shrink_to(job && job->kind == HubJob::Kind::Start ? body_size + StartBudget::JOB_OVERHEAD
                                                          : 0);
  return routed;
}

}  // namespace tallowen::http

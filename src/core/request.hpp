// What the route tree sees of a request and what it hands back. Both HTTP engines fill a
// RequestHead from the wire, gather the body only when the request side's body_use() says so, and
// send the Reply.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/connection_ends.hpp"

namespace tallowen {

// The start body is gathered whole; past this size the request fails its body read.
inline constexpr std::size_t MAX_BODY_SIZE = std::size_t{1} << 20;

// The engine's text for a body that exceeds MAX_BODY_SIZE (Beast's own wording, used by both
// engines).
inline constexpr std::string_view BODY_LIMIT_TEXT = "body limit exceeded";

inline constexpr std::string_view TEXT_PLAIN_UTF8 = "text/plain; charset=utf-8";
inline constexpr std::string_view TEXT_PLAIN = "text/plain";

struct RequestHead {
  std::string_view method;
  std::string_view target;                         // request target as sent, or :path on HTTP/2
  std::optional<std::string_view> content_type;    // first occurrence only
  std::optional<std::string_view> host;            // Host, or :authority on HTTP/2
  std::optional<std::string_view> origin;          // first occurrence
  std::optional<std::string_view> sec_fetch_site;  // first occurrence
  // Set by the engine when it hands the complete request over (not yet for body_use).
  ConnectionEnds ends;
  std::string_view protocol;  // "HTTP/1.0", "HTTP/1.1" or "HTTP/2", in static storage
};

struct RequestBody {
  std::string bytes;
  std::optional<std::string> read_error;  // the engine's text when gathering failed
};

struct Reply {
  unsigned status = 200;
  // Empty: no Content-Type header. Always one of the constants above, in static storage: the
  // HTTP/2 engine hands it to nghttp2 without a copy, to be read when the reply goes out.
  std::string_view content_type;
  std::string body;
};

// Whether the client of a running job is gone: nobody waits for its reply any more, and long work
// (hashing) ends early. Reads a flag the engine sets; none means the client never goes.
class ClientGone {
 public:
  ClientGone() noexcept = default;
  explicit ClientGone(const std::atomic<bool>* flag) noexcept : flag_(flag) {}
  bool operator()() const noexcept {
    return flag_ != nullptr && flag_->load(std::memory_order_acquire);
  }

 private:
  const std::atomic<bool>* flag_ = nullptr;
};

// Work that may wait (hashing, a child's exit): run it off the I/O threads. Each kind has its own
// lane, so that a stop never waits behind starts that are still hashing.
struct HubJob {
  enum class Kind { Start, Stop };
  Kind kind;
  std::function<Reply(const ClientGone&)> run;
  Reply operator()(const ClientGone& gone = {}) const { return run(gone); }
};

// Either a reply ready now, or a job whose result is the reply.
using Routed = std::variant<Reply, HubJob>;

}  // namespace tallowen

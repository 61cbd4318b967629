// The HTTP/1.x server side of one connection, without the socket: bytes in, one request at a time
// handed to the request side, and what its reply's head must say. The connection adapter reads,
// writes and times over Asio; the fuzzer drives the same session directly.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include "core/request.hpp"
#include "core/request_handler.hpp"
#include "http/exchange.hpp"
#include "http/http1_request.hpp"
#include "http/http1_response.hpp"
#include "http/start_budget.hpp"

namespace tallowen::http {

// Where a request head's fields live: Beast's field list allocates once per header, so each
// session keeps a block they are carved from, made free again for every request. A head that
// outgrows the block takes the rest from the heap.
class HeadArena {
 public:
  void* allocate(std::size_t bytes) {
    bytes = (bytes + ALIGN - 1) / ALIGN * ALIGN;
    if (bytes <= block_.size() - used_) {
      void* p = block_.data() + used_;
      used_ += bytes;
      return p;
    }
    return ::operator new(bytes);
  }

  void deallocate(void* p) noexcept {
    auto* byte = static_cast<std::byte*>(p);
    if (byte >= block_.data() && byte < block_.data() + block_.size()) return;  // freed by reset
    ::operator delete(p);
  }

  // Only once nothing carved from the block is in use.
  void reset() noexcept { used_ = 0; }

 private:
  static constexpr std::size_t ALIGN = alignof(std::max_align_t);
  alignas(std::max_align_t) std::array<std::byte, 2048> block_;
  std::size_t used_ = 0;
};

template <typename T>
struct ArenaAllocator {
  using value_type = T;
  explicit ArenaAllocator(HeadArena& arena) noexcept : arena(&arena) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena(other.arena) {}
  T* allocate(std::size_t n) { return static_cast<T*>(arena->allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { arena->deallocate(p); }
  template <typename U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena == other.arena;
  }
  HeadArena* arena;
};

// The most bytes of one chunk line (size and extensions) or of the last chunk with its trailer
// section held unparsed, as Beast bounds a head. The body itself is read in constant memory, so
// without this an endless line would be the one thing a connection buffers without end.
inline constexpr std::size_t MAX_CHUNK_HEADER_SIZE = 8192;
inline constexpr std::string_view CHUNK_HEADER_LIMIT_TEXT = "chunk line or trailer limit exceeded";

inline constexpr std::string_view CONTINUE_RESPONSE = "HTTP/1.1 100 Continue\r\n\r\n";

// What the connection does once a reply has been written.
enum class AfterReply {
  NextRequest,  // keep-alive: call Http1Session::next() and go on feeding
  Close,        // close the connection
  Linger,       // the request's body was left unread: stop sending, drain the upload a while, close
};

// The reply to the request the session handed over, as the connection must frame it.
struct ReplyPlan {
  ResponseHead head;
  bool with_body = true;  // false for a reply to HEAD, which carries the GET's headers only
  AfterReply after = AfterReply::NextRequest;
};

class Http1Session {
 public:
  enum class Event {
    NeedBytes,       // read more from the peer, then feed() everything not yet used
    SendContinue,    // write CONTINUE_RESPONSE, then feed() again
    StartBodyAhead,  // a start request's body is next to be gathered: admit_start_body(), then
                     // feed()
    Request,         // a request is complete: take_routed(), write its reply, then as plan() says
    Close,           // the connection ends unanswered (malformed request, end of stream)
  };

  // ends: the connection's, passed on with every request.
  explicit Http1Session(RequestHandler& requests, ConnectionEnds ends = {});
  Http1Session(const Http1Session&) = delete;
  Http1Session& operator=(const Http1Session&) = delete;

  // Parses what it can of `bytes`, everything received and not used so far, and adds to `used`
  // how many it took; the rest must be fed again, with what comes after it.
  Event feed(std::string_view bytes, std::size_t& used);
  // The peer has finished sending.
  Event end_of_input();
  // Reading from the peer failed.
  Event read_failed(const boost::system::error_code& error);
  // The start body being read did not arrive within BODY_TIME_LIMIT of its admission.
  Event body_too_slow();

  // Lets the start body that StartBodyAhead announced be read; the connection may wait before
  // calling it, reading nothing meanwhile.
  void admit_start_body();

  // The request side's answer to the request that Event::Request announced: a reply, or a job whose
  // result is the reply. `lease`, the start body's, then keeps only what a queued start holds.
  // Call once per request.
  Routed take_routed(StartBudget::Lease& lease);
  // The head of the request that Event::Request announced, valid until take_routed().
  const RequestHead& head() const { return fields_.head(); }
  // How to frame `reply` to that request.
  ReplyPlan plan(const Reply& reply) const;
  // The reply has been written and plan() said NextRequest: gets ready for the next request head.
  void next();

  // The bytes of a start body gathered so far (at most MAX_BODY_SIZE).
  std::size_t gathered() const { return body_.size(); }
  // The Content-Length of the request being read, if it has one.
  std::optional<std::size_t> declared_length() const;

 private:
  using Parser =
      boost::beast::http::request_parser<boost::beast::http::buffer_body, ArenaAllocator<char>>;
  enum class State { Head, Admission, Body, Answering, Ended };

  Event feed_head(std::string_view bytes, std::size_t& used);
  Event begin_body(std::string_view bytes, std::size_t& used);
  Event feed_body(std::string_view bytes, std::size_t& used);
  Event body_failed(std::string message);
  Event answer();
  Event end();

  RequestHandler& requests_;
  const ConnectionEnds ends_;
  State state_ = State::Head;
  HeadArena arena_;  // before parser_, which it outlives
  std::optional<Parser> parser_;
  RouteFields<std::string_view> fields_;  // views into the parser's head
  bool gather_ = false;
  bool continue_due_ = false;
  bool close_after_ = false;        // the body was left unread: linger, then close
  std::optional<HeadFault> fault_;  // the head is refused, whatever its route
  bool line_unfinished_ = false;    // the parser asked for the rest of a chunk line or trailer
  GatheredBody body_;
  std::array<char, 8192> scratch_;
};

}  // namespace tallowen::http

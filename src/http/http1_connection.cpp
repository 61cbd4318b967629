// HTTP/1.x through Boost.Beast: one request at a time per connection, answered in order, with
// keep-alive. The body is gathered (bounded) only when the start route will read it; any other
// body is read through a scratch buffer and dropped, so memory stays bounded whatever is sent.
#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <tuple>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "core/routes.hpp"
#include "http/connections.hpp"
#include "http/http1_request.hpp"
#include "http/http1_response.hpp"

namespace tallowen::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view CONTINUE_RESPONSE = "HTTP/1.1 100 Continue\r\n\r\n";

// After a reply sent before the request's body was read, the rest of the upload is drained for a
// while before closing: closing with unread data would reset the connection, and the client, still
// sending, could lose the reply.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::size_t LINGER_BYTES = 16 * 1024 * 1024;

// A reply larger than the socket's buffers is written only as fast as the client reads. One that
// has not gone out in this time is abandoned with its connection, so that clients that stop
// reading (or vanish without the system failing the send, as under wine) cannot pin replies of
// megabytes in memory. Small replies go out at once and are not timed.
constexpr auto REPLY_STALL_TIMEOUT = std::chrono::seconds(30);
constexpr std::size_t TIMED_REPLY_BYTES = 64 * 1024;

constexpr std::size_t JOINED_BODY_BYTES = 4096;

// Where a request head's fields live: Beast's field list allocates once per header, so each
// connection keeps a block they are carved from, made free again for every request. A head that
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

class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(Socket socket, beast::flat_buffer received, ServerContext& context)
      : socket_(std::move(socket)),
        buffer_(std::move(received)),
        context_(context),
        held_(context.connections),
        timer_(socket_.get_executor()) {}

  void start() { read_header(); }

 private:
  using Parser = bhttp::request_parser<bhttp::buffer_body, ArenaAllocator<char>>;

  void read_header() {
    parser_.reset();  // gives back everything taken from the arena
    arena_.reset();
    parser_.emplace(std::piecewise_construct, std::make_tuple(),
                    std::make_tuple(ArenaAllocator<char>(arena_)));
    // Bounded here, not by the parser: an ignored body is read and dropped whatever its size.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    body_.clear();
    read_error_.reset();
    close_after_ = false;
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code error, std::size_t) {
                               self->on_header(error);
                             });
  }

  void on_header(const beast::error_code& error) {
    if (error) return close();  // end of stream or a malformed request: this connection ends
    const auto& request = parser_->get();
    head_ = head_of(request);

    const BodyUse use = body_use(head_);
    gather_ = use == BodyUse::Gather;
    if (use == BodyUse::Unread) {
      // Answered without reading the body; if one follows, the connection cannot be reused.
      close_after_ = !parser_->is_done();
      return route();
    }
    auto expect = first_field(request, bhttp::field::expect);
    if (expect &&
        beast::iequals(beast::string_view(expect->data(), expect->size()), "100-continue") &&
        !parser_->is_done()) {
      asio::async_write(socket_, asio::buffer(CONTINUE_RESPONSE),
                        [self = shared_from_this()](beast::error_code error, std::size_t) {
                          if (error) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    if (parser_->is_done()) return route();
    auto& body = parser_->get().body();
    body.data = scratch_.data();
    body.size = scratch_.size();
    bhttp::async_read_some(socket_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code error, std::size_t) {
                             self->on_body(error);
                           });
  }

  void on_body(beast::error_code error) {
    if (error == bhttp::error::need_buffer) error = {};
    const std::size_t got = scratch_.size() - parser_->get().body().size;
    if (error) {
      if (!gather_) return close();
      read_error_ = error.message();
      close_after_ = true;
      return route();
    }
    if (gather_) {
      if (body_.size() + got > MAX_BODY_SIZE) {
        read_error_ = std::string(BODY_LIMIT_TEXT);
        close_after_ = true;
        return route();
      }
      body_.append(scratch_.data(), got);
    }
    read_body();
  }

  void route() {
    Routed routed =
        answer_request(head_, RequestBody{std::move(body_), std::move(read_error_)}, context_.hub);
    if (auto* reply = std::get_if<Reply>(&routed)) return write(std::move(*reply));
    run_job(context_, std::move(std::get<HubJob>(routed)), JobTicket{}, socket_.get_executor(),
            [self = shared_from_this()](Reply reply) { self->write(std::move(reply)); });
  }

  void write(Reply reply) {
    const auto& request = parser_->get();
    reply_ = std::move(reply);
    keep_alive_ = request.keep_alive() && !close_after_;
    format_response_head(head_text_, {request.version(), reply_.status, reply_.content_type,
                                      keep_alive_, reply_.body.size()});
    if (reply_.body.size() > TIMED_REPLY_BYTES) {
      timed_write_ = true;
      timer_.expires_after(REPLY_STALL_TIMEOUT);
      timer_.async_wait([self = shared_from_this()](beast::error_code error) {
        if (!error) self->close();  // the pending write ends with an error
      });
    }
    // A reply to HEAD carries the headers the GET would have had, and no body.
    const bool body = request.method() != bhttp::verb::head;
    // A small body joins the head, so the reply leaves in one plain send: a gathered write costs
    // this machine's kernel more than the copy.
    const bool joined = body && reply_.body.size() <= JOINED_BODY_BYTES;
    if (joined) head_text_ += reply_.body;
    auto done = [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->on_written(error);
    };
    if (!body || joined) return asio::async_write(socket_, asio::buffer(head_text_), done);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_text_),
                                                    asio::buffer(reply_.body)};
    asio::async_write(socket_, buffers, std::move(done));
  }

  void on_written(const beast::error_code& error) {
    if (timed_write_) {
      timed_write_ = false;
      timer_.cancel();
    }
    // An idle keep-alive connection holds no reply: /logs can be megabytes.
    reply_ = Reply{};
    if (error) return close();
    if (close_after_) return linger_close();
    if (!keep_alive_) return close();
    read_header();
  }

  void linger_close() {
    beast::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    timer_.expires_after(LINGER_TIME);
    timer_.async_wait([self = shared_from_this()](beast::error_code error) {
      if (!error) self->close();
    });
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code error, std::size_t n) {
                              self->drained_ += n;
                              if (error || self->drained_ >= LINGER_BYTES) {
                                self->timer_.cancel();
                                return self->close();
                              }
                              self->drain();
                            });
  }

  void close() {
    beast::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  Socket socket_;
  beast::flat_buffer buffer_;
  ServerContext& context_;
  ConnectionGauge::Held held_;
  HeadArena arena_;  // before parser_, which it outlives
  std::optional<Parser> parser_;
  RequestHead head_;
  bool gather_ = false;
  bool close_after_ = false;  // the body was left unread: linger, then close
  // A large reply's write, then the linger before closing.
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>,
                             asio::io_context::executor_type>
      timer_;
  bool timed_write_ = false;
  std::size_t drained_ = 0;
  std::string body_;
  std::optional<std::string> read_error_;
  std::array<char, 8192> scratch_;
  Reply reply_;
  std::string head_text_;  // the reply's head, its capacity kept from one reply to the next
  bool keep_alive_ = true;
};

}  // namespace

void serve_http1(Socket socket, beast::flat_buffer received, ServerContext& context) {
  std::make_shared<Http1Connection>(std::move(socket), std::move(received), context)->start();
}

}  // namespace tallowen::http

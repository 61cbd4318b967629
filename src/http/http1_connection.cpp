// HTTP/1.x over an Asio socket: bytes read go into the session, which parses them with Beast and
// hands over one request at a time; its replies are written in order, with keep-alive. The
// connection keeps only the I/O: the reads, the writes, the timers and the linger before closing.
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>

#include "http/deadline.hpp"
#include "http/engines.hpp"
#include "http/http1_response.hpp"
#include "http/http1_session.hpp"
#include "http/run_job.hpp"

namespace tallowen::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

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

// How often a large reply waiting for room among the service's unsent replies looks again.
constexpr auto ROOM_RETRY = std::chrono::milliseconds(250);

// A start body up to this size that waits for the budget is read meanwhile: once whole, it is
// taken from the reserve. The read buffer holds as much anyway.
constexpr std::size_t READ_AHEAD_BYTES = 16 * 1024;

// The most read from the socket at once, as Beast's own reads take.
constexpr std::size_t READ_SIZE = 65536;

// No idle timeout: a client may keep one connection open across a child's whole life, between its
// start and its stop, and an idle connection holds only its socket and buffers of a few KiB (1,000
// idle ones are part of the load tests). Only a reply its client stops reading is timed, since
// that one holds memory.
class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(Socket socket, beast::flat_buffer received, const ConnectionEnds& ends,
                  ServerContext& context)
      : socket_(std::move(socket)),
        buffer_(std::move(received)),
        context_(context),
        held_(context.connections),
        session_(context.requests, ends),
        deadline_(socket_.get_executor()),
        room_wait_(socket_.get_executor()) {}

  void start() { advance(); }

 private:
  using Event = Http1Session::Event;

  // Feeds the session everything received and not used yet, and does what it asks for next.
  void advance() {
    const auto received = buffer_.data();
    std::size_t used = 0;
    const Event event = session_.feed(
        std::string_view(static_cast<const char*>(received.data()), received.size()), used);
    buffer_.consume(used);
    act(event);
  }

  void act(Event event) {
    switch (event) {
      case Event::NeedBytes:
        return read();
      case Event::SendContinue:
        return send_continue();
      case Event::StartBodyAhead:
        return admit_start_body();
      case Event::Request:
        return route();
      case Event::Close:
        return close();
    }
  }

  void read() {
    socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, READ_SIZE)),
                            [self = shared_from_this()](beast::error_code error, std::size_t n) {
                              self->buffer_.commit(n);
                              if (self->body_late_)
                                return self->act(self->session_.body_too_slow());
                              if (error == asio::error::eof)
                                return self->act(self->session_.end_of_input());
                              if (error) return self->act(self->session_.read_failed(error));
                              self->advance();
                            });
  }

  // A start body is read only once the service-wide budget has room for all of it; until then
  // nothing more is read from this connection, and the budget wakes it when bytes come back. A
  // body that has already arrived whole with its head is taken from the budget's reserve for
  // such bodies, which no stalled one can hold; a small one still on its way is read meanwhile,
  // as a client may send it after its head. One admitted to be read must arrive in time.
  void admit_start_body() {
    if (lease_.bytes() == 0) {
      const auto declared = session_.declared_length();
      const bool received = declared && buffer_.size() >= *declared;
      auto lease = context_.start_budget.try_acquire(
          received ? *declared + StartBudget::JOB_OVERHEAD : start_allowance(declared),
          received ? StartBudget::Kind::Received : StartBudget::Kind::ToRead, place_,
          [self = shared_from_this()] {
            asio::post(self->socket_.get_executor(), [self] { self->admit_start_body(); });
          });
      if (!lease) {
        if (declared && *declared <= READ_AHEAD_BYTES && !received) read_ahead(*declared);
        return;
      }
      lease_ = std::move(*lease);
      if (!received) {
        body_timed_ = true;
        // The pending read is cancelled: its handler answers the request.
        deadline_.arm(BODY_TIME_LIMIT, [self = shared_from_this()] {
          self->body_late_ = true;
          beast::error_code ignored;
          self->socket_.cancel(ignored);
        });
      }
    }
    if (reading_ahead_) return;  // its completion goes on
    session_.admit_start_body();
    if (body_late_) return act(session_.body_too_slow());
    advance();
  }

  void read_ahead(std::size_t declared) {
    if (reading_ahead_) return;
    reading_ahead_ = true;
    socket_.async_read_some(buffer_.prepare(declared - buffer_.size()),
                            [self = shared_from_this()](beast::error_code error, std::size_t n) {
                              self->reading_ahead_ = false;
                              self->buffer_.commit(n);
                              if (error && !self->body_late_) return self->close();
                              self->admit_start_body();
                            });
  }

  void send_continue() {
    asio::async_write(socket_, asio::buffer(CONTINUE_RESPONSE),
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                        if (error) return self->close();
                        self->advance();
                      });
  }

  void route() {
    if (body_timed_) {
      body_timed_ = false;
      body_late_ = false;
      deadline_.disarm();
    }
    if (!context_.replies.has_room() && context_.requests.large_reply(session_.head())) {
      // The service's unsent replies are at their ceiling: a large one waits until there is room.
      room_wait_.expires_after(ROOM_RETRY);
      room_wait_.async_wait([self = shared_from_this()](const beast::error_code& error) {
        if (!error) self->route();
      });
      return;
    }
    Routed routed = session_.take_routed(lease_);
    if (auto* reply = std::get_if<Reply>(&routed)) return write(std::move(*reply));
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    // A pipelined request already read stands for a client still there.
    if (buffer_.size() == 0) watch_peer(abandoned);
    run_job(context_, std::move(std::get<HubJob>(routed)), JobTicket{std::move(lease_), abandoned},
            socket_.get_executor(),
            [self = shared_from_this()](Reply reply) { self->write(std::move(reply)); });
  }

  // Nothing is read while a job is out, so a client that leaves meanwhile would go unnoticed: the
  // socket is watched without reading it. Readable with nothing to read is the peer's end (or a
  // reset); bytes to read are a pipelined request, left for the next read, and end the watch. The
  // watch holds the connection only until then, or until it closes.
  void watch_peer(std::shared_ptr<std::atomic<bool>> abandoned) {
    socket_.async_wait(
        Socket::wait_read,
        [self = shared_from_this(), abandoned = std::move(abandoned)](beast::error_code error) {
          if (error) return;  // closed, or the loop is ending
          beast::error_code available_error;
          if (self->socket_.available(available_error) > 0 && !available_error) return;
          abandoned->store(true, std::memory_order_release);
        });
  }

  void write(Reply reply) {
    reply_ = std::move(reply);
    context_.replies.add(reply_.body.size());
    const ReplyPlan plan = session_.plan(reply_);
    after_ = plan.after;
    format_response_head(head_text_, plan.head);
    if (reply_.body.size() > TIMED_REPLY_BYTES) {
      timed_write_ = true;
      // The pending write ends with an error.
      deadline_.arm(REPLY_STALL_TIMEOUT, [self = shared_from_this()] { self->close(); });
    }
    // A small body joins the head, so the reply leaves in one plain send: a gathered write costs
    // this machine's kernel more than the copy.
    const bool joined = plan.with_body && reply_.body.size() <= JOINED_BODY_BYTES;
    if (joined) head_text_ += reply_.body;
    auto done = [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->on_written(error);
    };
    if (!plan.with_body || joined) {
      return asio::async_write(socket_, asio::buffer(head_text_), done);
    }
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_text_),
                                                    asio::buffer(reply_.body)};
    asio::async_write(socket_, buffers, std::move(done));
  }

  void on_written(const beast::error_code& error) {
    if (timed_write_) {
      timed_write_ = false;
      deadline_.disarm();
    }
    // An idle keep-alive connection holds no reply: /logs can be megabytes.
    context_.replies.remove(reply_.body.size());
    reply_ = Reply{};
    if (error) return close();
    switch (after_) {
      case AfterReply::Linger:
        return linger_close();
      case AfterReply::Close:
        return close();
      case AfterReply::NextRequest:
        session_.next();
        return advance();
    }
  }

  void linger_close() {
    beast::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    deadline_.arm(LINGER_TIME, [self = shared_from_this()] { self->close(); });
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(drain_buffer_),
                            [self = shared_from_this()](beast::error_code error, std::size_t n) {
                              self->drained_ += n;
                              if (error || self->drained_ >= LINGER_BYTES) {
                                self->deadline_.disarm();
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
  Http1Session session_;
  StartBudget::Lease lease_;    // of the start body being read
  StartBudget::Place place_;    // in line for the budget
  bool body_timed_ = false;     // the deadline guards the start body's arrival
  bool body_late_ = false;      // and it has passed
  bool reading_ahead_ = false;  // a small start body while it waits for the budget
  // A large reply's write, then the linger before closing.
  Deadline<asio::io_context::executor_type> deadline_;
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>,
                             asio::io_context::executor_type>
      room_wait_;  // a large reply waiting for room
  bool timed_write_ = false;
  std::size_t drained_ = 0;
  std::array<char, 8192> drain_buffer_;
  Reply reply_;
  std::string head_text_;  // the reply's head, its capacity kept from one reply to the next
  AfterReply after_ = AfterReply::NextRequest;
};

}  // namespace

void serve_http1(Socket socket, beast::flat_buffer received, const ConnectionEnds& ends,
                 ServerContext& context) {
  std::make_shared<Http1Connection>(std::move(socket), std::move(received), ends, context)->start();
}

}  // namespace tallowen::http

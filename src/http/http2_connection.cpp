// Cleartext HTTP/2 over an Asio socket: bytes read go into the session, whatever the session wants
// to send is written back. Reads, writes and job completions all run on the connection's I/O loop,
// which one thread runs, so the session is never used from two threads at once.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "http/deadline.hpp"
#include "http/engines.hpp"
#include "http/http2_session.hpp"
#include "http/run_job.hpp"

namespace tallowen::http {

namespace asio = boost::asio;

namespace {

constexpr std::size_t WRITE_BATCH = 64 * 1024;

// No idle timeout, as for HTTP/1.1: an idle connection costs a socket and its buffers, and a
// client may hold one for a child's whole life. What a stream may hold is bounded instead: its
// flow-control window, the start budget for start bodies, its header list, and its reply, which
// the session's sweeps give up once stalled. The sweeps run only while the session has streams or
// keeps memory for them, so a connection left idle costs no timer.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(Socket socket, ServerContext& context)
      : socket_(std::move(socket)),
        context_(context),
        held_(context.connections),
        sweep_timer_(socket_.get_executor()),
        body_timer_(socket_.get_executor()) {}

  void start(std::string_view received, const ConnectionEnds& ends) {
    session_.emplace(
        context_.requests, context_.start_budget, context_.replies,
        [this](std::int32_t id, HubJob job, JobTicket ticket) {
          run(id, std::move(job), std::move(ticket));
        },
        // Called by the budget on whichever thread gave bytes back: the session is touched only
        // on this connection's loop.
        [self = weak_from_this()] {
          if (auto connection = self.lock()) {
            asio::post(connection->socket_.get_executor(), [connection] {
              if (connection->closed_) return;
              connection->session_->admit_waiting();
              connection->flush();
            });
          }
        },
        ends);
    if (!session_->receive(received)) return close();
    flush();
    read();
  }

 private:
  // Runs while the session is inside a callback, so `this` is alive: shared_from_this is safe.
  void run(std::int32_t id, HubJob job, JobTicket ticket) {
    run_job(context_, std::move(job), std::move(ticket), socket_.get_executor(),
            [self = shared_from_this(), id](Reply reply) {
              if (self->closed_) return;
              self->session_->respond(id, std::move(reply));
              self->flush();
            });
  }

  void read() {
    socket_.async_read_some(
        asio::buffer(read_buffer_),
        [self = shared_from_this()](boost::system::error_code error, std::size_t n) {
          if (error || self->closed_) return self->close();
          if (!self->session_->receive(std::string_view(self->read_buffer_.data(), n))) {
            return self->close();
          }
          self->flush();
          if (!self->closed_) self->read();
        });
  }

  void flush() {
    if (closed_) return;
    watch();
    if (writing_) return;
    if (!session_->take_output(write_buffer_, WRITE_BATCH)) return close();
    watch_bodies();
    if (write_buffer_.empty()) {
      if (!session_->wants_io()) close();
      return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(write_buffer_),
                      [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                        self->writing_ = false;
                        self->write_buffer_.clear();
                        if (error) return self->close();
                        self->flush();
                      });
  }

  // Admitted start bodies that do not arrive in time are answered, so their leases go back.
  void watch_bodies() {
    const auto due = session_->body_deadline();
    if (!due || (body_due_ && *body_due_ <= *due)) return;
    body_due_ = due;
    body_timer_.arm(*due - std::chrono::steady_clock::now(), [self = shared_from_this()] {
      self->body_due_.reset();
      if (self->closed_) return;
      self->session_->expire_bodies(std::chrono::steady_clock::now());
      self->flush();
    });
  }

  void watch() {
    if (sweeping_ || !session_->needs_sweep()) return;
    sweeping_ = true;
    sweep_timer_.arm(Http2Session::SWEEP_PERIOD, [self = shared_from_this()] {
      self->sweeping_ = false;
      if (self->closed_) return;
      self->session_->sweep();
      // Once the session keeps nothing for further streams, neither does the write buffer.
      if (!self->session_->needs_sweep() && !self->writing_)
        std::string().swap(self->write_buffer_);
      self->flush();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    body_timer_.disarm();
    sweep_timer_.disarm();
    session_->abandon();
    boost::system::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Socket socket_;
  ServerContext& context_;
  ConnectionGauge::Held held_;
  std::optional<Http2Session> session_;
  std::array<char, 16384> read_buffer_;
  std::string write_buffer_;
  Deadline<asio::io_context::executor_type> sweep_timer_;
  bool sweeping_ = false;
  bool writing_ = false;
  bool closed_ = false;
  Deadline<asio::io_context::executor_type> body_timer_;
  std::optional<std::chrono::steady_clock::time_point> body_due_;  // what body_timer_ is armed for
};

}  // namespace

void serve_http2(Socket socket, std::string_view received, const ConnectionEnds& ends,
                 ServerContext& context) {
  std::make_shared<Http2Connection>(std::move(socket), context)->start(received, ends);
}

}  // namespace tallowen::http

#include "http/control_server.hpp"

#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/platform.hpp"
#include "http/accept_step.hpp"
#include "http/engines.hpp"

namespace tallowen::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr int LISTEN_BACKLOG = 128;

// Start jobs running at once, each hashing or waiting for its turn at the hub's gate; beyond this
// they queue. Idle start threads kept for the next starts: a new thread costs a start about a tenth
// of a millisecond.
constexpr unsigned MAX_START_THREADS = 64;
constexpr unsigned KEPT_START_THREADS = 4;

static_assert(MAX_QUICK_RETRIES >= 8 * LISTEN_BACKLOG);

// The listener is IPv4 only; anything else would leave the address zero.
Endpoint endpoint_of(const tcp::endpoint& endpoint) {
  Endpoint out;
  if (endpoint.address().is_v4()) out.address = endpoint.address().to_v4().to_bytes();
  out.port = endpoint.port();
  return out;
}

// Reads until the bytes either are the HTTP/2 preface or cannot become it, then hands the
// connection to the matching engine.
class ProtocolDetector : public std::enable_shared_from_this<ProtocolDetector> {
 public:
  ProtocolDetector(Socket socket, const ConnectionEnds& ends, ServerContext& context)
      : socket_(std::move(socket)), ends_(ends), context_(context), held_(context.connections) {}

  void run() { read_more(); }

 private:
  void read_more() {
    auto space = buffer_.prepare(1024);
    socket_.async_read_some(space, [self = shared_from_this()](auto error, std::size_t n) {
      if (error) return;  // closed before a request: nothing to answer
      self->buffer_.commit(n);
      self->decide();
    });
  }

  void decide() {
    auto data = buffer_.cdata();
    std::string_view received(static_cast<const char*>(data.data()), data.size());
    std::size_t compared = std::min(received.size(), HTTP2_PREFACE.size());
    if (received.substr(0, compared) != HTTP2_PREFACE.substr(0, compared)) {
      serve_http1(std::move(socket_), std::move(buffer_), ends_, context_);
    } else if (compared == HTTP2_PREFACE.size()) {
      serve_http2(std::move(socket_), received, ends_, context_);
    } else {
      read_more();
    }
  }

  Socket socket_;
  ConnectionEnds ends_;
  ServerContext& context_;
  // The engine's connection object holds the count before this one lets go of it.
  ConnectionGauge::Held held_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace

struct ControlServer::State : std::enable_shared_from_this<ControlServer::State> {
  State(IoLoops& loops, asio::thread_pool& jobs, RequestHandler& requests)
      : loops(loops),
        connections(loops[0], jobs, platform::release_free_memory),
        context{starts, stops, requests, connections, start_budget, replies},
        acceptor(loops[0]),
        backoff(loops[0]) {}

  void start() {
    for (std::size_t i = 0; i < loops.size(); ++i) {
      keep_running.push_back(asio::make_work_guard(loops[i]));
    }
    accept();
  }

  void accept() {
    acceptor.async_accept(
        loops.next(), [self = shared_from_this()](boost::system::error_code error, Socket socket) {
          self->accepted(error, std::move(socket));
        });
  }

  // Accepting has ended: each loop ends once its connections have.
  void stop_accepting() { keep_running.clear(); }

  void accepted(const boost::system::error_code& error, Socket socket) {
    boost::system::error_code local_error;
    ConnectionEnds ends;
    if (!error) {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // Every request carries them (who asked is looked up from them); a socket whose peer is
      // already gone may not have them any more.
      const tcp::endpoint local = socket.local_endpoint(local_error);
      const tcp::endpoint peer =
          local_error ? tcp::endpoint() : socket.remote_endpoint(local_error);
      if (!local_error) ends = {endpoint_of(peer), endpoint_of(local)};
    }
    switch (next_accept_step(error, local_error, failures_in_a_row)) {
      case AcceptStep::Serve:
        break;
      case AcceptStep::AcceptNow: {
        boost::system::error_code ignored;
        socket.close(ignored);
        return accept();
      }
      case AcceptStep::AcceptLater:
        backoff.expires_after(std::chrono::seconds(1));
        backoff.async_wait([self = shared_from_this()](auto) { self->accept(); });
        return;
      case AcceptStep::StopAccepting:
        return stop_accepting();
    }
    // The connection runs on the loop its socket belongs to, from its first read on.
    auto executor = socket.get_executor();
    asio::post(executor, [socket = std::move(socket), ends, &context = context]() mutable {
      std::make_shared<ProtocolDetector>(std::move(socket), ends, context)->run();
    });
    accept();
  }

  IoLoops& loops;
  ConnectionGauge connections;
  // A stop waits for the slot, which a start holds only while it launches, never while it hashes.
  asio::thread_pool stops{1};
  StartBudget start_budget;
  ReplyGauge replies;
  // Starts wait for their turn to hash at the hub's gate, each on a thread of its own; the cap
  // bounds the threads clients can make the service hold. After the budget: queued jobs hold
  // leases on it.
  ElasticPool starts{MAX_START_THREADS, KEPT_START_THREADS};
  ServerContext context;
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  unsigned failures_in_a_row = 0;  // only the accept chain touches it: one operation at a time
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
};

ControlServer::ControlServer(IoLoops& loops, asio::thread_pool& jobs, RequestHandler& requests)
    : state_(std::make_shared<State>(loops, jobs, requests)) {}

ControlServer::~ControlServer() = default;

std::optional<ListenFailure> ControlServer::listen() {
  const tcp::endpoint endpoint(asio::ip::make_address_v4(CONTROL_HOST), CONTROL_PORT);
  boost::system::error_code error;
  auto& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol(), error);
  if (!error) {
    platform::prepare_listener(static_cast<std::uintptr_t>(acceptor.native_handle()));
    acceptor.bind(endpoint, error);
  }
  if (!error) acceptor.listen(LISTEN_BACKLOG, error);
  if (!error) acceptor.non_blocking(true, error);
  if (!error) return std::nullopt;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  return ListenFailure{
      "error binding to " + std::string(CONTROL_HOST) + ":" + std::to_string(CONTROL_PORT) +
          ": error creating server listener: " + platform::os_error_text(error.value()),
      error.value()};
}

void ControlServer::start() { state_->start(); }

}  // namespace tallowen::http

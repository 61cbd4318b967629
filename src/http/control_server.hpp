// The control server: a listener on 127.0.0.1:47890 whose connections speak HTTP/1.1 or, when they
// open with the client connection preface, cleartext HTTP/2; every request goes to route_request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tallowen {
class Hub;
}

namespace tallowen::http {

inline constexpr const char* CONTROL_HOST = "127.0.0.1";
inline constexpr std::uint16_t CONTROL_PORT = 47890;

class ControlServer {
 public:
  // io runs the connections; jobs runs the hub operations that may wait, off the I/O threads.
  ControlServer(boost::asio::io_context& io, boost::asio::thread_pool& jobs, Hub& hub);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Creates, binds and listens on 127.0.0.1:47890. On failure returns the fatal reason:
  // "error binding to 127.0.0.1:47890: error creating server listener: <system text> (os error N)".
  std::optional<std::string> listen();

  // Starts the accept loop on io; returns at once. Accepting goes on until the process ends.
  void start();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One I/O worker per logical processor.
unsigned io_worker_count();

}  // namespace tallowen::http

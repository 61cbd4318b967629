// The control server: a listener on 127.0.0.1:47890 whose connections speak HTTP/1.1 or, when they
// open with the client connection preface, cleartext HTTP/2; every request goes to the one request
// side it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "core/control_api.hpp"
#include "core/request_handler.hpp"
#include "http/io_loops.hpp"

namespace tallowen::http {

using tallowen::CONTROL_HOST;
using tallowen::CONTROL_PORT;

// Why the listener could not be set up: the text the hosts print and report, and the OS error code
// behind it (errno on POSIX, the Winsock code on Windows; 0 when there is none).
struct ListenFailure {
  std::string text;
  int code = 0;
};

class ControlServer {
 public:
  // The listener lives on the first of loops and hands each connection to the next loop in turn;
  // jobs runs housekeeping off the I/O threads (handing freed memory back); the request side's
  // start and stop jobs have lanes of the server's own. requests outlives the server.
  ControlServer(IoLoops& loops, boost::asio::thread_pool& jobs, RequestHandler& requests);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Creates, binds and listens on 127.0.0.1:47890. On failure returns the reason, with the text
  // "error binding to 127.0.0.1:47890: error creating server listener: <system text> (os error N)"
  // and N as its code.
  std::optional<ListenFailure> listen();

  // Starts the accept loop; returns at once. Accepting goes on until the process ends, and until
  // it ends every loop has work: IoLoops::run returns only once accepting and every connection
  // have ended.
  void start();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tallowen::http

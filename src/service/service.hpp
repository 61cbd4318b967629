// The service itself, apart from the hosts that speak a service manager's protocol: the hub, the
// I/O loops, the job pool and the control server on 127.0.0.1:47890. A host makes one, has it
// listen, reports running to its manager, serves until its manager says stop, then ends the
// process: nothing is drained, and a launched child keeps running.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include <boost/asio/thread_pool.hpp>

#include "core/hub.hpp"
#include "core/notices.hpp"
#include "http/control_server.hpp"
#include "http/io_loops.hpp"

namespace tallowen::service {

class Service {
 public:
  // One I/O loop per logical processor and a job pool of at least four threads; no socket yet.
  // notices, when given, outlives the service and hears of refused starts and failed launches.
  explicit Service(Notices* notices = nullptr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Creates, binds and listens on 127.0.0.1:47890; on failure the reason (ControlServer::listen).
  std::optional<http::ListenFailure> listen();

  // Serves on the I/O loops, the first on the calling thread, and returns once stop has been
  // called. When the server engine ends on its own the service serves nothing and still waits
  // for stop. An exception while serving is fatal.
  void serve() noexcept;

  // Makes serve return as soon as it can, or at once when it is called later; from any thread.
  void stop() noexcept;

 private:
  Hub hub_;
  http::IoLoops loops_;
  boost::asio::thread_pool jobs_;
  http::ControlServer server_;

  std::mutex mutex_;
  std::condition_variable stop_called_;
  bool stopped_ = false;  // guarded by mutex_
};

}  // namespace tallowen::service

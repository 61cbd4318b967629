// The service itself, apart from the hosts that speak a service manager's protocol: the hub, the
// request side over it (with the caller lookups and the built-in caller rules), the I/O loops, the
// job pool and the control server on 127.0.0.1:47890. A host makes one, has it
// listen, reports running to its manager, serves until its manager says stop, then ends the
// process: nothing is drained, and a launched child keeps running.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "core/audit.hpp"
#include "core/caller_lookups.hpp"
#include "core/hub.hpp"
#include "core/routes.hpp"
#include "http/control_server.hpp"
#include "http/io_loops.hpp"

namespace tallowen::service {

// Whether this build restricts who may start or stop, for --version: "caller rules: off", or
// "caller rules: on" then a "start: " and a "stop: " line with the rules ("anyone" when open).
std::string version_rules_text();

class Service {
 public:
  // One I/O loop per logical processor and a job pool of at least four threads; no socket yet.
  // audit, when given, outlives the service and gets a record of every start and stop.
  explicit Service(AuditSink* audit = nullptr);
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
  CallerLookups lookups_;
  Routes routes_;
  http::IoLoops loops_;
  boost::asio::thread_pool jobs_;
  http::ControlServer server_;

  std::mutex mutex_;
  std::condition_variable stop_called_;
  bool stopped_ = false;  // guarded by mutex_
};

}  // namespace tallowen::service

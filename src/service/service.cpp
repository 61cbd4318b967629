#include "service/service.hpp"

#include <exception>

#include <allowed_digest.hpp>

#include "core/fatal.hpp"
#include "core/platform.hpp"

namespace tallowen::service {

Service::Service(Notices* notices)
    : hub_(ALLOWED_EXE_SHA256, notices),
      loops_(http::io_worker_count()),
      jobs_(1),
      server_(loops_, jobs_, hub_) {
  platform::prepare_digest();
}

Service::~Service() = default;

std::optional<http::ListenFailure> Service::listen() { return server_.listen(); }

void Service::serve() noexcept {
  try {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
    }
    server_.start();
    // Returns when stop stops the loops (at once if it already has), or when the engine ended.
    loops_.run();
    std::unique_lock lock(mutex_);
    stop_called_.wait(lock, [this] { return stopped_; });
  } catch (const std::exception& error) {
    fatal(error.what());
  }
}

void Service::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  loops_.stop();
  stop_called_.notify_all();
}

}  // namespace tallowen::service

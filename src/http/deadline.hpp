// A timer that guards one thing at a time (a large reply's write, then a linger) and acts only for
// the arming it was set for. Its wait can complete in the same loop turn as the event it guards;
// the wait's handler is then already queued with success, and cancel() no longer stops it. Each
// arming has its own number, and an expiry whose arming is no longer the current one does nothing,
// so a late expiry cannot end what came after it, such as the next request on the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/system/error_code.hpp>

namespace tallowen::http {

template <typename Executor>
class Deadline {
 public:
  explicit Deadline(const Executor& executor) : timer_(executor) {}

  // Calls `on_expiry` after `duration`, unless disarmed or armed again meanwhile. The handler must
  // keep this deadline's owner alive until it runs.
  template <typename Duration, typename Handler>
  void arm(Duration duration, Handler on_expiry) {
    const std::uint64_t armed = ++arming_;
    timer_.expires_after(duration);
    timer_.async_wait([this, armed, on_expiry = std::move(on_expiry)](
                          const boost::system::error_code& error) mutable {
      if (!error && armed == arming_) on_expiry();
    });
  }

  void disarm() {
    ++arming_;
    timer_.cancel();
  }

 private:
  boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                    boost::asio::wait_traits<std::chrono::steady_clock>, Executor>
      timer_;
  std::uint64_t arming_ = 0;
};

}  // namespace tallowen::http

#include "http/connection_gauge.hpp"

#include <boost/asio/post.hpp>

namespace tallowen::http {

ConnectionGauge::ConnectionGauge(boost::asio::io_context& timer_loop,
                                 boost::asio::thread_pool& jobs, std::function<void()> release,
                                 std::chrono::milliseconds idle_delay)
    : timer_loop_(timer_loop),
      jobs_(jobs),
      release_(std::move(release)),
      idle_delay_(idle_delay),
      timer_(timer_loop) {}

void ConnectionGauge::opened() noexcept { open_.fetch_add(1, std::memory_order_relaxed); }

void ConnectionGauge::closed() {
  if (open_.fetch_sub(1, std::memory_order_relaxed) != 1) return;
  boost::asio::post(timer_loop_, [this] { wait_for_idle(); });
}

// Each time the count falls to zero the wait starts again, so only a quiet spell releases.
void ConnectionGauge::wait_for_idle() {
  timer_.expires_after(idle_delay_);
  timer_.async_wait([this](const boost::system::error_code& error) {
    if (error || open() != 0) return;
    boost::asio::post(jobs_, release_);
  });
}

}  // namespace tallowen::http

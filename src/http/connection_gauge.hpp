// Counts the server's open connections. Once the last one has closed and none has opened for a
// while, what the allocator kept from them is handed back to the system: an idle service should not
// hold the high-water mark of its last burst of clients.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tallowen::http {

class ConnectionGauge {
 public:
  static constexpr std::chrono::milliseconds IDLE_DELAY{1000};

  // The idle wait runs on timer_loop; release runs on the job pool, off the I/O threads.
  ConnectionGauge(boost::asio::io_context& timer_loop, boost::asio::thread_pool& jobs,
                  std::function<void()> release, std::chrono::milliseconds idle_delay = IDLE_DELAY);
  ConnectionGauge(const ConnectionGauge&) = delete;
  ConnectionGauge& operator=(const ConnectionGauge&) = delete;

  // Held by a connection for its whole life.
  class Held {
   public:
    explicit Held(ConnectionGauge& gauge) noexcept : gauge_(gauge) { gauge_.opened(); }
    ~Held() { gauge_.closed(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    ConnectionGauge& gauge_;
  };

  std::size_t open() const noexcept { return open_.load(std::memory_order_relaxed); }

 private:
  void opened() noexcept;
  void closed();
  void wait_for_idle();

  std::atomic<std::size_t> open_{0};
  boost::asio::io_context& timer_loop_;
  boost::asio::thread_pool& jobs_;
  std::function<void()> release_;
  std::chrono::milliseconds idle_delay_;
  // Touched on timer_loop only.
  boost::asio::steady_timer timer_;
};

}  // namespace tallowen::http

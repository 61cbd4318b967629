// The memory that replies built but not yet written hold, for the whole service. Each connection
// bounds its own; this bounds them together, since a connection per stalled reply is cheap for a
// local client. Only a reply whose size the service cannot bound in advance (the logs) waits for
// room; every other reply is small and never waits.
#pragma once

#include <atomic>
#include <cstddef>

namespace tallowen::http {

class ReplyGauge {
 public:
  static constexpr std::size_t DEFAULT_CEILING = std::size_t{64} << 20;
  // Replies smaller than this are not counted: they go out with the next write, and counting them
  // would put a shared counter on every /ping.
  static constexpr std::size_t COUNTED_BYTES = 4096;

  explicit ReplyGauge(std::size_t ceiling = DEFAULT_CEILING) : ceiling_(ceiling) {}
  ReplyGauge(const ReplyGauge&) = delete;
  ReplyGauge& operator=(const ReplyGauge&) = delete;

  // Whether a large reply may be built now. Checked, then added to, without a lock: several I/O
  // threads may pass at once, so the ceiling may be passed by one reply per thread.
  bool has_room() const { return held_.load(std::memory_order_relaxed) < ceiling_; }
  void add(std::size_t bytes) {
    if (bytes >= COUNTED_BYTES) held_.fetch_add(bytes, std::memory_order_relaxed);
  }
  // `bytes` as added: a reply counts from its whole size, and leaves it whole.
  void remove(std::size_t bytes) {
    if (bytes >= COUNTED_BYTES) held_.fetch_sub(bytes, std::memory_order_relaxed);
  }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t ceiling_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace tallowen::http

// The last LOG_CAPACITY lines of the children's standard error.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>

namespace tallowen {

inline constexpr std::size_t LOG_CAPACITY = 100;

class LogRing {
 public:
  // Stores line + "\n", evicting the oldest entry when full.
  void push(std::string line);
  // Entries oldest first, joined with "\n" between them (each entry already ends in "\n").
  std::string read() const;

 private:
  mutable std::mutex mutex_;
  std::array<std::string, LOG_CAPACITY> entries_;  // fixed storage: the ring never grows
  std::size_t head_ = 0;                           // index of the oldest entry
  std::size_t size_ = 0;
};

}  // namespace tallowen

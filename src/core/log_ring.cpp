/*
 * Keeps the newest lines in a fixed circle of slots: push overwrites the oldest once all are
 * taken, and read copies them out by age, both under one mutex.
 */
#include "core/log_ring.hpp"

namespace tallowen {

void LogRing::push(std::string line) {
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  if (size_ == LOG_CAPACITY) {
    entries_[head_] = std::move(line);  // the oldest slot becomes the newest
    head_ = (head_ + 1) % LOG_CAPACITY;
  } else {
    entries_[(head_ + size_) % LOG_CAPACITY] = std::move(line);
    ++size_;
  }
}

std::string LogRing::read() const {
  std::lock_guard lock(mutex_);
  // One separator fewer than entries; an empty ring is tested first because size_ - 1 would wrap.
  std::size_t total = size_ == 0 ? 0 : size_ - 1;
  for (std::size_t i = 0; i < size_; ++i) total += entries_[(head_ + i) % LOG_CAPACITY].size();
  std::string text;
  text.reserve(total);
  for (std::size_t i = 0; i < size_; ++i) {
    if (i != 0) text.push_back('\n');
    text += entries_[(head_ + i) % LOG_CAPACITY];
  }
  return text;
}

}  // namespace tallowen

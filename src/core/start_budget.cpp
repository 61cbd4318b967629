/*
 * Counts the bytes in use under one mutex. A lease holds its share and lowers the count when
 * shrunk, replaced or destroyed; a request that does not fit may leave a callback, which the next
 * give-back calls.
 */
#include "core/start_budget.hpp"

#include <algorithm>
#include <utility>

#include "core/request.hpp"

namespace tallowen {

// The source is left empty, so the bytes are given back once.
StartBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

StartBudget::Lease& StartBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void StartBudget::Lease::shrink_to(std::size_t keep) {
  if (budget_ == nullptr || keep >= bytes_) return;
  const std::size_t given = bytes_ - keep;
  bytes_ = keep;
  budget_->give_back(given);
}

std::optional<StartBudget::Lease> StartBudget::try_acquire(std::size_t bytes,
                                                           std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  // Subtracting cannot wrap, since the bytes in use never exceed the ceiling; adding could
  // overflow.
  if (bytes <= ceiling_ - in_use_) {
    in_use_ += bytes;
    return Lease(this, bytes);
  }
  if (wake) waiting_.push_back(std::move(wake));
  return std::nullopt;
}

void StartBudget::give_back(std::size_t bytes) {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    in_use_ -= bytes;
    // Emptying the list under the lock makes each callback run once, and outside the mutex.
    woken.swap(waiting_);
  }
  // Every waiter tries again; those that still do not fit wait for the next release.
  for (auto& wake : woken) wake();
}

std::size_t StartBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::size_t start_allowance(std::optional<std::size_t> declared_length) {
  // One byte past the limit is what tells an oversized body apart.
  const std::size_t most = MAX_BODY_SIZE + 1;
  // A declared 100 gives 1124; no declared length gives 1048577 + 1024 = 1049601.
  return std::min(declared_length.value_or(most), most) + StartBudget::JOB_OVERHEAD;
}

}  // namespace tallowen

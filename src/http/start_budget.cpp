/*
 * Counts the bytes held by leases against one ceiling and queues refused callers in a line per
 * kind. Granting a lease adds to the counters; shrinking or destroying it subtracts and takes the
 * wake of the first waiter in both lines. Counters and lines are touched only under the mutex, and
 * wakes run after it is unlocked. A woken caller holds no bytes yet: it has to call try_acquire
 * again with its place.
 */
#include "http/start_budget.hpp"

#include <algorithm>
#include <utility>

#include "core/request.hpp"

namespace tallowen::http {

// The reserve is cut to the ceiling so that the unsigned ceiling_ - reserve_ in fits cannot wrap.
StartBudget::StartBudget(std::size_t ceiling, std::size_t reserve)
    : ceiling_(ceiling), reserve_(std::min(reserve, ceiling)) {}

StartBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      kind_(other.kind_) {}

StartBudget::Lease& StartBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The old share goes back first, since the next lines overwrite the only record of it.
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    kind_ = other.kind_;
  }
  return *this;
}

void StartBudget::Lease::shrink_to(std::size_t keep) {
  if (budget_ == nullptr || keep >= bytes_) return;
  const std::size_t given = bytes_ - keep;
  // At 0 a later release returns early, so no byte is given back twice.
  bytes_ = keep;
  budget_->give_back(given, kind_);
}

void StartBudget::Place::leave() {
  if (budget_ != nullptr) budget_->leave(*this);
}

// Call with the mutex held. With a ceiling of 32, a reserve of 4 and 28 in use by ToRead, one more
// ToRead byte is refused (1 > 0), but 4 Received bytes fit.
bool StartBudget::fits(std::size_t bytes, Kind kind) const {
  if (bytes > ceiling_ - in_use_) return false;
  return kind == Kind::Received || bytes <= ceiling_ - reserve_ - to_read_use_;
}

std::function<void()> StartBudget::take_first_wake(Line& line) {
  if (line.empty()) return {};
  // The waiter stays in line with an empty wake: it keeps its turn and is not called again until
  // it retries.
  return std::exchange(line.front().wake, {});
}

std::optional<StartBudget::Lease> StartBudget::try_acquire(std::size_t bytes, Kind kind,
                                                           Place& place,
                                                           std::function<void()> wake) {
  // A caller whose body has arrived whole meanwhile moves to the other line.
  if (place.budget_ == this && place.kind_ != kind) place.leave();
  std::function<void()> next;
  std::optional<Lease> lease;
  {
    std::lock_guard lock(mutex_);
    Line& waiting = line(kind);
    auto mine = waiting.end();
    if (place.budget_ == this && place.kind_ == kind) {
      mine = std::find_if(waiting.begin(), waiting.end(),
                          [&](const Waiter& w) { return w.number == place.number_; });
    }
    const bool first = waiting.empty() || mine == waiting.begin();
    if (first && fits(bytes, kind)) {
      in_use_ += bytes;
      if (kind == Kind::ToRead) to_read_use_ += bytes;
      lease.emplace(Lease(this, bytes, kind));
      if (mine != waiting.end()) {
        waiting.erase(mine);
        place.budget_ = nullptr;
        // The next in line may fit in what is left.
        next = take_first_wake(waiting);
      }
    } else if (mine != waiting.end()) {
      // The earlier wake may already have been taken; without a new one this waiter would miss the
      // next return of bytes.
      mine->wake = std::move(wake);
    } else {
      place.budget_ = this;
      place.kind_ = kind;
      place.number_ = ++next_number_;
      waiting.push_back({place.number_, std::move(wake)});
    }
  }
  if (next) next();
  return lease;
}

std::optional<StartBudget::Lease> StartBudget::try_acquire(std::size_t bytes, Kind kind) {
  std::lock_guard lock(mutex_);
  if (!line(kind).empty() || !fits(bytes, kind)) return std::nullopt;
  in_use_ += bytes;
  if (kind == Kind::ToRead) to_read_use_ += bytes;
  return Lease(this, bytes, kind);
}

void StartBudget::give_back(std::size_t bytes, Kind kind) {
  std::function<void()> woken[2];
  {
    std::lock_guard lock(mutex_);
    in_use_ -= bytes;
    if (kind == Kind::ToRead) to_read_use_ -= bytes;
    // Only the first of each line: those behind it must not overtake it.
    for (std::size_t i = 0; i < 2; ++i) woken[i] = take_first_wake(lines_[i]);
  }
  for (auto& wake : woken) {
    if (wake) wake();
  }
}

void StartBudget::leave(Place& place) {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    Line& waiting = line(place.kind_);
    auto mine = std::find_if(waiting.begin(), waiting.end(),
                             [&](const Waiter& w) { return w.number == place.number_; });
    if (mine != waiting.end()) {
      // The one behind may fit where the one leaving did not, and would otherwise sleep until some
      // lease gives bytes back.
      const bool was_first = mine == waiting.begin();
      waiting.erase(mine);
      if (was_first) next = take_first_wake(waiting);
    }
    place.budget_ = nullptr;
  }
  if (next) next();
}

std::size_t StartBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::size_t start_allowance(std::optional<std::size_t> declared_length) {
  // One byte past the limit is what tells an oversized body apart.
  const std::size_t most = MAX_BODY_SIZE + 1;
  // The length is capped before the overhead is added, so a huge declared length cannot overflow
  // the sum.
  return std::min(declared_length.value_or(most), most) + StartBudget::JOB_OVERHEAD;
}

}  // namespace tallowen::http

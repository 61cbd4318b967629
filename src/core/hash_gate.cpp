#include "core/hash_gate.hpp"

#include <algorithm>
#include <chrono>

namespace tallowen {

namespace {
// How often a waiting hasher asks whether its caller is still there: nobody signals the gate when
// a client goes, and a waiter that is gone holds only its thread meanwhile.
constexpr std::chrono::milliseconds STOP_POLL{50};
}  // namespace

HashGate::HashGate(unsigned seats) : free_seats_(std::max(1u, seats)) {}

std::size_t HashGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void HashGate::hand_on_locked() {
  if (waiting_.empty()) {
    ++free_seats_;
    return;
  }
  Waiter* next = *waiting_.begin();
  waiting_.erase(waiting_.begin());
  next->seated = true;
  next->wake.notify_one();
}

HashGate::Hasher::Hasher(HashGate& gate)
    : gate_(gate), order_([&gate] {
        std::lock_guard lock(gate.mutex_);
        return gate.arrivals_++;
      }()) {}

HashGate::Hasher::~Hasher() {
  if (!seated_) return;
  std::lock_guard lock(gate_.mutex_);
  gate_.hand_on_locked();
}

bool HashGate::Hasher::pass(std::uint64_t bytes_left, const std::function<bool()>& stopped) {
  std::unique_lock lock(gate_.mutex_);
  Waiter self{bytes_left, order_};
  if (seated_) {
    if (gate_.waiting_.empty() || !Fewest{}(*gate_.waiting_.begin(), &self)) return true;
    seated_ = false;
    gate_.hand_on_locked();  // straight to the waiter with fewer bytes left
  } else if (gate_.free_seats_ > 0) {
    // A free seat means nobody waits: a freed seat goes to a waiter before it is free.
    --gate_.free_seats_;
    seated_ = true;
    return true;
  }
  gate_.waiting_.insert(&self);
  while (!self.seated) {
    if (stopped && stopped()) {
      gate_.waiting_.erase(&self);
      return false;
    }
    self.wake.wait_for(lock, STOP_POLL);
  }
  seated_ = true;
  return true;
}

}  // namespace tallowen

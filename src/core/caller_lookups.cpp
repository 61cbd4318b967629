#include "core/caller_lookups.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace tallowen {

struct CallerLookups::Shared {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Caller> answer;  // guarded by mutex
};

namespace {

Caller unavailable(std::string_view reason) {
  Caller caller;
  caller.status = LookupStatus::Unavailable;
  caller.reason = std::string(reason);
  return caller;
}

}  // namespace

CallerLookups::CallerLookups(Identify identify, std::chrono::milliseconds time_limit,
                             unsigned max_running)
    : identify_(std::move(identify)),
      time_limit_(time_limit.count() > 0 ? time_limit : platform::caller_lookup_time_limit()),
      max_running_(max_running > 0 ? max_running : platform::caller_lookup_concurrency()),
      // Two threads are kept for good and the others stay 2 s after their last lookup, as start
      // threads do: a stream of starts does not make and end a thread each (under wine each new
      // thread's first connection-table call also keeps handles of its own).
      threads_(max_running_, std::min(max_running_, 2u), std::chrono::milliseconds(2000)) {}

CallerLookups::Pending CallerLookups::begin(const ConnectionEnds& ends, bool hash_image) {
  Pending pending;
  pending.shared_ = std::make_shared<Shared>();
  pending.deadline_ = std::chrono::steady_clock::now() + time_limit_;
  if (running_.fetch_add(1, std::memory_order_relaxed) >= max_running_) {
    running_.fetch_sub(1, std::memory_order_relaxed);
    pending.shared_->answer = unavailable(LOOKUP_BUSY_TEXT);
    return pending;
  }
  threads_.run(
      [this, shared = pending.shared_, query = CallerQuery{ends, pending.deadline_, hash_image}] {
        Caller caller = identify_(query);
        {
          std::lock_guard lock(shared->mutex);
          shared->answer = std::move(caller);
        }
        shared->done.notify_one();
        running_.fetch_sub(1, std::memory_order_relaxed);
      });
  return pending;
}

Caller CallerLookups::Pending::take() {
  std::unique_lock lock(shared_->mutex);
  // The lookup itself gives up at the deadline; the wait stops there too (with a little slack for
  // the lookup to say so itself), whatever the lookup is stuck in.
  const auto slack = std::chrono::milliseconds(20);
  if (!shared_->done.wait_until(lock, deadline_ + slack,
                                [&] { return shared_->answer.has_value(); })) {
    return unavailable(LOOKUP_TIME_TEXT);
  }
  return std::move(*shared_->answer);
}

}  // namespace tallowen

#include "core/elastic_pool.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/fatal.hpp"

namespace tallowen {

ElasticPool::ElasticPool(unsigned max_threads, unsigned kept_idle, std::chrono::milliseconds linger)
    : state_(std::make_shared<State>(std::max(1u, max_threads), kept_idle, linger)) {}

ElasticPool::~ElasticPool() {
  std::deque<std::unique_ptr<JobBase>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    dropped.swap(state_->tasks);
  }
  state_->wake.notify_all();
  dropped.clear();  // outside the lock: what the tasks hold may run code of its own
  // The tasks use what the pool's owner owns: none may run on once the pool is gone.
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [this] { return state_->threads == 0; });
}

unsigned ElasticPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

void ElasticPool::enqueue(std::unique_ptr<JobBase> job) {
  std::unique_lock lock(state_->mutex);
  state_->tasks.push_back(std::move(job));
  // Each idle thread takes one task; a task beyond them needs a new thread, if the cap allows.
  if (state_->tasks.size() <= state_->idle || state_->threads >= state_->max_threads) {
    lock.unlock();
    state_->wake.notify_one();
    return;
  }
  ++state_->threads;
  lock.unlock();
  try {
    std::thread([state = state_] { serve(state); }).detach();
  } catch (const std::system_error&) {
    lock.lock();
    --state_->threads;
    // Another thread will take the task in its turn; with none left, the start would never run.
    if (state_->threads == 0) fatal("failed to spawn thread");
    lock.unlock();
    state_->wake.notify_one();
  }
}

void ElasticPool::serve(const std::shared_ptr<State>& state) {
  // No short turns here: a start thread hashes for long, and the I/O loops, which ask for them,
  // must take the processor from it at once when they wake.
  name_this_thread("start");
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->tasks.empty()) {
      if (state->closing) break;
      const auto woken = [&] { return !state->tasks.empty() || state->closing; };
      ++state->idle;
      bool ends = false;
      // Beyond the kept few, an idle thread ends once it has waited `linger` in vain; so the
      // threads left once the tasks stop are exactly the kept few (or fewer, if fewer ran).
      while (!woken()) {
        if (state->idle <= state->kept_idle) {
          state->wake.wait(lock);
        } else if (!state->wake.wait_for(lock, state->linger, woken) &&
                   state->idle > state->kept_idle) {
          ends = true;
          break;
        }
      }
      --state->idle;
      if (ends) break;
      continue;
    }
    std::unique_ptr<JobBase> job = std::move(state->tasks.front());
    state->tasks.pop_front();
    lock.unlock();
    (*job)();
    job.reset();  // what the task holds is released before the next task or the wait
    lock.lock();
  }
  --state->threads;
  state->ended.notify_all();
}

}  // namespace tallowen

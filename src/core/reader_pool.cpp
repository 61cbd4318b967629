#include "core/reader_pool.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "core/fatal.hpp"
#include "core/platform.hpp"

namespace tallowen {

namespace {
constexpr unsigned KEPT_IDLE = 1;
}

ReaderPool::ReaderPool() {
  // Counted before it runs: a task that comes before it waits is its, and makes no thread.
  state_->starting = 1;
  try {
    std::thread([state = state_] { serve(state); }).detach();
  } catch (const std::system_error&) {
    // The first task makes the thread it needs, or fails as it would have without this one.
    state_->starting = 0;
  }
}

unsigned ReaderPool::idle_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

ReaderPool::~ReaderPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->wake.notify_all();
}

void ReaderPool::run(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  state_->tasks.push_back(std::move(task));
  // Each waiting thread, or one on its way to wait, takes one task; a task beyond them needs a
  // thread of its own.
  if (state_->tasks.size() <= state_->idle + state_->starting) {
    lock.unlock();
    state_->wake.notify_one();
    return;
  }
  ++state_->starting;
  lock.unlock();
  try {
    std::thread([state = state_] { serve(state); }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

void ReaderPool::serve(const std::shared_ptr<State>& state) {
  name_this_thread("reader");
  platform::prefer_prompt_wakeups();
  bool arrived = false;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(state->mutex);
      if (!std::exchange(arrived, true)) --state->starting;
      // One waiting thread is kept for the next child; the others that a burst of streams needed
      // end, so the number of threads returns to where it was.
      if (state->idle >= KEPT_IDLE && state->tasks.empty()) return;
      ++state->idle;
      state->wake.wait(lock, [&] { return !state->tasks.empty() || state->closing; });
      --state->idle;
      if (state->tasks.empty()) return;  // closing
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    task();  // whatever the task holds (the stream) is released here, before the next wait
  }
}

}  // namespace tallowen

// Threads for work that may take long and must not wait behind other such work (starts, which
// hash): each task runs at once on an idle thread or a new one, up to a hard cap on threads; only
// beyond the cap do tasks queue, in the order they came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace tallowen {

class ElasticPool {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_LINGER{2000};

  // At most max_threads threads; up to kept_idle idle ones wait for the next task, the others
  // for `linger` before they end. Under a steady stream of tasks, threads are so not made and
  // ended for every one: mapping and unmapping a thread's stack takes the process's memory lock,
  // which every other thread's page faults wait for.
  ElasticPool(unsigned max_threads, unsigned kept_idle,
              std::chrono::milliseconds linger = DEFAULT_LINGER);
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;
  // Drops the tasks still queued and waits until the running ones have ended.
  ~ElasticPool();

  // Runs task (move-only allowed) on some thread of the pool. A thread that cannot be created is
  // fatal while no thread of the pool is left to run the task.
  template <typename Task>
  void run(Task task) {
    enqueue(std::make_unique<Job<std::decay_t<Task>>>(std::move(task)));
  }

  // Threads alive now (tests).
  unsigned threads() const;

 private:
  struct JobBase {
    virtual ~JobBase() = default;
    virtual void operator()() = 0;
  };
  template <typename Task>
  struct Job final : JobBase {
    explicit Job(Task task) : task(std::move(task)) {}
    void operator()() override { task(); }
    Task task;
  };

  struct State {
    State(unsigned max_threads, unsigned kept_idle, std::chrono::milliseconds linger)
        : max_threads(max_threads), kept_idle(kept_idle), linger(linger) {}
    const unsigned max_threads;
    const unsigned kept_idle;
    const std::chrono::milliseconds linger;
    mutable std::mutex mutex;
    std::condition_variable wake;   // a task came, or closing
    std::condition_variable ended;  // a thread ended
    std::deque<std::unique_ptr<JobBase>> tasks;
    unsigned threads = 0;
    unsigned idle = 0;
    bool closing = false;
  };

  void enqueue(std::unique_ptr<JobBase> job);
  static void serve(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace tallowen

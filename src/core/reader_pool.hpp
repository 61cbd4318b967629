// Threads that copy children's standard error. A thread that finishes one child's stream waits
// for the next child's instead of ending (one such thread is kept): creating a thread for every
// start put about a tenth of a millisecond into every start's reply on the machines measured.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tallowen {

class ReaderPool {
 public:
  // Starts the kept thread at once, so that the first child's start does not wait for a thread to
  // be made (a stack mapped, a clone) before its reply.
  ReaderPool();
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;
  // Idle threads end at once; a thread still reading ends when its stream does.
  ~ReaderPool();

  // Runs the task on an idle thread, or on a new one when every thread is busy: a stream can stay
  // open long after its child has ended (a grandchild may hold it), and it must never hold up the
  // next child's. A thread that cannot be created is fatal, as the capture would be lost.
  void run(std::function<void()> task);

  // Threads waiting for a task (tests).
  unsigned idle_threads() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;  // not yet taken by a thread
    unsigned idle = 0;                        // threads waiting for a task
    unsigned starting = 0;                    // threads made that have not yet looked for one
    bool closing = false;
  };
  static void serve(const std::shared_ptr<State>& state);

  // Shared with the threads, which are detached and may outlive the pool.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tallowen

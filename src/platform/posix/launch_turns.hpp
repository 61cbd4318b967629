// Short turns for the thread that launches a child, while it waits for the child's exec.
#pragma once

#include "platform/posix/sched_attr.hpp"

namespace tallowen::platform::posix {

// While it lives the calling thread asks for short turns (Linux 6.12 and later; best effort),
// then gets its own scheduling back exactly as it was. The child's exec wakes its launcher, and
// the kernel may queue the launcher behind the new child on the child's processor, where the
// child's dynamic loading runs for milliseconds while the other processor is idle: with a
// shorter turn than the child's, the woken launcher takes the processor at once. Only an
// ordinary thread at nice 0 or above is changed, and with reset-on-fork, so that the child starts
// with exactly what it would have inherited without it.
class LaunchTurns {
 public:
  LaunchTurns() noexcept;
  ~LaunchTurns();
  LaunchTurns(const LaunchTurns&) = delete;
  LaunchTurns& operator=(const LaunchTurns&) = delete;

 private:
  SchedAttr saved_{};
  bool changed_ = false;
};

}  // namespace tallowen::platform::posix

// The kernel's struct sched_attr (first version, 48 bytes), which glibc 2.36 does not declare: for
// sched_setattr and sched_getattr through syscall(2).
#pragma once

#include <cstdint>

namespace tallowen::platform::posix {

struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

}  // namespace tallowen::platform::posix

// The Linux caller lookup's seams, for tests: its clock, and a step between finding the holders and
// describing the one.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/caller.hpp"

namespace tallowen::platform::posix {

struct LookupSeams {
  std::chrono::steady_clock::time_point (*now)() noexcept = &std::chrono::steady_clock::now;
  // Called once the scan has found the one holder, before it is described.
  void (*after_scan)(void* context, std::uint64_t holder) noexcept = nullptr;
  void* context = nullptr;
};

// identify_caller, with the clock it checks the deadline against (between processes, and between
// descriptors of one process) and the step after the scan chosen by the caller.
Caller identify_caller(const CallerQuery& query, const LookupSeams& seams) noexcept;

}  // namespace tallowen::platform::posix

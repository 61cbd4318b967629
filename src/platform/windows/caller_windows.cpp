#include "core/caller.hpp"

namespace tallowen::platform {

// Placeholder until the lookup lands: every caller is recorded as unavailable.
Caller identify_caller(const CallerQuery&) noexcept {
  Caller caller;
  caller.reason = "caller lookup not built";
  return caller;
}

}  // namespace tallowen::platform

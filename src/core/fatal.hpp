// Failures the code does not handle end the process at once, naming thread, place and reason.
#pragma once

#include <string_view>

namespace tallowen {

// Gives the calling thread a name, for fatal messages and debuggers.
void name_this_thread(const char* name) noexcept;

// Called by fatal with its whole message before the process ends, for a host to pass the message
// on to its service manager or system log. Set once, before the threads that may fail start.
using FatalObserver = void (*)(std::string_view message) noexcept;
void observe_fatal(FatalObserver observer) noexcept;

// The default arguments name the caller's place (GCC and clang builtins, like source_location).
[[noreturn]] void fatal(std::string_view reason, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE()) noexcept;

}  // namespace tallowen

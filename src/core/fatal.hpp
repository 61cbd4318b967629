// Failures the code does not handle end the process at once, naming thread, place and reason.
#pragma once

#include <source_location>
#include <string_view>

namespace tallowen {

// Gives the calling thread a name, for fatal messages and debuggers.
void name_this_thread(const char* name) noexcept;

[[noreturn]] void fatal(std::string_view reason,
                        std::source_location where = std::source_location::current()) noexcept;

}  // namespace tallowen

/*
 * Builds one line from the thread's name, the place and the reason, shows it to the observer if
 * one is set, then ends the process through the platform.
 */
#include "core/fatal.hpp"

#include <string>

#include "core/platform.hpp"

namespace tallowen {

namespace {
thread_local const char* thread_name = nullptr;
FatalObserver fatal_observer = nullptr;
}  // namespace

void name_this_thread(const char* name) noexcept {
  thread_name = name;
  platform::set_thread_name(name);
}

void observe_fatal(FatalObserver observer) noexcept { fatal_observer = observer; }

void fatal(std::string_view reason, const char* file_name, int line) noexcept {
  std::string message = "fatal: thread '";
  message += thread_name ? thread_name : "<unnamed>";
  message += "' at ";
  std::string_view file = file_name;
  // Cuts the build directory at the last "src/": "/build/src/core/hub.cpp" becomes
  // "src/core/hub.cpp". A path without it stays whole.
  if (auto src = file.rfind("src/"); src != std::string_view::npos) file.remove_prefix(src);
  message += file;
  message += ':';
  message += std::to_string(line);
  message += ": ";
  message += reason;
  if (fatal_observer != nullptr) fatal_observer(message);
  platform::fail_fast(message);
}

}  // namespace tallowen

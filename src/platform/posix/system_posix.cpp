// System messages, thread names and the fail-fast exit on POSIX.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/platform.hpp"
#include "platform/posix/sched_attr.hpp"
#include "platform/posix/write_all.hpp"

namespace tallowen::platform {
namespace {

// strerror_r comes in two forms: the GNU one returns the text, the XSI one fills the buffer.
[[maybe_unused]] const char* message_of(const char* result, const char*) noexcept { return result; }
[[maybe_unused]] const char* message_of(int result, const char* buffer) noexcept {
  return result == 0 ? buffer : nullptr;
}

// Linux keeps at most 15 bytes of a thread name (16 with the NUL).
constexpr std::size_t THREAD_NAME_MAX = 15;

#ifdef __linux__
using posix::SchedAttr;
constexpr std::uint64_t SCHED_FLAG_RESET_ON_FORK_BIT = 0x01;
// The shortest turn the kernel grants (0.1 ms): the threads that ask for it do a few microseconds
// of work per wake-up, and hashing, which can run long, only takes more turns.
constexpr std::uint64_t SHORT_TURN_NS = 100'000;
#endif

}  // namespace

std::string os_error_text(int code) {
  std::array<char, 256> buffer{};
  const char* found = message_of(::strerror_r(code, buffer.data(), buffer.size()), buffer.data());
  std::string message = found != nullptr ? found : "";
  const std::size_t end = message.find_last_not_of(" \t\r\n\v\f");
  message.erase(end == std::string::npos ? 0 : end + 1);
  if (message.empty()) message = "Unknown error";
  return message + " (os error " + std::to_string(code) + ")";
}

void release_free_memory() noexcept {
#ifdef __GLIBC__
  // glibc keeps freed pages inside its heaps until it is asked; other C libraries need no help.
  ::malloc_trim(0);
#endif
}

void set_thread_name(const char* name) noexcept {
  if (name == nullptr) return;
  std::array<char, THREAD_NAME_MAX + 1> truncated{};
  std::size_t length = ::strnlen(name, THREAD_NAME_MAX + 1);
  if (length > THREAD_NAME_MAX) {
    length = THREAD_NAME_MAX;
    // Back off to the start of a UTF-8 sequence rather than keep half a character.
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(truncated.data(), name, length);
  ::pthread_setname_np(::pthread_self(), truncated.data());  // best effort
}

void prefer_prompt_wakeups() noexcept {
#ifdef __linux__
  // Since Linux 6.12 a fair-class thread may ask for a shorter turn (sched_runtime), and a waking
  // thread with a shorter turn than the running one takes the processor at once; older kernels
  // ignore the request. Only an ordinary thread is changed, keeping its nice value; an
  // administrator's other policy stays. Reset on fork: new threads and the children the service
  // launches start with the system's defaults.
  if (::sched_getscheduler(0) != SCHED_OTHER) return;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno != 0) return;
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_flags = SCHED_FLAG_RESET_ON_FORK_BIT;
  attr.sched_nice = nice;
  attr.sched_runtime = SHORT_TURN_NS;
  ::syscall(SYS_sched_setattr, 0, &attr, 0);  // best effort
#endif
}

void fail_fast(std::string_view message) noexcept {
  // Straight to the descriptor: no stdio buffering, no allocation.
  posix::write_all(2, message.data(), message.size());
  posix::write_all(2, "\n", 1);
  std::abort();
}

}  // namespace tallowen::platform

// System messages, thread names and the fail-fast exit on POSIX.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform.hpp"
#include "platform/posix/launch_turns.hpp"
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

#ifdef __linux__
namespace {
// The turn the calling thread had before a launch shortened it, until end_launch_turns.
thread_local std::optional<std::uint64_t> turn_before_launch;

std::optional<SchedAttr> own_sched_attr() noexcept {
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return std::nullopt;
  return attr;
}

// attr: the calling thread's own; its policy and nice value stay.
bool set_turn(SchedAttr attr, std::uint64_t runtime, bool reset_on_fork) noexcept {
  attr.size = sizeof attr;
  attr.sched_flags = reset_on_fork ? SCHED_FLAG_RESET_ON_FORK_BIT : 0;
  attr.sched_runtime = runtime;
  return ::syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}
}  // namespace
#endif

void prefer_prompt_wakeups() noexcept {
#ifdef __linux__
  // Since Linux 6.12 a fair-class thread may ask for a shorter turn (sched_runtime), and a waking
  // thread with a shorter turn than the running one takes the processor at once; older kernels
  // ignore the request. Only an ordinary thread is changed, keeping its nice value; an
  // administrator's other policy stays. Reset on fork: new threads and the children the service
  // launches start with the system's defaults.
  const std::optional<SchedAttr> current = own_sched_attr();
  if (current && current->sched_policy == SCHED_OTHER) {
    set_turn(*current, SHORT_TURN_NS, true);  // best effort
  }
#endif
}

namespace posix {

void shorten_turns_for_launch() noexcept {
#ifdef __linux__
  if (turn_before_launch) return;
  const std::optional<SchedAttr> current = own_sched_attr();
  // A kernel without turns of a thread's own reports none (0), and a short one stays as it is.
  // Reset-on-fork would also reset a negative nice for the child: such a thread is left alone.
  if (!current || current->sched_policy != SCHED_OTHER || current->sched_nice < 0 ||
      current->sched_runtime <= SHORT_TURN_NS ||
      (current->sched_flags & SCHED_FLAG_RESET_ON_FORK_BIT) != 0) {
    return;
  }
  if (set_turn(*current, SHORT_TURN_NS, true)) turn_before_launch = current->sched_runtime;
#endif
}

}  // namespace posix

void end_launch_turns() noexcept {
#ifdef __linux__
  if (!turn_before_launch) return;
  if (const std::optional<SchedAttr> current = own_sched_attr()) {
    set_turn(*current, *turn_before_launch, false);
  }
  turn_before_launch.reset();
#endif
}

#ifdef __linux__
namespace {
// How much lower bulk work runs: its share of a processor the I/O loops also want falls to a third.
constexpr int BULK_WORK_NICE_STEP = 5;

// Whether the calling thread may go back to `nice` once it has raised it: by its RLIMIT_NICE, or
// with CAP_SYS_NICE in its effective set.
bool may_restore_nice(int nice) noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NICE, &limit) == 0 &&
      (limit.rlim_cur == RLIM_INFINITY || 20 - static_cast<long long>(limit.rlim_cur) <= nice)) {
    return true;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}
}  // namespace
#endif

BulkWorkPriority::BulkWorkPriority() noexcept {
#ifdef __linux__
  // On Linux a nice value is a thread's own (the thread id as PRIO_PROCESS), and the threads and
  // children it creates inherit it: hence restored before anything is launched.
  const auto thread = static_cast<id_t>(::gettid());
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, thread);
  if (errno != 0 || nice >= 19 || !may_restore_nice(nice)) return;
  if (::setpriority(PRIO_PROCESS, thread, std::min(19, nice + BULK_WORK_NICE_STEP)) != 0) return;
  saved_ = nice;
  lowered_ = true;
#endif
}

BulkWorkPriority::~BulkWorkPriority() {
#ifdef __linux__
  if (lowered_) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), saved_);
#endif
}

void fail_fast(std::string_view message) noexcept {
  // Straight to the descriptor: no stdio buffering, no allocation.
  posix::write_all(2, message.data(), message.size());
  posix::write_all(2, "\n", 1);
  std::abort();
}

}  // namespace tallowen::platform

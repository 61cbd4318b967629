// Launching the pinned executable on Linux: a vfork child runs the sealed copy of the hashed bytes
// with fexecve, its standard error on a pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "core/platform.hpp"
#include "platform/posix/launch_turns.hpp"
#include "platform/posix/pin_posix.hpp"
#include "platform/posix/unique_fd.hpp"

namespace tallowen::platform {
namespace {

// Upper bound of the descriptor sweep on kernels without CLOSE_RANGE_CLOEXEC (before 5.11).
constexpr rlim_t FD_SWEEP_MAX = 1 << 20;

// Through syscall(): glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
int pidfd_open(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void pidfd_kill(int pidfd) noexcept {
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

// Reaps the child a pidfd refers to: waiting until it has ended, or only if it already has. True
// once it is reaped, by this call or by another holder of a pidfd (then waitid says ECHILD).
bool reap(int pidfd, bool wait) noexcept {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | (wait ? 0 : WNOHANG)) == 0) {
      return wait || info.si_pid != 0;
    }
    if (errno != EINTR) return true;
  }
}

// A pidfd of the new child, or none where the kernel cannot open one or wait on it (before 5.4);
// then the child is reaped only by its record, by its number.
posix::UniqueFd open_pidfd(pid_t pid) noexcept {
  posix::UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd) return {};
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
      errno == EINVAL) {
    return {};
  }
  return pidfd;
}

// The child's record. Through its pidfd a signal or a wait reaches this child only, even after
// the reader has reaped it and its number names another process.
class PosixChildProcess final : public ChildProcess {
 public:
  PosixChildProcess(pid_t pid, posix::UniqueFd pidfd) noexcept
      : pid_(pid), pidfd_(std::move(pidfd)) {}
  PosixChildProcess(const PosixChildProcess&) = delete;
  PosixChildProcess& operator=(const PosixChildProcess&) = delete;
  // Leaves a running child alone, but reaps one that has already ended.
  ~PosixChildProcess() override {
    if (pidfd_) {
      reap(pidfd_.get(), false);
    } else if (pid_ > 0) {
      ::waitpid(pid_, nullptr, WNOHANG);
    }
  }

  void terminate_and_wait() noexcept override {
    if (pidfd_) {
      pidfd_kill(pidfd_.get());
      reap(pidfd_.get(), true);
      pidfd_.reset();
      pid_ = -1;
      return;
    }
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Reaped (or never ours to reap): the number may name another process from now on.
    pid_ = -1;
  }

 private:
  pid_t pid_;
  posix::UniqueFd pidfd_;
};

// The child's standard error, read on the reader thread, which also reaps the child as soon as
// it ends (through its own pidfd), so that a child that exits by itself leaves no zombie until
// the next start or stop. The stream ends only once the child is reaped as well.
class PipeSource final : public ByteSource {
 public:
  // read_end is non-blocking: the thread waits in poll for output or the child's end.
  PipeSource(posix::UniqueFd read_end, posix::UniqueFd pidfd) noexcept
      : read_end_(std::move(read_end)), pidfd_(std::move(pidfd)), watch_exit_(bool(pidfd_)) {}

  ReadResult read(std::span<char> buffer) noexcept override {
    if (buffer.empty()) return {};
    const std::size_t wanted = std::min<std::size_t>(buffer.size(), SSIZE_MAX);
    for (;;) {
      ssize_t read = ::read(read_end_.get(), buffer.data(), wanted);
      if (read > 0) return {static_cast<std::size_t>(read), true};
      if (read == 0) {
        // The pipe can end before the child has (it closed its standard error, or is exiting).
        if (pidfd_) reap(pidfd_.get(), true);
        pidfd_.reset();
        return {0, true};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!wait()) return {0, false};
        continue;
      }
      if (errno == EPIPE || errno == ECONNRESET) return {0, true};
      return {0, false};
    }
  }

 private:
  // Until the pipe is readable; reaps the child meanwhile if it ends (a grandchild may keep the
  // pipe open for long after).
  bool wait() noexcept {
    std::array<pollfd, 2> fds = {pollfd{read_end_.get(), POLLIN, 0},
                                 pollfd{pidfd_.get(), POLLIN, 0}};
    if (::poll(fds.data(), watch_exit_ ? 2 : 1, -1) < 0) return errno == EINTR;
    if (watch_exit_ && fds[1].revents != 0) {
      // Readable once the child has ended; watched no further either way, so poll cannot spin.
      if (reap(pidfd_.get(), false)) pidfd_.reset();
      watch_exit_ = false;
    }
    return true;
  }

  posix::UniqueFd read_end_;
  posix::UniqueFd pidfd_;  // none once the child is reaped
  bool watch_exit_;
};

LaunchFailure failure(int code) { return LaunchFailure{os_error_text(code)}; }

// Written by the child into the parent's memory where vfork shares it. The parent resumes only
// once such a child has exec'd or exited, so it can read the outcome at once instead of waiting
// for the status pipe to close, which costs a cross-processor wake-up.
struct SpawnReport {
  volatile int shares_memory = 0;
  volatile int exec_error = 0;
};

// Everything the vfork child needs, prepared beforehand: it may not allocate or take locks.
struct ExecPlan {
  SpawnReport* report = nullptr;
  int program = -1;       // the pinned memory file
  int error_write = -1;   // becomes the child's standard error
  int status_write = -1;  // close-on-exec: the exec's errno if it fails, end of stream if it runs
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int fd_sweep_end = 0;  // one past the highest descriptor the fallback sweep marks
  sigset_t child_mask;   // empty: the service's blocked signals are no business of the child's
};

// Runs in the vfork child, on the parent's memory: async-signal-safe calls only. Returns the
// errno of the failed step.
int exec_in_child(const ExecPlan& plan) noexcept {
  // Every signal back to its default: a handler would run on the parent's memory, and an ignored
  // signal would stay ignored across exec (a child deaf to SIGPIPE, say).
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action;
    if (::sigaction(signal, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_DFL) continue;
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }

  if (plan.error_write == 2) {
    if (::fcntl(2, F_SETFD, 0) != 0) return errno;
  } else if (::dup2(plan.error_write, 2) < 0) {
    return errno;
  }

  // Asio's sockets and other descriptors of the service are not all close-on-exec: mark every
  // descriptor above standard error, the program's included, so that exec closes them.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    if (errno != ENOSYS && errno != EINVAL) return errno;
    for (int fd = 3; fd < plan.fd_sweep_end; ++fd) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }

  // The mask survives exec: the child starts with nothing blocked, whatever the service blocks
  // (its host blocks SIGTERM on every thread).
  ::sigprocmask(SIG_SETMASK, &plan.child_mask, nullptr);
  ::fexecve(plan.program, plan.argv, plan.envp);
  return errno;
}

// The child's pid, or -1 with errno set. A failed exec is reported in the shared report and
// through the status pipe, which serves where vfork is only a fork (sanitizers).
pid_t spawn(const ExecPlan& plan) noexcept {
  const pid_t pid = ::vfork();
  if (pid == 0) {
    plan.report->shares_memory = 1;
    const int error = exec_in_child(plan);
    plan.report->exec_error = error;
    [[maybe_unused]] auto written = ::write(plan.status_write, &error, sizeof error);
    ::_exit(127);
  }
  return pid;
}

// Reads the child's report: 0 once its exec succeeded (the pipe closed), else the exec's errno.
int exec_status(int status_read) noexcept {
  int error = 0;
  ssize_t n;
  while ((n = ::read(status_read, &error, sizeof error)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

int fd_sweep_end() noexcept {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > FD_SWEEP_MAX) {
    return static_cast<int>(FD_SWEEP_MAX);
  }
  return static_cast<int>(limit.rlim_cur);
}

}  // namespace

std::variant<Launched, LaunchFailure> launch_child(PinnedExecutable& exe, std::string_view path,
                                                   std::string_view arg) {
  if (exe.fd() < 0) return failure(EBADF);
  if (path.find('\0') != std::string_view::npos || arg.find('\0') != std::string_view::npos) {
    return failure(EINVAL);
  }
  std::string program_name(path);
  std::string argument(arg);
  const std::array<char*, 3> argv = {program_name.data(), argument.data(), nullptr};

  std::array<int, 2> ends;
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return failure(errno);
  posix::UniqueFd error_read(ends[0]);
  posix::UniqueFd error_write(ends[1]);
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return failure(errno);
  posix::UniqueFd status_read(ends[0]);
  posix::UniqueFd status_write(ends[1]);

  SpawnReport report;
  ExecPlan plan;
  plan.report = &report;
  plan.program = exe.fd();
  plan.error_write = error_write.get();
  plan.status_write = status_write.get();
  plan.argv = argv.data();
  plan.envp = environ;
  plan.fd_sweep_end = fd_sweep_end();
  ::sigemptyset(&plan.child_mask);

  // With every signal blocked no handler can run in the child before it has reset them.
  sigset_t all;
  sigset_t caller_mask;
  ::sigfillset(&all);
  if (int rc = ::pthread_sigmask(SIG_SETMASK, &all, &caller_mask); rc != 0) return failure(rc);
  posix::shorten_turns_for_launch();
  const pid_t pid = spawn(plan);
  const int spawn_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);

  // The child has its own copies now: the pipe ends when the child (and whatever it passes the
  // descriptor on to) has closed it.
  error_write.reset();
  status_write.reset();
  if (pid < 0) return failure(spawn_error);
  const int error = report.shares_memory != 0 ? report.exec_error : exec_status(status_read.get());
  if (error != 0) {
    // The child has already left through _exit(127); reap it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failure(error);
  }
  posix::UniqueFd pidfd = open_pidfd(pid);
  posix::UniqueFd reader_pidfd(pidfd ? ::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0) : -1);
  if (pidfd && !reader_pidfd) pidfd.reset();  // both hold one, or the record alone reaps
  if (int flags = ::fcntl(error_read.get(), F_GETFL);
      flags < 0 || ::fcntl(error_read.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    const int error = errno;
    PosixChildProcess(pid, std::move(pidfd)).terminate_and_wait();
    return failure(error);
  }
  return Launched{std::make_unique<PosixChildProcess>(pid, std::move(pidfd)),
                  std::make_unique<PipeSource>(std::move(error_read), std::move(reader_pidfd))};
}

}  // namespace tallowen::platform

// The Linux caller lookup: the kernel names the client socket's inode (sock_diag), a scan of
// /proc/<pid>/fd (shared with the lookups waiting at the same time) finds every process that holds
// it, and the one holder is described through its own /proc/<pid> directory, so a process that dies
// meanwhile fails the reads instead of letting a reused pid answer for it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/caller.hpp"
#include "core/platform.hpp"
#include "platform/posix/caller_linux.hpp"
#include "platform/posix/digest_openssl.hpp"
#include "platform/posix/socket_owner_linux.hpp"
#include "platform/posix/unique_fd.hpp"

namespace tallowen::platform {
namespace {

using Clock = std::chrono::steady_clock;
using posix::UniqueFd;

// Descriptors read in one process between two looks at the clock: a process may hold a million.
constexpr unsigned FDS_PER_CLOCK_CHECK = 256;

constexpr std::string_view TIME_BOUND_PASSED = "lookup time bound passed";

// The entries of one directory after another, read with getdents64 into one buffer kept for the
// whole lookup (DIR* allocates its own 32 KiB for every directory opened).
class DirectoryReader {
 public:
  explicit DirectoryReader(std::span<char> buffer) noexcept : buffer_(buffer) {}

  // Reads directory from its start; it must stay open while entries are taken.
  void start(int directory) noexcept {
    directory_ = directory;
    filled_ = 0;
    at_ = 0;
    error_ = 0;
  }

  // The next name other than "." and "..", or nullptr at the end or on an error (error()).
  const char* next() noexcept {
    for (;;) {
      if (at_ >= filled_) {
        const ssize_t got = ::getdents64(directory_, buffer_.data(), buffer_.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          error_ = got < 0 ? errno : 0;
          return nullptr;
        }
        filled_ = static_cast<std::size_t>(got);
        at_ = 0;
      }
      const auto* entry = reinterpret_cast<const dirent64*>(buffer_.data() + at_);
      at_ += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      return name;
    }
  }

  int error() const noexcept { return error_; }

 private:
  std::span<char> buffer_;
  int directory_ = -1;
  std::size_t filled_ = 0;
  std::size_t at_ = 0;
  int error_ = 0;
};

template <typename Number>
bool parse_decimal(std::string_view text, Number& value) noexcept {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool all_digits(const char* name) noexcept {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// The link text of a descriptor that holds the socket: "socket:[<inode>]".
struct SocketLink {
  explicit SocketLink(std::uint64_t inode) noexcept {
    std::memcpy(text.data(), "socket:[", 8);
    char* end = std::to_chars(text.data() + 8, text.data() + text.size() - 1, inode).ptr;
    *end++ = ']';
    size = static_cast<std::size_t>(end - text.data());
  }
  bool is(std::string_view link) const noexcept {
    return link == std::string_view(text.data(), size);
  }

  std::array<char, 32> text{};
  std::size_t size = 0;
};

// Whether the descriptor named fd_name under directory (a /proc/<pid>/fd) is the socket; the errno
// of a failed readlink in error.
bool holds(int directory, const char* fd_name, const SocketLink& socket, int& error) noexcept {
  std::array<char, 64> link;  // longer links are not sockets
  const ssize_t size = ::readlinkat(directory, fd_name, link.data(), link.size());
  if (size < 0) {
    error = errno;
    return false;
  }
  error = 0;
  return socket.is(std::string_view(link.data(), static_cast<std::size_t>(size)));
}

using posix::HolderScan;
using posix::HolderScans;
using posix::SocketHolder;

// The inode a descriptor's link names when it is a socket ("socket:[<inode>]"); 0 otherwise. The
// errno of a failed readlink in error.
std::uint64_t socket_of(int directory, const char* fd_name, int& error) noexcept {
  std::array<char, 64> link;  // longer links are not sockets
  const ssize_t size = ::readlinkat(directory, fd_name, link.data(), link.size());
  if (size < 0) {
    error = errno;
    return 0;
  }
  error = 0;
  const std::string_view text(link.data(), static_cast<std::size_t>(size));
  constexpr std::string_view PREFIX = "socket:[";
  if (text.size() < PREFIX.size() + 2 || !text.starts_with(PREFIX) || text.back() != ']') return 0;
  std::uint64_t inode = 0;
  if (!parse_decimal(text.substr(PREFIX.size(), text.size() - PREFIX.size() - 1), inode)) return 0;
  return inode;
}

// One pass over /proc for every socket of a batch: what it found for each, and what it could not
// read (the same for all of them).
struct BatchScan {
  HolderScan::End end = HolderScan::End::Failed;
  std::vector<std::vector<SocketHolder>> holders;  // by the index of the socket in inodes
  std::size_t unreadable = 0;
  int error = 0;
};

// Every process that holds any of the sockets (sorted, distinct inodes), as far as it may look.
// Any process may: a socket's uid only names who created it, and a process that changed its uid,
// or was passed the descriptor, holds it under another uid; the owner of /proc/<pid> is not even
// the euid of a process that is not dumpable. So every process is read. A thread that unshared
// its descriptor table is not seen (only /proc/<pid>/task/<tid>/fd lists it): what it holds it
// could as well have closed, and the answer then names a process that does hold the socket, or
// none.
BatchScan scan_holders(int proc, std::span<const std::uint64_t> inodes, Clock::time_point deadline,
                       Clock::time_point (*now)() noexcept, std::span<char> buffer) noexcept {
  BatchScan scan;
  scan.holders.resize(inodes.size());
  const std::size_t half = buffer.size() / 2;
  DirectoryReader processes(buffer.first(half));
  DirectoryReader descriptors(buffer.subspan(half));
  processes.start(proc);
  std::array<char, 32> fd_path;
  while (const char* pid_name = processes.next()) {
    if (!all_digits(pid_name)) continue;
    if (now() >= deadline) {
      scan.end = HolderScan::End::TimedOut;
      return scan;
    }
    std::uint64_t pid = 0;
    const std::size_t length = std::strlen(pid_name);
    if (length + 4 > fd_path.size() || !parse_decimal(std::string_view(pid_name, length), pid))
      continue;
    std::memcpy(fd_path.data(), pid_name, length);
    std::memcpy(fd_path.data() + length, "/fd", 4);
    UniqueFd fds(::openat(proc, fd_path.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds) {
      if (errno == ENOENT || errno == ESRCH) continue;  // it has ended: it holds nothing
      if (errno == EACCES || errno == EPERM) {
        ++scan.unreadable;
        continue;
      }
      scan.error = errno;
      return scan;
    }
    std::size_t found_here = 0;
    bool unreadable = false;
    unsigned since_check = 0;
    descriptors.start(fds.get());
    while (const char* fd_name = descriptors.next()) {
      if (++since_check == FDS_PER_CLOCK_CHECK) {
        since_check = 0;
        if (now() >= deadline) {
          scan.end = HolderScan::End::TimedOut;
          return scan;
        }
      }
      int error = 0;
      if (const std::uint64_t inode = socket_of(fds.get(), fd_name, error); inode != 0) {
        const auto at = std::lower_bound(inodes.begin(), inodes.end(), inode);
        int fd = -1;
        if (at != inodes.end() && *at == inode && parse_decimal(std::string_view(fd_name), fd)) {
          auto& holders = scan.holders[static_cast<std::size_t>(at - inodes.begin())];
          // One descriptor names the holder; more (dup) add nothing.
          if (holders.empty() || holders.back().pid != pid) {
            holders.push_back({pid, fd});
            if (++found_here == inodes.size()) break;
          }
        }
      }
      if (error == EACCES || error == EPERM) {
        unreadable = true;
        break;
      }
      // ENOENT: that descriptor was closed meanwhile.
    }
    // A process that ended while it was read (ESRCH, ENOENT) held nothing that is still held.
    const int error = descriptors.error();
    if (unreadable || error == EACCES || error == EPERM) ++scan.unreadable;
  }
  if (processes.error() != 0) {
    scan.error = processes.error();
    return scan;
  }
  scan.end = HolderScan::End::Done;
  return scan;
}

HolderScan timed_out() noexcept {
  HolderScan scan;
  scan.end = HolderScan::End::TimedOut;
  return scan;
}

}  // namespace

namespace posix {

struct HolderScans::Batch {
  struct Member {
    std::uint64_t inode;
    Clock::time_point deadline;
    bool waiting;
  };
  // Guarded by the scans' mutex.
  std::vector<Member> members;
  std::size_t waiting = 0;
  bool done = false;
  // Written by the scanning thread alone, read by the others once done is set.
  std::vector<std::uint64_t> inodes;  // sorted, distinct
  BatchScan scan;

  std::size_t first_waiting() const noexcept {
    std::size_t at = 0;
    while (at < members.size() && !members[at].waiting) ++at;
    return at;
  }

  HolderScan answer_for(std::uint64_t inode) const {
    HolderScan answer;
    answer.end = scan.end;
    answer.unreadable = scan.unreadable;
    answer.error = scan.error;
    if (scan.end != HolderScan::End::Done) return answer;
    const auto at = std::lower_bound(inodes.begin(), inodes.end(), inode);
    if (at != inodes.end() && *at == inode) {
      answer.holders = scan.holders[static_cast<std::size_t>(at - inodes.begin())];
    }
    return answer;
  }
};

HolderScan HolderScans::holders_of(std::uint64_t inode, Clock::time_point deadline,
                                   Now now) noexcept {
  std::unique_lock lock(mutex_);
  if (!next_) next_ = std::make_shared<Batch>();
  const std::shared_ptr<Batch> batch = next_;
  const std::size_t me = batch->members.size();
  batch->members.push_back({inode, deadline, true});
  ++batch->waiting;
  if (scanning_ && hooks_.joined != nullptr) hooks_.joined(hooks_.context, inode);
  for (;;) {
    if (now() >= deadline) {
      // Whatever the scan it waits for does. The others of its batch still wait for theirs.
      batch->members[me].waiting = false;
      if (--batch->waiting == 0 && next_ == batch) next_.reset();
      // The next waiter of its batch may have to lead in its place.
      if (next_ == batch) changed_.notify_all();
      return timed_out();
    }
    if (batch->done) return batch->answer_for(inode);
    if (!scanning_ && next_ == batch && batch->first_waiting() == me) {
      // It leads: the previous scan has ended, and it came first of those still waiting.
      scanning_ = true;
      next_.reset();
      Clock::time_point until = deadline;
      for (const Batch::Member& member : batch->members) {
        if (!member.waiting) continue;
        batch->inodes.push_back(member.inode);
        until = std::max(until, member.deadline);
      }
      lock.unlock();
      std::sort(batch->inodes.begin(), batch->inodes.end());
      batch->inodes.erase(std::unique(batch->inodes.begin(), batch->inodes.end()),
                          batch->inodes.end());
      // Run until the latest deadline among those still waiting, past its own if it must: the
      // others wait for this scan and no other thread runs it.
      run(*batch, until, now);
      lock.lock();
      batch->done = true;
      scanning_ = false;
      lock.unlock();
      // Its batch's waiters take their answers, and a waiter of the next batch leads it.
      changed_.notify_all();
      if (now() >= deadline) return timed_out();
      return batch->answer_for(inode);
    }
    // Waits for its batch's scan, or for the previous scan to end; at most until its deadline.
    changed_.wait_until(lock, deadline);
  }
}

namespace {

// A scan reads every process's descriptors: up to a processor's worth of system calls for as long
// as starts keep coming. A scan that begins sooner after the previous one than that one lasted
// (scans take over half a processor: a flood of starts) runs at a lower priority than the I/O
// loops and the hashing, so that /ping and the starts' own work go first; restored after (best
// effort: lowering a nice value again needs CAP_SYS_NICE, which the service has as root). Any
// other scan keeps the priority of the start or stop waiting for it: lowered, it would wait behind
// every busy program on its processor (a nice value of 10 gets a tenth of a processor against one
// at 0).
constexpr int SCAN_NICE = 10;

class LowerPriority {
 public:
  LowerPriority() noexcept : thread_(static_cast<id_t>(::syscall(SYS_gettid))) {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, thread_);
    if (errno != 0 || nice >= SCAN_NICE) return;
    if (::setpriority(PRIO_PROCESS, thread_, SCAN_NICE) == 0) before_ = nice;
  }
  ~LowerPriority() {
    if (before_ != NONE) ::setpriority(PRIO_PROCESS, thread_, before_);
  }
  LowerPriority(const LowerPriority&) = delete;
  LowerPriority& operator=(const LowerPriority&) = delete;

 private:
  static constexpr int NONE = INT_MIN;
  const id_t thread_;
  int before_ = NONE;
};

}  // namespace

void HolderScans::run(Batch& batch, Clock::time_point until, Now now) noexcept {
  const Clock::time_point begins = now();
  std::optional<LowerPriority> yielding;
  if (begins - last_end_ < last_length_) yielding.emplace();
  if (hooks_.scan_begins != nullptr) hooks_.scan_begins(hooks_.context, batch.inodes.size());
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) {
    batch.scan.end = HolderScan::End::Failed;
    batch.scan.error = errno;
  } else {
    auto buffer = std::make_unique<std::array<char, 2 * 16384>>();
    batch.scan = scan_holders(proc.get(), batch.inodes, until, now, *buffer);
  }
  if (hooks_.scan_passed != nullptr) hooks_.scan_passed(hooks_.context);
  last_end_ = now();
  last_length_ = last_end_ - begins;
}

}  // namespace posix

namespace {
// All of a small /proc file through directory, into text (kept across reads); errno on failure.
int read_small_file(int directory, const char* name, std::string& text) noexcept {
  UniqueFd file(::openat(directory, name, O_RDONLY | O_CLOEXEC));
  if (!file) return errno;
  text.clear();
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    if (text.size() + static_cast<std::size_t>(got) > (1u << 20)) return EFBIG;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

// The value of "<key>:\t..." in a status text, without the key; empty when absent.
std::string_view status_field(std::string_view status, std::string_view key) noexcept {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return line.substr(key.size() + 1);
    }
    at = end + 1;
  }
  return {};
}

// The numbers of a white-space separated list, at most count of them; false on anything else.
template <std::size_t Count>
bool first_numbers(std::string_view text, std::array<std::uint32_t, Count>& numbers) noexcept {
  std::size_t at = 0;
  for (auto& number : numbers) {
    at = text.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) return false;
    const std::size_t end = std::min(text.find_first_of(" \t", at), text.size());
    if (!parse_decimal(text.substr(at, end - at), number)) return false;
    at = end;
  }
  return true;
}

// The start time (clock ticks after boot, field 22) from a stat text; the name before it is in
// parentheses and may hold anything, so fields are counted after its last ')'.
bool start_time(std::string_view stat, std::uint64_t& ticks) noexcept {
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos) return false;
  std::string_view rest = stat.substr(paren + 1);
  std::size_t at = 0;
  for (int field = 3;; ++field) {
    at = rest.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return false;
    const std::size_t end = std::min(rest.find(' ', at), rest.size());
    if (field == 22) return parse_decimal(rest.substr(at, end - at), ticks);
    at = end;
  }
}

// Stops hashing the caller's image at the lookup's deadline.
class DeadlinePacer final : public HashPacer {
 public:
  explicit DeadlinePacer(Clock::time_point deadline) noexcept : deadline_(deadline) {}
  bool go_on(std::uint64_t) noexcept override { return Clock::now() < deadline_; }

 private:
  Clock::time_point deadline_;
};

std::string image_sha256(int process, Clock::time_point deadline) noexcept {
  UniqueFd image(::openat(process, "exe", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat info;
  if (!image || ::fstat(image.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  DeadlinePacer pacer(deadline);
  return posix::sha256_hex_of(image.get(), ::read, &pacer);
}

// Whether this process may read every other user's descriptors: CAP_SYS_PTRACE for the links,
// CAP_DAC_READ_SEARCH (or CAP_DAC_OVERRIDE) for the fd directories of other users.
bool may_read_all_users() noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return false;
  auto effective = [&data](unsigned capability) {
    return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
  };
  return effective(CAP_SYS_PTRACE) &&
         (effective(CAP_DAC_READ_SEARCH) || effective(CAP_DAC_OVERRIDE));
}

struct Described {
  int error = 0;  // errno of the read that failed; the process is not described
  CallerProcess process;
};

// The holder, read through its own /proc/<pid> directory, then checked to hold the socket still:
// whatever was read came from a process that held it.
Described describe(int proc, const SocketHolder& holder, const SocketLink& socket, bool hash,
                   Clock::time_point deadline) noexcept {
  Described described;
  const std::string pid_name = std::to_string(holder.pid);
  UniqueFd process(::openat(proc, pid_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!process) {
    described.error = errno;
    return described;
  }
  CallerProcess& caller = described.process;
  caller.pid = holder.pid;

  std::array<char, PATH_MAX> path;
  const ssize_t path_size = ::readlinkat(process.get(), "exe", path.data(), path.size());
  if (path_size > 0 && static_cast<std::size_t>(path_size) < path.size()) {
    caller.image_path.assign(path.data(), static_cast<std::size_t>(path_size));
  }

  std::string text;
  if (int error = read_small_file(process.get(), "status", text); error != 0) {
    described.error = error;
    return described;
  }
  std::array<std::uint32_t, 2> uids{};  // real, effective
  std::array<std::uint32_t, 2> gids{};
  if (!first_numbers(status_field(text, "Uid"), uids) ||
      !first_numbers(status_field(text, "Gid"), gids)) {
    described.error = EBADMSG;
    return described;
  }
  caller.user = std::to_string(uids[1]);
  caller.groups.push_back(std::to_string(gids[1]));
  std::string_view groups = status_field(text, "Groups");
  for (std::size_t at = 0;;) {
    at = groups.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    const std::size_t end = std::min(groups.find_first_of(" \t", at), groups.size());
    std::uint32_t gid = 0;
    if (!parse_decimal(groups.substr(at, end - at), gid)) {
      described.error = EBADMSG;
      return described;
    }
    std::string name = std::to_string(gid);
    if (std::find(caller.groups.begin(), caller.groups.end(), name) == caller.groups.end()) {
      caller.groups.push_back(std::move(name));
    }
    at = end;
  }

  std::uint64_t started = 0;
  if (int error = read_small_file(process.get(), "stat", text); error != 0) {
    described.error = error;
    return described;
  }
  if (!start_time(text, started)) {
    described.error = EBADMSG;
    return described;
  }
  caller.details = "uid " + std::to_string(uids[0]) + ", euid " + std::to_string(uids[1]) +
                   ", started " + std::to_string(started);

  if (hash) caller.image_sha256 = image_sha256(process.get(), deadline);

  std::array<char, 32> fd_path;
  const auto written =
      std::to_chars(fd_path.data() + 3, fd_path.data() + fd_path.size() - 1, holder.fd);
  std::memcpy(fd_path.data(), "fd/", 3);
  *written.ptr = '\0';
  int error = 0;
  if (holds(process.get(), fd_path.data(), socket, error)) return described;
  if (error == EACCES || error == EPERM) {
    described.error = error;
    return described;
  }
  // That descriptor is gone or another file now; a copy of it (dup) may still hold the socket.
  UniqueFd fds(::openat(process.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fds) {
    described.error = errno;
    return described;
  }
  std::array<char, 4096> buffer;
  DirectoryReader descriptors(buffer);
  descriptors.start(fds.get());
  unsigned since_check = 0;
  while (const char* fd_name = descriptors.next()) {
    if (++since_check == FDS_PER_CLOCK_CHECK) {
      since_check = 0;
      if (Clock::now() >= deadline) {
        described.error = ETIMEDOUT;
        return described;
      }
    }
    if (holds(fds.get(), fd_name, socket, error)) return described;
  }
  described.error = descriptors.error() != 0 ? descriptors.error() : ESRCH;
  return described;
}

std::string connection_text(const ConnectionEnds& ends) {
  auto end_text = [](const Endpoint& end) {
    return std::to_string(end.address[0]) + "." + std::to_string(end.address[1]) + "." +
           std::to_string(end.address[2]) + "." + std::to_string(end.address[3]) + ":" +
           std::to_string(end.port);
  };
  return end_text(ends.peer) + " -> " + end_text(ends.local);
}

Caller ended(LookupStatus status, std::string reason) {
  Caller caller;
  caller.status = status;
  caller.reason = std::move(reason);
  return caller;
}

}  // namespace

namespace posix {

namespace {

// The service's lookups share one line of scans.
HolderScans& process_scans() noexcept {
  static HolderScans scans;
  return scans;
}

}  // namespace

Caller identify_caller(const CallerQuery& query, const LookupSeams& seams) noexcept {
  if (seams.now() >= query.deadline) {
    return ended(LookupStatus::Unavailable, std::string(TIME_BOUND_PASSED));
  }
  ClientSocket socket = client_socket_by_sock_diag(query.ends, query.deadline);
  if (socket.found == ClientSocket::Found::Failed) {
    // A unit without AF_NETLINK (EAFNOSUPPORT), or a filter that refuses it (EPERM).
    const int diag_error = socket.error;
    socket = client_socket_by_proc_net(query.ends, query.deadline);
    if (socket.found == ClientSocket::Found::Failed) {
      if (socket.error == ETIMEDOUT) {
        return ended(LookupStatus::Unavailable, std::string(TIME_BOUND_PASSED));
      }
      return ended(LookupStatus::Unavailable,
                   "sock_diag: " + os_error_text(diag_error) +
                       "; /proc/self/net/tcp: " + os_error_text(socket.error));
    }
  }
  if (socket.found == ClientSocket::Found::NoRow) {
    return ended(LookupStatus::NoSuchConnection,
                 "no TCP connection " + connection_text(query.ends));
  }

  Caller caller;
  if (socket.uid) caller.socket_user = std::to_string(*socket.uid);
  auto end = [&caller](LookupStatus status, std::string reason) {
    caller.status = status;
    caller.reason = std::move(reason);
    return std::move(caller);
  };
  if (socket.inode == 0) {
    return end(LookupStatus::CallerExited, "the client closed its socket");
  }

  HolderScans& scans = seams.scans != nullptr ? *seams.scans : process_scans();
  const HolderScan scan = scans.holders_of(socket.inode, query.deadline, seams.now);
  if (scan.end == HolderScan::End::TimedOut) {
    return end(LookupStatus::Unavailable, std::string(TIME_BOUND_PASSED));
  }
  if (scan.end == HolderScan::End::Failed) {
    return end(LookupStatus::Unavailable, "/proc: " + os_error_text(scan.error));
  }
  const std::string unread = "processes it may not read: " + std::to_string(scan.unreadable);
  if (scan.holders.size() > 1) {
    for (const SocketHolder& holder : scan.holders) caller.holders.push_back(holder.pid);
    std::sort(caller.holders.begin(), caller.holders.end());
    std::string reason = std::to_string(scan.holders.size()) + " processes hold the client socket";
    if (scan.unreadable > 0) reason += ", " + unread;
    return end(LookupStatus::Ambiguous, std::move(reason));
  }
  // The holder may be among the processes it may not read. With the rights to read every user's
  // processes, those it still may not read are shielded by more than a user (more capabilities
  // than the service's own, a security module): they could bypass the service anyway, so a holder
  // found beside them is taken as the one. Without those rights, a second holder of another user
  // may be hidden there.
  if (scan.unreadable > 0 && (scan.holders.empty() || !may_read_all_users())) {
    return end(LookupStatus::Denied, unread);
  }
  if (scan.holders.empty()) {
    return end(LookupStatus::CallerExited, "no process holds the client socket");
  }
  if (seams.after_scan != nullptr) {
    seams.after_scan(seams.context, scan.holders.front().pid);
  }
  if (seams.now() >= query.deadline) {
    return end(LookupStatus::Unavailable, std::string(TIME_BOUND_PASSED));
  }

  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return end(LookupStatus::Unavailable, "/proc: " + os_error_text(errno));
  const SocketLink link(socket.inode);
  Described described =
      describe(proc.get(), scan.holders.front(), link, query.hash_image, query.deadline);
  if (described.error == ETIMEDOUT) {
    return end(LookupStatus::Unavailable, std::string(TIME_BOUND_PASSED));
  }
  if (described.error == EACCES || described.error == EPERM) {
    return end(LookupStatus::Denied, "the holder could not be read");
  }
  if (described.error == ESRCH || described.error == ENOENT) {
    // It ended, or let the socket go, while it was described.
    return end(LookupStatus::CallerExited, "the holder let the socket go while it was described");
  }
  if (described.error != 0) {
    return end(LookupStatus::Unavailable, "/proc/" + std::to_string(scan.holders.front().pid) +
                                              ": " + os_error_text(described.error));
  }
  caller.process = std::move(described.process);
  return end(LookupStatus::Resolved, {});
}

}  // namespace posix

// A scan of a crowded, loaded machine takes hundreds of milliseconds.
std::chrono::milliseconds caller_lookup_time_limit() noexcept {
  return std::chrono::milliseconds(2000);
}

unsigned caller_lookup_concurrency() noexcept { return 64; }

Caller identify_caller(const CallerQuery& query) noexcept {
  return posix::identify_caller(query, posix::LookupSeams{});
}

}  // namespace tallowen::platform

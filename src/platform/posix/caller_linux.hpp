// The Linux caller lookup's parts and seams, for tests: the shared scans of /proc that find the
// processes holding a socket, its clock, and a step between finding the holders and describing the
// one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/caller.hpp"

namespace tallowen::platform::posix {

struct SocketHolder {
  std::uint64_t pid = 0;
  int fd = -1;  // one descriptor of it that holds the socket
};

// What one pass over /proc found for one socket.
struct HolderScan {
  enum class End { Done, TimedOut, Failed };
  End end = End::Failed;
  std::vector<SocketHolder> holders;
  std::size_t unreadable = 0;  // processes whose descriptors could not be read (EACCES)
  int error = 0;
};

// Test seams of the shared scans.
struct ScanHooks {
  // On the scanning thread: a scan begins for sockets distinct sockets.
  void (*scan_begins)(void* context, std::size_t sockets) noexcept = nullptr;
  // On the scanning thread: the pass over /proc is over; its answers are not handed out yet.
  void (*scan_passed)(void* context) noexcept = nullptr;
  // On the lookup's thread, under the scans' lock (it must not call them): a lookup for socket
  // has joined the batch after the running scan.
  void (*joined)(void* context, std::uint64_t socket) noexcept = nullptr;
  void* context = nullptr;
};

// Scans of /proc shared by the lookups waiting for them. A scan reads every process's descriptors
// (milliseconds to hundreds of them on a crowded machine), so concurrent lookups must not each run
// their own: a lookup joins the next batch, at most one scan runs at a time, and one scan looks for
// every socket of its batch. A lookup that arrives while a scan runs joins the batch after it (that
// scan may already have passed the new client's process). No thread of its own: the first waiter
// of a batch still waiting runs its scan once the previous one has ended, until the latest deadline
// of those still waiting (past its own if it must); the others wait at most until their own.
class HolderScans {
 public:
  using Now = std::chrono::steady_clock::time_point (*)() noexcept;

  explicit HolderScans(ScanHooks hooks = {}) noexcept : hooks_(hooks) {}
  HolderScans(const HolderScans&) = delete;
  HolderScans& operator=(const HolderScans&) = delete;

  // Every process that holds the socket with this inode, from a scan that began after this call.
  // TimedOut once deadline has passed (checked against now, also between processes and within a
  // process with many descriptors; a scan runs on its leader's clock), whatever the scan it waits
  // for does.
  HolderScan holders_of(std::uint64_t inode, std::chrono::steady_clock::time_point deadline,
                        Now now) noexcept;

  struct Batch;

 private:
  void run(Batch& batch, std::chrono::steady_clock::time_point until, Now now) noexcept;

  const ScanHooks hooks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool scanning_ = false;        // guarded by mutex_
  std::shared_ptr<Batch> next_;  // guarded by mutex_: the batch the next scan reads
  // The last scan's end and length; read and written by the scanning thread alone (one at a time).
  std::chrono::steady_clock::time_point last_end_{};
  std::chrono::steady_clock::duration last_length_{};
};

struct LookupSeams {
  std::chrono::steady_clock::time_point (*now)() noexcept = &std::chrono::steady_clock::now;
  // Called once the scan has found the one holder, before it is described.
  void (*after_scan)(void* context, std::uint64_t holder) noexcept = nullptr;
  void* context = nullptr;
  // The scans to share; nullptr: the process's own.
  HolderScans* scans = nullptr;
};

// identify_caller, with the clock it checks the deadline against (between processes, and between
// descriptors of one process), the step after the scan and the scans chosen by the caller.
Caller identify_caller(const CallerQuery& query, const LookupSeams& seams) noexcept;

}  // namespace tallowen::platform::posix

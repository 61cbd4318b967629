// What the portable core needs from the operating system. Each platform implements these in its
// own files under src/platform/<os>/; nothing here names an OS type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tallowen::platform {

inline constexpr std::size_t HASH_CHUNK_SIZE = 4096;

// The largest file that is hashed at all: a larger one is refused, by the size of the opened file,
// before its first byte is read, and a file that grows past it while read is refused then. A
// Windows image cannot exceed 4 GiB (its headers count its size in 32 bits); the same bound serves
// Linux, where no real program comes near it, and keeps a sparse file of terabytes from costing
// hours of hashing.
inline constexpr std::uint64_t MAX_EXECUTABLE_BYTES = std::uint64_t{4} << 30;

// Hashing stops to ask its pacer whether to go on after each slice of this many bytes.
inline constexpr std::uint64_t HASH_SLICE_BYTES = std::uint64_t{1} << 20;

// What hashing asks before its first read of a file and after every HASH_SLICE_BYTES: whether to
// go on (its caller may be gone), and when (it may have to wait while others hash). Called on the
// hashing thread only; a pass with no pacer runs unchecked.
class HashPacer {
 public:
  // bytes_left: what the file still holds past the current position. Blocks while the hashing
  // must wait its turn; false means stop at once, and the hashing then fails like a read.
  virtual bool go_on(std::uint64_t bytes_left) noexcept = 0;

 protected:
  ~HashPacer() = default;
};

// Readies the digest before the first start needs it: loading what computes it (Linux: OpenSSL's
// provider) takes milliseconds the first time, which the first start would otherwise wait for.
void prepare_digest() noexcept;

// Lowercase hex SHA-256 of the file at path, streamed through one HASH_CHUNK_SIZE buffer;
// the empty text when the file cannot be opened or read, or is larger than MAX_EXECUTABLE_BYTES.
std::string file_sha256_hex(std::string_view path);

// The exact bytes that were hashed, held so that nobody can change them before they are launched
// (Windows: the file, opened deny-write/deny-delete; Linux: a sealed in-memory copy). Each platform
// defines it in its pin file; to the core it is opaque.
class PinnedExecutable;
struct PinnedExecutableDeleter {
  void operator()(PinnedExecutable* pinned) const noexcept;
};
using PinnedExecutablePtr = std::unique_ptr<PinnedExecutable, PinnedExecutableDeleter>;

struct LaunchFailure {
  std::string text;  // "<system message> (os error N)"
};

struct HashedExecutable {
  std::string digest_hex;      // empty when unreadable
  PinnedExecutablePtr pinned;  // null when unreadable, refused or not pinnable
  // Why a file with the expected digest could not be pinned (a system error): its start is a
  // launch failure, not a refusal.
  std::optional<LaunchFailure> pin_failure;
};

// Hashes the file at path like file_sha256_hex and keeps what was hashed for launch_child. Given an
// expected digest, a platform whose pin is a copy (POSIX) copies only a file that matches it: a
// refused file costs one plain pass and no memory. A pin always holds bytes whose digest is
// digest_hex. Every pass over the bytes (the file, its copy) is paced by pacer when given; a pass
// it stops ends the hashing as if the file could not be read.
HashedExecutable hash_and_pin(std::string_view path, std::string_view expected_digest = {},
                              HashPacer* pacer = nullptr);

// A launched child: owns its OS handles. Destroying it closes them and leaves the process alone.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Terminates the child (exit code 1 on Windows, SIGKILL on POSIX) and waits, without limit,
  // until it has ended. Every error is ignored.
  virtual void terminate_and_wait() noexcept = 0;
};

struct ReadResult {
  std::size_t bytes = 0;  // 0 with ok: end of stream
  bool ok = true;         // false: a read error other than a broken pipe
};

// The read end of a child's standard-error pipe; closed on destruction.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual ReadResult read(std::span<char> buffer) noexcept = 0;
};

struct Launched {
  std::unique_ptr<ChildProcess> child;
  std::unique_ptr<ByteSource> stderr_source;
};

// Launches the pinned bytes with path as the program name and arg as the only argument. The child
// inherits exactly standard input, standard output and the write end of a new standard-error pipe.
std::variant<Launched, LaunchFailure> launch_child(PinnedExecutable& exe, std::string_view path,
                                                   std::string_view arg);

// The system's message for an OS error code, trailing white space removed, then " (os error N)";
// a fallback text when the system has none.
std::string os_error_text(int code);

// Readies a new listening socket before it is bound: never inherited by a child process, and on
// POSIX allowed to bind while connections of an earlier run linger in TIME_WAIT (which never
// lets a second listener share the port there).
void prepare_listener(std::uintptr_t native_socket) noexcept;

// Hands memory that the allocator keeps but no longer uses back to the system (best effort).
void release_free_memory() noexcept;

// Names the calling thread for debuggers (best effort).
void set_thread_name(const char* name) noexcept;

// Asks for the processor soon after the calling thread wakes, in short turns (best effort): for
// threads that mostly wait and then work briefly (the I/O loops, the readers), whose wake-ups
// otherwise wait while whatever else runs there ends its turn, up to milliseconds on a busy
// machine. Threads and children the calling thread creates do not inherit it.
void prefer_prompt_wakeups() noexcept;

// Gives the calling thread back the turns it had before a launch asked for short ones, so that
// the child's exec would wake it at once (Linux): for a start thread once its reply is on its way.
// Nothing where no launch changed them.
void end_launch_turns() noexcept;

// Lowers the calling thread's priority while it lives, for bulk work (hashing): on a busy machine
// the I/O loops then take the processor before it, and it is slowed only when they want it.
// Restored when it ends, before anything the thread launches could inherit it; where it could not
// be restored (too few rights), it is not lowered at all.
class BulkWorkPriority {
 public:
  BulkWorkPriority() noexcept;
  ~BulkWorkPriority();
  BulkWorkPriority(const BulkWorkPriority&) = delete;
  BulkWorkPriority& operator=(const BulkWorkPriority&) = delete;

 private:
  int saved_ = 0;
  bool lowered_ = false;
};

// Writes message and a newline to standard error, then ends the process at once without unwinding.
[[noreturn]] void fail_fast(std::string_view message) noexcept;

}  // namespace tallowen::platform

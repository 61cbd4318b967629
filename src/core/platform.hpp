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

// Lowercase hex SHA-256 of the file at path, streamed through one HASH_CHUNK_SIZE buffer;
// the empty text when the file cannot be opened or read.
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
// digest_hex.
HashedExecutable hash_and_pin(std::string_view path, std::string_view expected_digest = {});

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

// Writes message and a newline to standard error, then ends the process at once without unwinding.
[[noreturn]] void fail_fast(std::string_view message) noexcept;

}  // namespace tallowen::platform

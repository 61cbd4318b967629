// Who is on the other end of a control connection: the local process that holds the client socket.
// The platform layer looks it up (platform::identify_caller); the request side records it with
// every start and stop and, when the build restricts callers, matches it against the built-in
// rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection_ends.hpp"

namespace tallowen {

// How a lookup ended. Each is recorded as such: nothing is guessed.
enum class LookupStatus {
  Resolved,          // one process holds the client socket, and it was described
  CallerExited,      // the connection is known but no process holds its socket any more
  NoSuchConnection,  // the system lists no such connection
  Denied,            // the service may not look at the holder (only the socket's user is known)
  Ambiguous,         // several processes hold the socket (fork, descriptor passing)
  Unavailable,       // the system would not say, or not within the lookup's time bound
};

// "resolved", "caller exited", "no such connection", "denied", "ambiguous", "unavailable".
std::string_view lookup_status_name(LookupStatus status);

struct CallerProcess {
  std::uint64_t pid = 0;
  std::string image_path;  // UTF-8; empty when the system would not say
  // The user the process acts as, in the form rules name it: the effective uid in decimal on
  // Linux, the token user's SID ("S-1-5-18") on Windows.
  std::string user;
  // The groups it acts with, in the same form: supplementary and effective gids on Linux, the
  // token's enabled group SIDs on Windows (an administrator's filtered token lacks S-1-5-32-544).
  std::vector<std::string> groups;
  // Lowercase hex SHA-256 of the image the process runs; empty unless asked for, or unreadable.
  std::string image_sha256;
  // Further facts for the record, "name value" pairs joined by ", " (Linux: "uid 1000, euid 0,
  // started 123456"; Windows: "integrity high, elevated yes, session 1").
  std::string details;
};

struct Caller {
  LookupStatus status = LookupStatus::Unavailable;
  std::optional<CallerProcess> process;  // set exactly when Resolved
  // The socket's user when known without its process (Linux: the uid sock_diag names); may be set
  // with any status, for the record only: rules never match on it.
  std::string socket_user;
  std::vector<std::uint64_t> holders;  // Ambiguous: every process that holds the socket
  std::string reason;                  // when not Resolved: a short text for the record
};

// One lookup: the connection, when to give up, and whether to hash the caller's image (only caller
// rules that name a digest need it; it is the costly part on a large image).
struct CallerQuery {
  ConnectionEnds ends;
  std::chrono::steady_clock::time_point deadline;
  bool hash_image = false;
};

}  // namespace tallowen

namespace tallowen::platform {

// How long a lookup may take on this platform before its caller is recorded unavailable: enough
// for a loaded machine's /proc scan on Linux; on Windows the owner table is the kernel's own
// (milliseconds), and only wine, which builds it from /proc, needs longer.
std::chrono::milliseconds caller_lookup_time_limit() noexcept;

// How many lookups may run at once before further ones are answered unavailable at once: Linux
// shares one /proc scan among all that wait, while each Windows lookup copies the system's whole
// connection table (wine builds it in one driver process, so lookups there queue behind each
// other for seconds and hold their threads and handles meanwhile).
unsigned caller_lookup_concurrency() noexcept;

// Finds and describes the process on the client end of query.ends. Gives up with Unavailable once
// query.deadline has passed (a partial scan is never read as an answer). Blocking: never called on
// an I/O thread. Never throws.
Caller identify_caller(const CallerQuery& query) noexcept;

}  // namespace tallowen::platform

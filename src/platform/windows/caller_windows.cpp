// Who holds the client end of a loopback connection on Windows: the process the system's TCP table
// names as its owner, opened and held while the table is read a second time (a held process id
// cannot be reused), then described from its token.
// Winsock before the rest of the system headers.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/caller.hpp"
#include "core/platform.hpp"
#include "platform/windows/caller_windows.hpp"
#include "platform/windows/digest_bcrypt.hpp"
#include "platform/windows/system_windows.hpp"
#include "platform/windows/unique_handle.hpp"

namespace tallowen::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The table may grow between the size query and the copy; each retry asks for what was missing
// plus room for more.
constexpr int TABLE_ATTEMPTS = 8;
constexpr DWORD TABLE_SLACK_ROWS = 64;
// Room for the rows of a busy machine at the first call: asking for the size alone costs as much
// as the whole table (measured under wine, where one call takes seconds with a few hundred rows).
constexpr std::size_t TABLE_FIRST_ROWS = 1024;
// The longest path the system can name, in UTF-16 units.
constexpr DWORD LONGEST_PATH = 32768;

const char* const TIME_BOUND_PASSED = "lookup time bound passed";

// A buffer the system fills with a structure (pointers included): its storage is aligned for any
// of them.
class AlignedBuffer {
 public:
  void resize(std::size_t bytes) { words_.resize((bytes + sizeof(Word) - 1) / sizeof(Word)); }
  std::size_t size() const noexcept { return words_.size() * sizeof(Word); }
  void* data() noexcept { return words_.data(); }
  template <typename T>
  const T* as() const noexcept {
    return reinterpret_cast<const T*>(words_.data());
  }

 private:
  using Word = std::max_align_t;
  std::vector<Word> words_;
};

std::uint16_t port_of(DWORD table_port) noexcept {
  // The low 16 bits hold the port in network order.
  return static_cast<std::uint16_t>(((table_port & 0xff) << 8) | ((table_port >> 8) & 0xff));
}

Endpoint endpoint_of(DWORD table_address, DWORD table_port) noexcept {
  Endpoint endpoint;
  // The address is in network order: its bytes in memory are the dotted quad's, in order.
  std::memcpy(endpoint.address.data(), &table_address, endpoint.address.size());
  endpoint.port = port_of(table_port);
  return endpoint;
}

// The rows whose local end is the service's peer and whose remote end is the service: the client's
// socket. The service's own accepted socket is the mirror row, and is not matched. The whole table
// is read, listeners included (they cannot match: their remote end is 0.0.0.0:0): the connections
// class alone lists established rows only under wine, which would hide a client that has closed.
win::TcpOwners find_client_row(const ConnectionEnds& ends, AlignedBuffer& buffer) {
  win::TcpOwners answer;
  if (buffer.size() == 0) {
    buffer.resize(offsetof(MIB_TCPTABLE_OWNER_PID, table) +
                  TABLE_FIRST_ROWS * sizeof(MIB_TCPROW_OWNER_PID));
  }
  DWORD size = static_cast<DWORD>(buffer.size());
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < TABLE_ATTEMPTS; ++attempt) {
    result =
        ::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    if (result != ERROR_INSUFFICIENT_BUFFER) break;
    buffer.resize(std::size_t{size} + TABLE_SLACK_ROWS * sizeof(MIB_TCPROW_OWNER_PID));
    size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
  }
  if (result != NO_ERROR) {
    answer.error = result;
    return answer;
  }
  if (size < sizeof(DWORD) || buffer.size() < sizeof(DWORD)) {
    answer.kind = win::TcpOwners::NoRow;
    return answer;
  }
  const auto* table = buffer.as<MIB_TCPTABLE_OWNER_PID>();
  // Never trust the count past the bytes the system said it wrote.
  const std::size_t room =
      (std::min<std::size_t>(size, buffer.size()) - offsetof(MIB_TCPTABLE_OWNER_PID, table)) /
      sizeof(MIB_TCPROW_OWNER_PID);
  const std::size_t rows = std::min<std::size_t>(table->dwNumEntries, room);
  answer.kind = win::TcpOwners::NoRow;
  for (std::size_t i = 0; i < rows; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (endpoint_of(row.dwLocalAddr, row.dwLocalPort) != ends.peer ||
        endpoint_of(row.dwRemoteAddr, row.dwRemotePort) != ends.local) {
      continue;
    }
    if (answer.kind == win::TcpOwners::NoRow) {
      answer.kind = win::TcpOwners::Owner;
      answer.state = row.dwState;
    }
    if (std::find(answer.pids.begin(), answer.pids.end(), row.dwOwningPid) == answer.pids.end()) {
      answer.pids.push_back(row.dwOwningPid);
    }
  }
  return answer;
}

// States the client's end reaches only once its socket has been closed.
bool closed_by_client(DWORD state) noexcept {
  switch (state) {
    case MIB_TCP_STATE_FIN_WAIT1:
    case MIB_TCP_STATE_FIN_WAIT2:
    case MIB_TCP_STATE_CLOSING:
    case MIB_TCP_STATE_LAST_ACK:
    case MIB_TCP_STATE_TIME_WAIT:
      return true;
    default:
      return false;
  }
}

Caller ended(LookupStatus status, std::string reason) {
  Caller caller;
  caller.status = status;
  caller.reason = std::move(reason);
  return caller;
}

// Caller for a table answer that names no single live owner; none when it names exactly one.
std::optional<Caller> unless_one_owner(const win::TcpOwners& answer) {
  if (answer.kind == win::TcpOwners::Failed) {
    return ended(LookupStatus::Unavailable, "the TCP table could not be read: " +
                                                os_error_text(static_cast<int>(answer.error)));
  }
  if (answer.kind == win::TcpOwners::NoRow || answer.pids.empty()) {
    return ended(LookupStatus::NoSuchConnection, "the system lists no such connection");
  }
  if (answer.pids.size() > 1) {
    Caller caller = ended(LookupStatus::Ambiguous, "the system names several owners");
    caller.holders.assign(answer.pids.begin(), answer.pids.end());
    return caller;
  }
  if (answer.pids.front() == 0) {
    // Windows clears the owner once the socket is closed; wine also names none for a client that
    // is not a wine process.
    if (closed_by_client(answer.state)) {
      return ended(LookupStatus::CallerExited, "the client has closed its socket");
    }
    return ended(LookupStatus::Unavailable, "the system named no process for the connection");
  }
  return std::nullopt;
}

// Turns on the debug privilege (SE_DEBUG_NAME) in the service's own token, which lets it open the
// processes and tokens of other accounts; tried once per process. False when the token does not
// hold it.
bool debug_privilege_enabled() noexcept {
  static const bool enabled = [] {
    win::UniqueHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                            token.put())) {
      return false;
    }
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!::LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &privileges.Privileges[0].Luid)) {
      return false;
    }
    // Succeeds with ERROR_NOT_ALL_ASSIGNED when the token lacks the privilege.
    return ::AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr) &&
           ::GetLastError() == ERROR_SUCCESS;
  }();
  return enabled;
}

// Opens the process for the lookup: holding the handle keeps its id from being reused.
win::UniqueHandle open_caller(DWORD pid, DWORD& error) noexcept {
  constexpr DWORD access = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
  win::UniqueHandle process(::OpenProcess(access, FALSE, pid));
  error = process ? ERROR_SUCCESS : ::GetLastError();
  if (error == ERROR_ACCESS_DENIED && debug_privilege_enabled()) {
    process.reset(::OpenProcess(access, FALSE, pid));
    error = process ? ERROR_SUCCESS : ::GetLastError();
  }
  return process;
}

bool has_exited(HANDLE process) noexcept {
  return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

// The image's full path in the system's usual form ("C:\dir\x.exe"); empty when it will not say.
std::string image_path_of(HANDLE process) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = static_cast<DWORD>(path.size());
    if (::QueryFullProcessImageNameW(process, 0, path.data(), &length)) {
      path.resize(length);
      return win::to_utf8(path);
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || path.size() >= LONGEST_PATH) return {};
    path.resize(std::min<std::size_t>(path.size() * 4, LONGEST_PATH));
  }
}

struct LocalFreer {
  void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};

std::string sid_text(PSID sid) {
  if (sid == nullptr || !::IsValidSid(sid)) return {};
  LPWSTR raw = nullptr;
  if (!::ConvertSidToStringSidW(sid, &raw)) return {};
  const std::unique_ptr<wchar_t, LocalFreer> text(raw);
  return win::to_utf8(text.get());
}

// One class of token information; false when the system refuses it.
bool read_token(HANDLE token, TOKEN_INFORMATION_CLASS kind, AlignedBuffer& buffer) {
  DWORD needed = 0;
  if (::GetTokenInformation(token, kind, nullptr, 0, &needed)) return false;
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return false;
  buffer.resize(needed);
  return ::GetTokenInformation(token, kind, buffer.data(), static_cast<DWORD>(buffer.size()),
                               &needed) != 0;
}

std::string integrity_name(DWORD rid) {
  switch (rid) {
    case SECURITY_MANDATORY_UNTRUSTED_RID:
      return "untrusted";
    case SECURITY_MANDATORY_LOW_RID:
      return "low";
    case SECURITY_MANDATORY_MEDIUM_RID:
      return "medium";
    case SECURITY_MANDATORY_HIGH_RID:
      return "high";
    case SECURITY_MANDATORY_SYSTEM_RID:
      return "system";
    default:
      return std::to_string(rid);
  }
}

// The token's user, groups and the details it can tell; false when not even the user can be read.
bool describe_token(HANDLE token, CallerProcess& process, std::string& details) {
  AlignedBuffer buffer;
  if (!read_token(token, TokenUser, buffer)) return false;
  process.user = sid_text(buffer.as<TOKEN_USER>()->User.Sid);
  if (process.user.empty()) return false;

  if (read_token(token, TokenGroups, buffer)) {
    const auto* groups = buffer.as<TOKEN_GROUPS>();
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      const DWORD attributes = groups->Groups[i].Attributes;
      // A deny-only group (an administrator's filtered token) grants nothing; the integrity
      // label is no group.
      if ((attributes & SE_GROUP_ENABLED) == 0 || (attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0 ||
          (attributes & SE_GROUP_INTEGRITY) != 0) {
        continue;
      }
      if (std::string group = sid_text(groups->Groups[i].Sid); !group.empty()) {
        process.groups.push_back(std::move(group));
      }
    }
  }

  if (read_token(token, TokenIntegrityLevel, buffer)) {
    PSID label = buffer.as<TOKEN_MANDATORY_LABEL>()->Label.Sid;
    if (label != nullptr && ::IsValidSid(label) && *::GetSidSubAuthorityCount(label) > 0) {
      const DWORD rid = *::GetSidSubAuthority(label, *::GetSidSubAuthorityCount(label) - 1u);
      details += "integrity " + integrity_name(rid);
    }
  }
  if (read_token(token, TokenElevation, buffer)) {
    if (!details.empty()) details += ", ";
    details += buffer.as<TOKEN_ELEVATION>()->TokenIsElevated != 0 ? "elevated yes" : "elevated no";
  }
  return true;
}

// Stops the image's hashing once the lookup's time is up.
class DeadlinePacer final : public HashPacer {
 public:
  explicit DeadlinePacer(Clock::time_point deadline) : deadline_(deadline) {}
  bool go_on(std::uint64_t) noexcept override { return Clock::now() < deadline_; }

 private:
  Clock::time_point deadline_;
};

// The image file's digest, read through its path with writers shut out; empty when unreadable or
// stopped at the deadline.
std::string image_digest(const std::string& path, Clock::time_point deadline) {
  if (path.empty()) return {};
  win::UniqueHandle file = win::open_for_hashing(path, FILE_SHARE_READ);
  if (!file) return {};
  DeadlinePacer pacer(deadline);
  return win::sha256_hex_of(file.get(), &pacer);
}

std::string process_label(DWORD pid, const std::string& image) {
  std::string label = "process " + std::to_string(pid);
  if (!image.empty()) label += " (" + image + ")";
  return label;
}

// The system's table, its buffer kept for the second read.
class SystemTcpTable final : public win::TcpTable {
 public:
  win::TcpOwners owners_of(const ConnectionEnds& ends) override {
    return find_client_row(ends, buffer_);
  }

 private:
  AlignedBuffer buffer_;
};

Caller lookup(const CallerQuery& query, win::TcpTable& table) {
  auto past_deadline = [&] { return Clock::now() >= query.deadline; };
  if (past_deadline()) return ended(LookupStatus::Unavailable, TIME_BOUND_PASSED);

  const win::TcpOwners first = table.owners_of(query.ends);
  if (past_deadline()) return ended(LookupStatus::Unavailable, TIME_BOUND_PASSED);
  if (std::optional<Caller> answer = unless_one_owner(first)) return std::move(*answer);
  const DWORD pid = first.pids.front();

  DWORD open_error = ERROR_SUCCESS;
  win::UniqueHandle process = open_caller(pid, open_error);
  if (!process) {
    switch (open_error) {
      case ERROR_INVALID_PARAMETER:  // no process has that id any more
        return ended(LookupStatus::CallerExited, "process " + std::to_string(pid) + " has exited");
      case ERROR_ACCESS_DENIED:
        return ended(LookupStatus::Denied,
                     "process " + std::to_string(pid) +
                         " cannot be opened: " + os_error_text(static_cast<int>(open_error)));
      default:
        return ended(LookupStatus::Unavailable,
                     "process " + std::to_string(pid) +
                         " cannot be opened: " + os_error_text(static_cast<int>(open_error)));
    }
  }

  // The id named in the first read may have been reused before the open: the same row naming the
  // same id while the handle is held settles that it is this process.
  const win::TcpOwners second = table.owners_of(query.ends);
  if (past_deadline()) return ended(LookupStatus::Unavailable, TIME_BOUND_PASSED);
  if (second.kind == win::TcpOwners::Failed) {
    return ended(LookupStatus::Unavailable, "the TCP table could not be read again: " +
                                                os_error_text(static_cast<int>(second.error)));
  }
  if (second.kind == win::TcpOwners::NoRow) {
    if (has_exited(process.get())) {
      return ended(LookupStatus::CallerExited, "process " + std::to_string(pid) + " has exited");
    }
    return ended(LookupStatus::NoSuchConnection, "the connection ended during the lookup");
  }
  if (second.pids.size() != 1 || second.pids.front() != pid || has_exited(process.get())) {
    return ended(LookupStatus::CallerExited,
                 "process " + std::to_string(pid) + " no longer holds the connection");
  }

  CallerProcess described;
  described.pid = pid;
  described.image_path = image_path_of(process.get());

  win::UniqueHandle token;
  DWORD error = ::OpenProcessToken(process.get(), TOKEN_QUERY, token.put()) ? ERROR_SUCCESS
                                                                            : ::GetLastError();
  if (error == ERROR_ACCESS_DENIED && debug_privilege_enabled()) {
    error = ::OpenProcessToken(process.get(), TOKEN_QUERY, token.put()) ? ERROR_SUCCESS
                                                                        : ::GetLastError();
  }
  if (error != ERROR_SUCCESS) {
    const std::string text = "the token of " + process_label(pid, described.image_path) +
                             " cannot be read: " + os_error_text(static_cast<int>(error));
    return ended(error == ERROR_ACCESS_DENIED ? LookupStatus::Denied : LookupStatus::Unavailable,
                 text);
  }
  std::string details;
  if (!describe_token(token.get(), described, details)) {
    return ended(LookupStatus::Unavailable,
                 "the user of " + process_label(pid, described.image_path) + " cannot be read");
  }
  DWORD session = 0;
  if (::ProcessIdToSessionId(pid, &session)) {
    if (!details.empty()) details += ", ";
    details += "session " + std::to_string(session);
  }
  described.details = std::move(details);
  if (past_deadline()) return ended(LookupStatus::Unavailable, TIME_BOUND_PASSED);

  if (query.hash_image) {
    described.image_sha256 = image_digest(described.image_path, query.deadline);
    if (past_deadline()) return ended(LookupStatus::Unavailable, TIME_BOUND_PASSED);
  }

  Caller caller;
  caller.status = LookupStatus::Resolved;
  caller.process = std::move(described);
  return caller;
}

}  // namespace

namespace win {

Caller identify_caller_through(const CallerQuery& query, TcpTable& table) noexcept {
  try {
    return lookup(query, table);
  } catch (...) {  // only allocation can fail
    Caller caller;
    caller.reason = "out of memory";
    return caller;
  }
}

}  // namespace win

// The owner table takes milliseconds on Windows; wine builds it from /proc, seconds on a busy
// machine: its lookups are recorded unavailable rather than holding every start and stop.
std::chrono::milliseconds caller_lookup_time_limit() noexcept {
  return std::chrono::milliseconds(500);
}

unsigned caller_lookup_concurrency() noexcept { return 2; }

Caller identify_caller(const CallerQuery& query) noexcept {
  SystemTcpTable table;
  return win::identify_caller_through(query, table);
}

}  // namespace tallowen::platform

// The Windows caller lookup against real loopback connections on an ephemeral port: a client in
// this process, a client in a child process, connections that are gone or never were, and a
// passed deadline.
// Winsock before the rest of the system headers.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/caller.hpp"
#include "platform/windows/caller_windows.hpp"
#include "platform/windows/system_windows.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform_test_support.hpp"

namespace tallowen::platform::test {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

class Socket {
 public:
  Socket() = default;
  explicit Socket(SOCKET socket) : socket_(socket) {}
  ~Socket() { reset(); }
  Socket(Socket&& other) noexcept : socket_(std::exchange(other.socket_, INVALID_SOCKET)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      socket_ = std::exchange(other.socket_, INVALID_SOCKET);
    }
    return *this;
  }
  SOCKET get() const { return socket_; }
  explicit operator bool() const { return socket_ != INVALID_SOCKET; }
  void reset() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

Endpoint endpoint_of(const sockaddr_in& address) {
  Endpoint endpoint;
  std::memcpy(endpoint.address.data(), &address.sin_addr, endpoint.address.size());
  endpoint.port = ntohs(address.sin_port);
  return endpoint;
}

// The ends of an accepted connection as the service sees them.
ConnectionEnds ends_of(SOCKET accepted) {
  sockaddr_in peer{};
  sockaddr_in local{};
  int peer_size = sizeof(peer);
  int local_size = sizeof(local);
  EXPECT_EQ(::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peer_size), 0);
  EXPECT_EQ(::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &local_size), 0);
  return {endpoint_of(peer), endpoint_of(local)};
}

Caller identify(const ConnectionEnds& ends, bool hash_image = false,
                steady_clock::time_point deadline = steady_clock::now() + 30s) {
  return identify_caller(CallerQuery{ends, deadline, hash_image});
}

std::string this_image_path() {
  std::wstring path(32768, L'\0');
  const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return win::to_utf8(path);
}

// The SID of this process's token user, read here independently of the lookup.
std::string this_user_sid() {
  win::UniqueHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return {};
  std::vector<std::uint64_t> buffer(64);
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(),
                             static_cast<DWORD>(buffer.size() * sizeof(buffer[0])), &size)) {
    return {};
  }
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return {};
  }
  std::string sid = win::to_utf8(text);
  ::LocalFree(text);
  return sid;
}

// Whether this process's token grants what the group named by the SID text is granted (the
// system's own check: enabled groups only, deny-only ones never).
bool acts_with(const std::string& sid_text) {
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(win::to_wide(sid_text).value().c_str(), &sid)) return false;
  BOOL member = FALSE;
  const BOOL checked = ::CheckTokenMembership(nullptr, sid, &member);
  ::LocalFree(sid);
  return checked && member;
}

// The path of the test client as Windows names it: under wine the build's host path goes on Z:.
std::wstring client_path() {
  std::string path = TALLOWEN_CALLER_CLIENT;
  if (!path.empty() && path.front() == '/') path = "Z:" + path;
  const std::wstring wide = win::to_wide(path).value();
  std::wstring full(32768, L'\0');
  full.resize(
      ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr));
  return full;
}

// A running test client; terminated and waited for at the end.
struct ClientProcess {
  win::UniqueHandle process;
  DWORD pid = 0;
  ~ClientProcess() {
    if (process) {
      ::TerminateProcess(process.get(), 1);
      ::WaitForSingleObject(process.get(), INFINITE);
    }
  }
};

bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class CallerLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  }

  void SetUp() override {
    listener_ = Socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_TRUE(listener_);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // an ephemeral port: the service's own is not for tests
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener_.get(), 16), 0);
    int size = sizeof(address);
    ASSERT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }

  // A client socket of this process, connected and having sent one byte.
  Socket connect_here() {
    Socket client(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    EXPECT_TRUE(client);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::send(client.get(), "x", 1, 0), 1);
    return client;
  }

  // The next connection, once its first byte has arrived.
  Socket accept_one() {
    HangGuard guard("accepting a test client");
    Socket accepted(::accept(listener_.get(), nullptr, nullptr));
    EXPECT_TRUE(accepted);
    char byte = 0;
    EXPECT_EQ(::recv(accepted.get(), &byte, 1, 0), 1);
    return accepted;
  }

  // Starts the test client in the given mode against the listener.
  void start_client(ClientProcess& client, const char* mode) {
    const std::wstring path = client_path();
    start(client, path,
          L"\"" + path + L"\" " + std::to_wstring(port_) + L" " + win::to_wide(mode).value());
  }

  static void start(ClientProcess& client, const std::wstring& path, std::wstring line) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &info))
        << win::to_utf8(path) << ": " << ::GetLastError();
    ::CloseHandle(info.hThread);
    client.process.reset(info.hProcess);
    client.pid = info.dwProcessId;
  }

  Socket listener_;
  std::uint16_t port_ = 0;
};

TEST_F(CallerLookup, ClientInThisProcessIsThisProcessWithItsUserAndDetails) {
  Socket client = connect_here();
  Socket accepted = accept_one();
  const Caller caller = identify(ends_of(accepted.get()));
  ASSERT_EQ(caller.status, LookupStatus::Resolved) << caller.reason;
  ASSERT_TRUE(caller.process);
  EXPECT_EQ(caller.process->pid, ::GetCurrentProcessId());
  EXPECT_EQ(caller.process->image_path, this_image_path());
  EXPECT_EQ(caller.process->user, this_user_sid());
  EXPECT_TRUE(std::regex_match(
      caller.process->details,
      std::regex("integrity (untrusted|low|medium|high|system|[0-9]+), elevated (yes|no), "
                 "session [0-9]+")))
      << caller.process->details;
  // Every group named is one this process acts with: enabled, not deny-only, no integrity label.
  EXPECT_FALSE(caller.process->groups.empty());
  for (const std::string& group : caller.process->groups) {
    EXPECT_TRUE(acts_with(group)) << group;
  }
  EXPECT_TRUE(caller.process->image_sha256.empty()) << "hashed without being asked";
  // For the record: what the system shows for this process.
  std::cout << "user " << caller.process->user << "; details " << caller.process->details
            << "; groups";
  for (const std::string& group : caller.process->groups) std::cout << " " << group;
  std::cout << "\n";
}

TEST_F(CallerLookup, ImageDigestIsThisExecutablesSha256WhenAsked) {
  Socket client = connect_here();
  Socket accepted = accept_one();
  const Caller caller = identify(ends_of(accepted.get()), /*hash_image=*/true);
  ASSERT_EQ(caller.status, LookupStatus::Resolved) << caller.reason;
  std::ifstream image(fs_path(this_image_path()), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(image), {}};
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(caller.process->image_sha256, reference_sha256_hex(bytes));
}

TEST_F(CallerLookup, ClientInAChildProcessIsThatChild) {
  ClientProcess child;
  ASSERT_NO_FATAL_FAILURE(start_client(child, "hold"));
  Socket accepted = accept_one();
  const Caller caller = identify(ends_of(accepted.get()));
  ASSERT_EQ(caller.status, LookupStatus::Resolved) << caller.reason;
  EXPECT_EQ(caller.process->pid, child.pid);
  EXPECT_EQ(caller.process->image_path, win::to_utf8(client_path()));
  EXPECT_EQ(caller.process->user, this_user_sid());  // the child runs as its parent's user
}

TEST_F(CallerLookup, ClientThatExitedIsNoLongerNamed) {
  ClientProcess child;
  ASSERT_NO_FATAL_FAILURE(start_client(child, "leave"));
  Socket accepted = accept_one();
  {
    HangGuard guard("waiting for the test client to exit");
    ASSERT_EQ(::WaitForSingleObject(child.process.get(), INFINITE), WAIT_OBJECT_0);
  }
  const Caller caller = identify(ends_of(accepted.get()));
  EXPECT_EQ(caller.status, LookupStatus::CallerExited) << caller.reason;
  EXPECT_FALSE(caller.process);
}

// Ends that name no client socket: each end is compared in full, address and port.
TEST_F(CallerLookup, EndsOfNoConnectionAreNoSuchConnection) {
  Socket client = connect_here();
  Socket accepted = accept_one();
  const ConnectionEnds live = ends_of(accepted.get());
  struct Case {
    const char* what;
    void (*change)(ConnectionEnds&);
  };
  const Case cases[] = {
      {"another client port", [](ConnectionEnds& e) { e.peer.port ^= 1; }},
      {"another client address", [](ConnectionEnds& e) { e.peer.address[3] = 2; }},
      {"another service port", [](ConnectionEnds& e) { e.local.port ^= 1; }},
      {"another service address", [](ConnectionEnds& e) { e.local.address[3] = 2; }},
      {"the ports in network order",
       [](ConnectionEnds& e) {
         e.peer.port = htons(e.peer.port);
         e.local.port = htons(e.local.port);
       }},
  };
  for (const Case& c : cases) {
    ConnectionEnds ends = live;
    c.change(ends);
    const Caller caller = identify(ends);
    EXPECT_EQ(caller.status, LookupStatus::NoSuchConnection) << c.what << ": " << caller.reason;
    EXPECT_FALSE(caller.process) << c.what;
  }
}

TEST_F(CallerLookup, ClosedConnectionIsNoSuchConnection) {
  Socket client = connect_here();
  Socket accepted = accept_one();
  const ConnectionEnds ends = ends_of(accepted.get());
  // The service's end closes first, so the client's end leaves the table once it closes too.
  accepted.reset();
  client.reset();
  const Caller caller = identify(ends);
  EXPECT_EQ(caller.status, LookupStatus::NoSuchConnection) << caller.reason;
}

// Under wine a native Linux client's row names process 0: no answer rather than a guess.
TEST_F(CallerLookup, ClientTheSystemNamesNoProcessForIsUnavailable) {
  if (!running_under_wine()) GTEST_SKIP() << "only wine lists a connection without its process";
  ClientProcess client;
  ASSERT_NO_FATAL_FAILURE(start(client, L"Z:\\bin\\bash",
                                L"bash -c \"exec 3<>/dev/tcp/127.0.0.1/" + std::to_wstring(port_) +
                                    L"; printf x >&3; read -r -u 3\""));
  Socket accepted = accept_one();
  const Caller caller = identify(ends_of(accepted.get()));
  EXPECT_EQ(caller.status, LookupStatus::Unavailable);
  EXPECT_EQ(caller.reason, "the system named no process for the connection");
  EXPECT_FALSE(caller.process);
}

TEST_F(CallerLookup, PassedDeadlineIsUnavailableWithoutAnAnswer) {
  Socket client = connect_here();
  Socket accepted = accept_one();
  const Caller caller = identify(ends_of(accepted.get()), true, steady_clock::now() - 1ms);
  EXPECT_EQ(caller.status, LookupStatus::Unavailable);
  EXPECT_EQ(caller.reason, "lookup time bound passed");
  EXPECT_FALSE(caller.process);
}

// A TCP table that says what it is told, one answer per read (the last one repeated).
class ScriptedTable final : public win::TcpTable {
 public:
  explicit ScriptedTable(std::vector<win::TcpOwners> answers) : answers_(std::move(answers)) {}
  win::TcpOwners owners_of(const ConnectionEnds&) override {
    const std::size_t read = reads++;
    if (during_read) during_read(read);
    return answers_[std::min(read, answers_.size() - 1)];
  }
  std::size_t reads = 0;
  std::function<void(std::size_t)> during_read;

 private:
  std::vector<win::TcpOwners> answers_;
};

win::TcpOwners owners(std::vector<DWORD> pids, DWORD state = MIB_TCP_STATE_ESTAB) {
  return {win::TcpOwners::Owner, std::move(pids), state, 0};
}
win::TcpOwners no_row() { return {win::TcpOwners::NoRow, {}, 0, 0}; }
win::TcpOwners failed() { return {win::TcpOwners::Failed, {}, 0, ERROR_NOT_SUPPORTED}; }

// What each reading of the table leads to, the table read before and after the owner is opened:
// an id is taken only if the second read names it again while its process is held.
TEST(CallerLookupSteps, EachTableAnswerLeadsToItsStatus) {
  // A process that has exited, held open so that its id is not reused.
  const std::wstring path = client_path();
  std::wstring line = L"\"" + path + L"\"";  // no arguments: it exits at once
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &info));
  ::CloseHandle(info.hThread);
  const win::UniqueHandle exited_process(info.hProcess);
  ASSERT_EQ(::WaitForSingleObject(exited_process.get(), 30000), WAIT_OBJECT_0);
  const DWORD exited = info.dwProcessId;
  const DWORD self = ::GetCurrentProcessId();
  const DWORD no_process = 0xFFFFFFFC;  // ids are multiples of 4, never this large

  struct Case {
    const char* what;
    std::vector<win::TcpOwners> reads;
    LookupStatus status;
    std::size_t reads_made;
  };
  const Case cases[] = {
      {"table unreadable", {failed()}, LookupStatus::Unavailable, 1},
      {"no row", {no_row()}, LookupStatus::NoSuchConnection, 1},
      {"two owners", {owners({self, exited})}, LookupStatus::Ambiguous, 1},
      {"no owner, established", {owners({0})}, LookupStatus::Unavailable, 1},
      {"no owner, closed by the client",
       {owners({0}, MIB_TCP_STATE_FIN_WAIT2)},
       LookupStatus::CallerExited,
       1},
      {"no owner, in time-wait",
       {owners({0}, MIB_TCP_STATE_TIME_WAIT)},
       LookupStatus::CallerExited,
       1},
      {"owner is no process", {owners({no_process})}, LookupStatus::CallerExited, 1},
      {"gone on the second read", {owners({self}), no_row()}, LookupStatus::NoSuchConnection, 2},
      {"another owner on the second read",
       {owners({self}), owners({exited})},
       LookupStatus::CallerExited,
       2},
      {"owner closed before the second read",
       {owners({self}), owners({0}, MIB_TCP_STATE_TIME_WAIT)},
       LookupStatus::CallerExited,
       2},
      {"unreadable on the second read", {owners({self}), failed()}, LookupStatus::Unavailable, 2},
      {"owner exited, still named",
       {owners({exited}), owners({exited})},
       LookupStatus::CallerExited,
       2},
      {"owner exited, row gone", {owners({exited}), no_row()}, LookupStatus::CallerExited, 2},
      {"same owner twice", {owners({self}), owners({self})}, LookupStatus::Resolved, 2},
  };
  for (const Case& c : cases) {
    ScriptedTable table(c.reads);
    const Caller caller =
        win::identify_caller_through(CallerQuery{{}, steady_clock::now() + 30s, false}, table);
    EXPECT_EQ(caller.status, c.status) << c.what << ": " << caller.reason;
    EXPECT_EQ(table.reads, c.reads_made) << c.what;
    EXPECT_EQ(caller.process.has_value(), c.status == LookupStatus::Resolved) << c.what;
    if (caller.status == LookupStatus::Resolved) {
      EXPECT_EQ(caller.process->pid, self) << c.what;
    } else {
      EXPECT_FALSE(caller.reason.empty()) << c.what;
    }
    if (c.status == LookupStatus::Ambiguous) {
      EXPECT_EQ(caller.holders, (std::vector<std::uint64_t>{self, exited}));
    }
  }
}

// The table call cannot be interrupted: a deadline that passes during either read is noticed
// after it, and nothing read so far is given as an answer.
TEST(CallerLookupSteps, DeadlinePassingDuringATableReadIsUnavailable) {
  for (std::size_t slow_read : {0u, 1u}) {
    ScriptedTable table({owners({::GetCurrentProcessId()})});
    const steady_clock::time_point deadline = steady_clock::now() + 50ms;
    table.during_read = [&](std::size_t read) {
      if (read != slow_read) return;
      while (steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    };
    const Caller caller = win::identify_caller_through(CallerQuery{{}, deadline, true}, table);
    EXPECT_EQ(caller.status, LookupStatus::Unavailable) << "read " << slow_read;
    EXPECT_EQ(caller.reason, "lookup time bound passed") << "read " << slow_read;
    EXPECT_EQ(table.reads, slow_read + 1);
  }
}

}  // namespace
}  // namespace tallowen::platform::test

// The Linux caller lookup against real loopback connections on an ephemeral port: clients in this
// process, in children under other users, closed, shared by two processes, looked up without the
// rights to read other users' processes, and without sock_diag.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/caller.hpp"
#include "platform/posix/caller_linux.hpp"
#include "platform/posix/socket_owner_linux.hpp"
#include "platform/posix/unique_fd.hpp"
#include "platform_test_support.hpp"

namespace tallowen::platform::test {
namespace {

using posix::ClientSocket;
using posix::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr uid_t OTHER_USER = 65534;  // nobody
constexpr uid_t LOOKUP_USER = 65533;

Endpoint endpoint_of(const sockaddr_in& address) {
  Endpoint end;
  std::memcpy(end.address.data(), &address.sin_addr, 4);
  end.port = ntohs(address.sin_port);
  return end;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

UniqueFd tcp_socket() { return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

UniqueFd listen_on(std::uint16_t port) {
  UniqueFd listener = tcp_socket();
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = loopback(port);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return {};
  }
  return listener;
}

// A listener on 127.0.0.1 and an ephemeral port, as the service's is on its own.
class Server {
 public:
  Server() : listener_(listen_on(0)) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  bool ok() const { return listener_ && port_ != 0; }

  // A client socket connected to it (no fd of the listener's side taken yet).
  UniqueFd connect() const {
    UniqueFd client = tcp_socket();
    const sockaddr_in address = loopback(port_);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return {};
    }
    return client;
  }

  // The next connection, and its ends as the service sees them.
  UniqueFd accept(ConnectionEnds& ends) const {
    UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&address), &size);
    ends.peer = endpoint_of(address);
    size = sizeof address;
    ::getsockname(accepted.get(), reinterpret_cast<sockaddr*>(&address), &size);
    ends.local = endpoint_of(address);
    return accepted;
  }

 private:
  UniqueFd listener_;
  std::uint16_t port_ = 0;
};

bool become(uid_t user) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 &&
         ::setresuid(user, user, user) == 0;
}

// A forked child that runs its setup, reports it done, then runs `then` (by default: waits) until
// it is ended.
class Child {
 public:
  explicit Child(const std::function<bool()>& setup, const std::function<void()>& then = {}) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    pid_seen_ = pid_ > 0 ? static_cast<std::uint64_t>(pid_) : 0;
    if (pid_ == 0) {
      ::close(ready[0]);
      const char done = setup() ? 'y' : 'n';
      (void)!::write(ready[1], &done, 1);
      if (then) then();
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char done = 0;
    ok_ = pid_ > 0 && ::read(ready[0], &done, 1) == 1 && done == 'y';
    ::close(ready[0]);
  }
  ~Child() { end(); }
  // Kills and reaps it: its /proc entry is gone when this returns.
  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool ok() const { return ok_; }
  std::uint64_t pid() const { return pid_seen_; }

 private:
  pid_t pid_ = -1;
  std::uint64_t pid_seen_ = 0;
  bool ok_ = false;
};

CallerQuery query_for(const ConnectionEnds& ends, bool hash = false) {
  return {ends, Clock::now() + std::chrono::seconds(20), hash};
}

// What a lookup in a forked child found: "<status>|<socket user>|<pid or 0>".
std::string lookup_in_child(const ConnectionEnds& ends, const std::function<bool()>& setup) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string text = "setup failed";
    if (setup()) {
      const Caller caller = identify_caller(query_for(ends));
      text = std::string(lookup_status_name(caller.status)) + "|" + caller.socket_user + "|" +
             std::to_string(caller.process ? caller.process->pid : 0);
    }
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char chunk[256];
  ssize_t got;
  while ((got = ::read(out[0], chunk, sizeof chunk)) > 0) text.append(chunk, got);
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

std::string self_exe() {
  char path[PATH_MAX];
  const ssize_t size = ::readlink("/proc/self/exe", path, sizeof path);
  return size > 0 ? std::string(path, size) : std::string();
}

// Waits (a stall bound only) until the kernel's row for ends is as wanted: the FIN and ACK of a
// close travel through the loopback device after close() has returned.
ClientSocket row_once(const ConnectionEnds& ends,
                      const std::function<bool(const ClientSocket&)>& ok) {
  ClientSocket row;
  for (int i = 0; i < 500; ++i) {
    row = posix::client_socket_by_sock_diag(ends, Clock::now() + std::chrono::seconds(5));
    if (ok(row)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return row;
}

std::string uid_text() { return std::to_string(::geteuid()); }

// Each way a connection's client end can be found: the kernel's row through both readers, and the
// lookup's answer.
struct Situation {
  const char* name;
  // Makes the situation; ends are the connection's, keep holds what must stay open.
  std::function<bool(const Server&, ConnectionEnds&, std::vector<UniqueFd>& keep,
                     std::unique_ptr<Child>& child)>
      make;
  LookupStatus status;
  ClientSocket::Found row;
  bool inode;                // the row names an inode
  const char* socket_user;   // "" none, "self" this process's euid, else a uid
  const char* process_user;  // Resolved: the holder's euid ("self" as above)
  bool holder_is_child;      // Resolved: the holder is the child, not this process
};

bool open_client_here(const Server& server, ConnectionEnds& ends, std::vector<UniqueFd>& keep) {
  UniqueFd client = server.connect();
  if (!client) return false;
  keep.push_back(server.accept(ends));
  keep.push_back(std::move(client));
  return true;
}

// The client end closes first and the service's end stays open: FIN_WAIT2, no inode, its uid.
bool client_closed(const Server& server, ConnectionEnds& ends, std::vector<UniqueFd>& keep) {
  UniqueFd client = server.connect();
  UniqueFd accepted = server.accept(ends);
  client.reset();
  char byte;
  if (::recv(accepted.get(), &byte, 1, 0) != 0) return false;  // its FIN has arrived
  keep.push_back(std::move(accepted));
  // The ACK of that FIN may still be on its way back (FIN_WAIT1): both readers must see one state.
  return row_once(ends, [](const ClientSocket& r) { return r.state == TCP_FIN_WAIT2; }).state ==
         TCP_FIN_WAIT2;
}

// Both closed, the client first: the client end waits in TIME_WAIT, which names no user.
bool client_in_time_wait(const Server& server, ConnectionEnds& ends, std::vector<UniqueFd>&) {
  UniqueFd client = server.connect();
  UniqueFd accepted = server.accept(ends);
  client.reset();
  char byte;
  if (::recv(accepted.get(), &byte, 1, 0) != 0) return false;
  accepted.reset();
  return row_once(ends, [](const ClientSocket& r) { return r.state == TCP_TIME_WAIT; }).state ==
         TCP_TIME_WAIT;
}

// Both closed, the service first: the client end is gone (the TIME_WAIT is on the service's end).
bool client_gone(const Server& server, ConnectionEnds& ends, std::vector<UniqueFd>&) {
  UniqueFd client = server.connect();
  UniqueFd accepted = server.accept(ends);
  accepted.reset();
  char byte;
  if (::recv(client.get(), &byte, 1, 0) != 0) return false;
  client.reset();
  return row_once(ends, [](const ClientSocket& r) {
           return r.found == ClientSocket::Found::NoRow;
         }).found == ClientSocket::Found::NoRow;
}

const std::vector<Situation>& situations() {
  static const std::vector<Situation> table = {
      {"client in this process",
       [](const Server& s, ConnectionEnds& e, std::vector<UniqueFd>& k, std::unique_ptr<Child>&) {
         return open_client_here(s, e, k);
       },
       LookupStatus::Resolved, ClientSocket::Found::Row, true, "self", "self", false},
      {"client in a child of another user",
       [](const Server& s, ConnectionEnds& e, std::vector<UniqueFd>& k, std::unique_ptr<Child>& c) {
         c = std::make_unique<Child>(
             [&s] { return become(OTHER_USER) && s.connect().release() >= 0; });
         if (!c->ok()) return false;
         k.push_back(s.accept(e));
         return true;
       },
       LookupStatus::Resolved, ClientSocket::Found::Row, true, "65534", "65534", true},
      // The socket names the uid it was made under, the process the uid it acts as now: a lookup
      // that passed over processes of other uids than the socket's would miss this holder.
      {"client that changed its user after it connected",
       [](const Server& s, ConnectionEnds& e, std::vector<UniqueFd>& k, std::unique_ptr<Child>& c) {
         c = std::make_unique<Child>(
             [&s] { return s.connect().release() >= 0 && become(OTHER_USER); });
         if (!c->ok()) return false;
         k.push_back(s.accept(e));
         return true;
       },
       LookupStatus::Resolved, ClientSocket::Found::Row, true, "self", "65534", true},
      {"socket shared by a child forked after the connect",
       [](const Server& s, ConnectionEnds& e, std::vector<UniqueFd>& k, std::unique_ptr<Child>& c) {
         if (!open_client_here(s, e, k)) return false;
         c = std::make_unique<Child>([] { return true; });
         return c->ok();
       },
       LookupStatus::Ambiguous, ClientSocket::Found::Row, true, "self", "", false},
      {"client closed, the service's end open",
       [](const Server& s, ConnectionEnds& e, std::vector<UniqueFd>& k, std::unique_ptr<Child>&) {
         return client_closed(s, e, k);
       },
       LookupStatus::CallerExited, ClientSocket::Found::Row, false, "self", "", false},
      {"client closed first, both ends closed",
       [](const Server& s, ConnectionEnds& e, std::vector<UniqueFd>& k, std::unique_ptr<Child>&) {
         return client_in_time_wait(s, e, k);
       },
       LookupStatus::CallerExited, ClientSocket::Found::Row, false, "", "", false},
      {"service closed first, both ends closed",
       [](const Server& s, ConnectionEnds& e, std::vector<UniqueFd>& k, std::unique_ptr<Child>&) {
         return client_gone(s, e, k);
       },
       LookupStatus::NoSuchConnection, ClientSocket::Found::NoRow, false, "", "", false},
      // The kernel's lookup of a 4-tuple falls back to a listener on its local end: a listener
      // that took the gone client's port is not the client.
      {"gone client's port now listened on",
       [](const Server& s, ConnectionEnds& e, std::vector<UniqueFd>& k, std::unique_ptr<Child>&) {
         // The freed port may be taken again at once by another test's connection: then a new
         // client is made to go.
         for (int attempt = 0; attempt < 5; ++attempt) {
           if (!client_gone(s, e, k)) return false;
           if (UniqueFd listener = listen_on(e.peer.port)) {
             k.push_back(std::move(listener));
             return true;
           }
         }
         return false;
       },
       LookupStatus::NoSuchConnection, ClientSocket::Found::NoRow, false, "", "", false},
  };
  return table;
}

std::string expected_user(const char* user) {
  return std::string(user) == "self" ? uid_text() : std::string(user);
}

TEST(CallerLinux, EachSituationIsFoundAsItIs) {
  ASSERT_EQ(::geteuid(), 0u) << "the lookup's tests run as root (they change users)";
  for (const Situation& situation : situations()) {
    SCOPED_TRACE(situation.name);
    Server server;
    ASSERT_TRUE(server.ok());
    ConnectionEnds ends;
    std::vector<UniqueFd> keep;
    std::unique_ptr<Child> child;
    ASSERT_TRUE(situation.make(server, ends, keep, child));

    const Caller caller = identify_caller(query_for(ends));
    EXPECT_EQ(lookup_status_name(caller.status), lookup_status_name(situation.status))
        << caller.reason;
    EXPECT_EQ(caller.socket_user, expected_user(situation.socket_user));
    EXPECT_EQ(caller.process.has_value(), situation.status == LookupStatus::Resolved);
    EXPECT_EQ(caller.reason.empty(), situation.status == LookupStatus::Resolved);
    if (caller.process) {
      const CallerProcess& process = *caller.process;
      const std::uint64_t pid = situation.holder_is_child ? child->pid() : ::getpid();
      EXPECT_EQ(process.pid, pid);
      EXPECT_EQ(process.image_path, self_exe());
      const std::string user = expected_user(situation.process_user);
      EXPECT_EQ(process.user, user);
      ASSERT_FALSE(process.groups.empty());
      EXPECT_EQ(process.groups.front(),
                situation.holder_is_child ? user : std::to_string(::getegid()));
      EXPECT_TRUE(process.image_sha256.empty());  // not asked for
      EXPECT_EQ(process.details.rfind("uid " + user + ", euid " + user + ", started ", 0), 0u)
          << process.details;
    }
    if (situation.status == LookupStatus::Ambiguous) {
      std::vector<std::uint64_t> both = {static_cast<std::uint64_t>(::getpid()), child->pid()};
      std::sort(both.begin(), both.end());
      EXPECT_EQ(caller.holders, both);
    } else {
      EXPECT_TRUE(caller.holders.empty());
    }

    // Both readers of the kernel's table give the same row.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    const ClientSocket diag = posix::client_socket_by_sock_diag(ends, deadline);
    const ClientSocket text = posix::client_socket_by_proc_net(ends, deadline);
    for (const ClientSocket* row : {&diag, &text}) {
      EXPECT_EQ(static_cast<int>(row->found), static_cast<int>(situation.row)) << row->error;
      EXPECT_EQ(row->inode != 0, situation.inode);
      EXPECT_EQ(row->uid ? std::to_string(*row->uid) : std::string(),
                expected_user(situation.socket_user));
    }
    EXPECT_EQ(diag.inode, text.inode);
    EXPECT_EQ(diag.state, text.state);
  }
}

TEST(CallerLinux, HashesTheImageTheCallerRuns) {
  Server server;
  ASSERT_TRUE(server.ok());
  ConnectionEnds ends;
  std::vector<UniqueFd> keep;
  ASSERT_TRUE(open_client_here(server, ends, keep));
  const Caller caller = identify_caller(query_for(ends, /*hash=*/true));
  ASSERT_EQ(caller.status, LookupStatus::Resolved) << caller.reason;
  std::ifstream image("/proc/self/exe", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(image)),
                          std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(caller.process->image_sha256, reference_sha256_hex(bytes));
}

TEST(CallerLinux, APassedDeadlineIsUnavailable) {
  Server server;
  ASSERT_TRUE(server.ok());
  ConnectionEnds ends;
  std::vector<UniqueFd> keep;
  ASSERT_TRUE(open_client_here(server, ends, keep));
  const Caller caller = identify_caller({ends, Clock::now() - std::chrono::milliseconds(1), false});
  EXPECT_EQ(caller.status, LookupStatus::Unavailable);
  EXPECT_EQ(caller.reason, "lookup time bound passed");
  EXPECT_FALSE(caller.process);
}

// Without the rights to read other users' descriptors, only the socket's user is known.
TEST(CallerLinux, ALookupThatMayNotReadTheHolderIsDenied) {
  Server server;
  ASSERT_TRUE(server.ok());
  Child client([&server] { return become(OTHER_USER) && server.connect().release() >= 0; });
  ASSERT_TRUE(client.ok());
  ConnectionEnds ends;
  UniqueFd accepted = server.accept(ends);
  EXPECT_EQ(lookup_in_child(ends, [] { return become(LOOKUP_USER); }), "denied|65534|0");
  // The same lookup with the rights finds it.
  EXPECT_EQ(lookup_in_child(ends, [] { return true; }),
            "resolved|65534|" + std::to_string(client.pid()));
}

// Without those rights, a holder it can read does not settle it: a second holder may be among the
// processes it may not read.
TEST(CallerLinux, AHolderFoundBesideUnreadableProcessesIsDeniedWithoutTheRights) {
  Server server;
  ASSERT_TRUE(server.ok());
  // The lookup's own user, and readable to it (changing users made it undumpable: root's).
  Child client([&server] {
    return become(LOOKUP_USER) && ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0 &&
           server.connect().release() >= 0;
  });
  ASSERT_TRUE(client.ok());
  ConnectionEnds ends;
  UniqueFd accepted = server.accept(ends);
  EXPECT_EQ(lookup_in_child(ends, [] { return become(LOOKUP_USER); }), "denied|65533|0");
}

// The text table as the kernel prints it (addresses as their network-order word in hex, ports in
// host order), read from a file: rows past the first read, cut by its end, and rows the fallback
// must not take.
std::string table_row(int slot, const char* local, const char* remote, const char* state,
                      unsigned uid, unsigned long inode) {
  char line[200];
  std::snprintf(line, sizeof line,
                "%4d: %s %s %s 00000000:00000000 00:00000000 00000000 %5u        0 %lu 1 "
                "0000000000000000 20 4 30 10 -1\n",
                slot, local, remote, state, uid, inode);
  return line;
}

TEST(CallerLinux, TheTextTableIsReadRowByRow) {
  const std::uint16_t one = 1;
  ASSERT_EQ(*reinterpret_cast<const unsigned char*>(&one), 1)
      << "the rows below are a little-endian kernel's";
  // 127.0.0.1:41394 -> 127.0.0.1:8080, as the client end prints it.
  ConnectionEnds ends;
  ends.peer = {{127, 0, 0, 1}, 0xA1B2};
  ends.local = {{127, 0, 0, 1}, 8080};
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  // Enough rows before it that the one asked for comes several reads of the table later.
  std::string others;
  for (int i = 0; i < 1000; ++i) {
    others += table_row(i, "0100007F:1F90", "0100007F:A1B2", "01", 0, 999);  // the service's end
  }
  others += table_row(1000, "0200007F:A1B2", "0100007F:1F90", "01", 7, 998);  // 127.0.0.2
  others += table_row(1001, "0100007F:A1B2", "0100007F:1F91", "01", 7, 997);  // another port
  others += table_row(1002, "0100007F:A1B2", "00000000:0000", "0A", 7, 996);  // a listener
  struct Case {
    const char* name;
    std::string table;
    ClientSocket::Found found;
    std::uint64_t inode;
    const char* uid;
  };
  const Case cases[] = {
      {"established, after many rows",
       heading + others + table_row(1003, "0100007F:A1B2", "0100007F:1F90", "01", 1000, 123456),
       ClientSocket::Found::Row, 123456, "1000"},
      {"closed by its process",
       heading + table_row(0, "0100007F:A1B2", "0100007F:1F90", "05", 1000, 0),
       ClientSocket::Found::Row, 0, "1000"},
      {"time-wait", heading + table_row(0, "0100007F:A1B2", "0100007F:1F90", "06", 0, 0),
       ClientSocket::Found::Row, 0, ""},
      {"not listed", heading + others, ClientSocket::Found::NoRow, 0, ""},
      {"a row that cannot be read", heading + "   0: 0100007F:A1B2 0100007F:1F90 01\n",
       ClientSocket::Found::Failed, 0, ""},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("tcp");
    ASSERT_TRUE(write_file(path, c.table));
    const ClientSocket row = posix::client_socket_by_proc_net(
        ends, Clock::now() + std::chrono::seconds(20), path.c_str());
    EXPECT_EQ(static_cast<int>(row.found), static_cast<int>(c.found)) << row.error;
    EXPECT_EQ(row.inode, c.inode);
    EXPECT_EQ(row.uid ? std::to_string(*row.uid) : std::string(), c.uid);
  }
}

// A seccomp filter as a unit's RestrictAddressFamilies= without AF_NETLINK installs it.
bool refuse_netlink_sockets() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0 &&
         ::socket(AF_NETLINK, SOCK_DGRAM, 0) < 0 && errno == EAFNOSUPPORT;
}

TEST(CallerLinux, WithoutNetlinkTheTextTableNamesTheSocket) {
  Server server;
  ASSERT_TRUE(server.ok());
  Child client([&server] { return become(OTHER_USER) && server.connect().release() >= 0; });
  ASSERT_TRUE(client.ok());
  ConnectionEnds ends;
  UniqueFd accepted = server.accept(ends);
  EXPECT_EQ(lookup_in_child(ends, refuse_netlink_sockets),
            "resolved|65534|" + std::to_string(client.pid()));
}

// A clock for the lookup that reads the real one until a set call, and from then on reads past
// every deadline; it counts the calls.
std::atomic<int> clock_calls{0};
std::atomic<int> clock_passes_at{0};  // 0: never
Clock::time_point counted_clock() noexcept {
  const int call = ++clock_calls;
  if (clock_passes_at.load() != 0 && call >= clock_passes_at.load())
    return Clock::time_point::max();
  return Clock::now();
}

int clock_calls_of_lookup(const ConnectionEnds& ends) {
  clock_calls = 0;
  clock_passes_at = 0;
  posix::LookupSeams seams;
  seams.now = counted_clock;
  const Caller caller = posix::identify_caller(query_for(ends), seams);
  EXPECT_EQ(caller.status, LookupStatus::Resolved) << caller.reason;
  return clock_calls.load();
}

// Wherever the time bound passes, in the scan or after it, the answer is Unavailable: a scan cut
// short has not seen every holder.
TEST(CallerLinux, ALookupCutShortByItsDeadlineIsUnavailable) {
  Server server;
  ASSERT_TRUE(server.ok());
  ConnectionEnds ends;
  std::vector<UniqueFd> keep;
  ASSERT_TRUE(open_client_here(server, ends, keep));
  const int calls = clock_calls_of_lookup(ends);
  ASSERT_GT(calls, 3);
  // Processes come and go between lookups: only the first calls, and one well within the scan.
  for (int passes_at : {1, 2, 3, calls / 2}) {
    SCOPED_TRACE(passes_at);
    clock_calls = 0;
    clock_passes_at = passes_at;
    posix::LookupSeams seams;
    seams.now = counted_clock;
    const Caller caller = posix::identify_caller(query_for(ends), seams);
    EXPECT_EQ(caller.status, LookupStatus::Unavailable);
    EXPECT_EQ(caller.reason, "lookup time bound passed");
    EXPECT_FALSE(caller.process);
  }
  // Passing once the scan is done: the holder is not described past the bound either.
  clock_calls = 0;
  clock_passes_at = 0;
  posix::LookupSeams seams;
  seams.now = counted_clock;
  seams.after_scan = [](void*, std::uint64_t) noexcept { clock_passes_at = clock_calls + 1; };
  const Caller caller = posix::identify_caller(query_for(ends), seams);
  EXPECT_EQ(caller.status, LookupStatus::Unavailable);
  clock_passes_at = 0;
}

int process_count() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++count;
  }
  return count;
}

// The scan looks at the clock before each process, and within a process with many descriptors:
// the time bound holds however many there are.
TEST(CallerLinux, TheClockIsReadBetweenProcessesAndWithinOneWithManyDescriptors) {
  Server server;
  ASSERT_TRUE(server.ok());
  ConnectionEnds ends;
  std::vector<UniqueFd> keep;
  ASSERT_TRUE(open_client_here(server, ends, keep));
  const int processes = process_count();
  const int before = clock_calls_of_lookup(ends);
  // Other processes may come and go meanwhile.
  EXPECT_GE(before, processes / 2);
  constexpr int DESCRIPTORS = 16384;
  Child many([&keep] {
    for (UniqueFd& fd : keep) fd.reset();  // the client stays this process's alone
    rlimit limit{DESCRIPTORS + 64, DESCRIPTORS + 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    for (int i = 0; i < DESCRIPTORS; ++i) {
      if (::open("/dev/null", O_RDONLY) < 0) return false;
    }
    return true;
  });
  ASSERT_TRUE(many.ok());
  const int after = clock_calls_of_lookup(ends);
  // One look per 256 descriptors would be 64; other processes may come and go meanwhile.
  EXPECT_GE(after - before, DESCRIPTORS / 256 / 2);
}

// What the holder does between the scan and its description.
struct AfterScan {
  Child* holder;
  int command;  // the holder's command pipe; -1: end the holder instead
  int done;
};

void act_after_scan(void* context, std::uint64_t) noexcept {
  auto* step = static_cast<AfterScan*>(context);
  if (step->command < 0) {
    step->holder->end();
    return;
  }
  char byte = 'c';
  (void)!::write(step->command, &byte, 1);
  (void)!::read(step->done, &byte, 1);
}

// A holder that ends, or lets the socket go, after the scan found it is not described as the
// caller: what is described is read through its own /proc directory, and checked to hold the
// socket afterwards (through any of its descriptors: one may have been moved).
TEST(CallerLinux, AHolderThatLetsGoAfterTheScanIsNotTheCaller) {
  enum class Step { End, Replace, MoveThenReplace };
  const struct {
    const char* name;
    Step step;
    const char* status;
  } cases[] = {
      {"the holder ends", Step::End, "caller exited"},
      {"the holder puts a file in its socket's place", Step::Replace, "caller exited"},
      {"the holder moves its socket to another descriptor", Step::MoveThenReplace, "resolved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    ASSERT_TRUE(server.ok());
    int command[2];
    int done[2];
    ASSERT_EQ(::pipe(command), 0);
    ASSERT_EQ(::pipe(done), 0);
    static int client_fd = -1;
    const bool move = c.step == Step::MoveThenReplace;
    Child holder(
        [&server] {
          client_fd = server.connect().release();
          return client_fd >= 0;
        },
        [&] {
          char byte;
          if (::read(command[0], &byte, 1) != 1) return;
          if (move) (void)!::dup(client_fd);
          const int other = ::open("/dev/null", O_RDONLY);
          ::dup2(other, client_fd);  // the same descriptor number, now another file
          (void)!::write(done[1], &byte, 1);
        });
    ASSERT_TRUE(holder.ok());
    ConnectionEnds ends;
    UniqueFd accepted = server.accept(ends);
    AfterScan step{&holder, c.step == Step::End ? -1 : command[1], done[0]};
    posix::LookupSeams seams;
    seams.after_scan = act_after_scan;
    seams.context = &step;
    const Caller caller = posix::identify_caller(query_for(ends), seams);
    EXPECT_EQ(lookup_status_name(caller.status), c.status) << caller.reason;
    EXPECT_EQ(caller.process.has_value(), std::string_view(c.status) == "resolved");
    if (caller.process) {
      EXPECT_EQ(caller.process->pid, holder.pid());
    }
    for (int fd : {command[0], command[1], done[0], done[1]}) ::close(fd);
  }
}

// What the shared scans did, and a gate that holds a scan (the first, or every one) until the test
// lets it go on: a stall bound only, so that a lookup that waits for it fails instead of hanging.
class ScanWatch {
 public:
  enum class Hold { None, FirstBegins, FirstPassed };
  explicit ScanWatch(Hold hold) : hold_(hold) {}

  // The second scan begins only at until.
  void hold_second_until(Clock::time_point until) { second_begins_ = until; }

  posix::ScanHooks hooks() {
    posix::ScanHooks hooks;
    hooks.context = this;
    hooks.scan_begins = [](void* context, std::size_t sockets) noexcept {
      static_cast<ScanWatch*>(context)->at(Hold::FirstBegins, sockets);
    };
    hooks.scan_passed = [](void* context) noexcept {
      static_cast<ScanWatch*>(context)->at(Hold::FirstPassed, 0);
    };
    hooks.joined = [](void* context, std::uint64_t) noexcept {
      auto* watch = static_cast<ScanWatch*>(context);
      std::lock_guard lock(watch->mutex_);
      ++watch->joined_;
      watch->changed_.notify_all();
    };
    return hooks;
  }

  // Waits until a scan is held and joined lookups have joined the next batch.
  bool wait_held(int joined) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return held_ && joined_ >= joined; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool released() {
    std::lock_guard lock(mutex_);
    return released_;
  }
  int scans() {
    std::lock_guard lock(mutex_);
    return scans_;
  }
  std::vector<std::size_t> batch_sizes() {
    std::lock_guard lock(mutex_);
    return sizes_;
  }

 private:
  void at(Hold point, std::size_t sockets) {
    std::unique_lock lock(mutex_);
    if (point == Hold::FirstBegins) {
      ++scans_;
      sizes_.push_back(sockets);
      if (scans_ == 2) {
        lock.unlock();
        std::this_thread::sleep_until(second_begins_);
        return;
      }
    }
    if (hold_ != point || scans_ != 1) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return released_; });
    released_ = true;  // past the stall bound: the scan goes on regardless
  }

  const Hold hold_;
  Clock::time_point second_begins_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  int joined_ = 0;
  int scans_ = 0;
  std::vector<std::size_t> sizes_;
};

Caller shared_lookup(posix::HolderScans& scans, const ConnectionEnds& ends,
                     Clock::time_point deadline) {
  posix::LookupSeams seams;
  seams.scans = &scans;
  return posix::identify_caller({ends, deadline, false}, seams);
}

// Lookups at the same time share scans: the first runs alone, and every lookup that arrives
// meanwhile is served by one scan after it, whoever holds its client.
TEST(CallerLinux, ConcurrentLookupsShareScans) {
  constexpr int IN_CHILDREN = 8;
  constexpr int HERE = 24;
  Server server;
  ASSERT_TRUE(server.ok());
  // Children first: a child forked later would hold this process's clients too.
  std::vector<std::unique_ptr<Child>> children;
  std::vector<ConnectionEnds> ends(IN_CHILDREN + HERE);
  std::vector<std::uint64_t> holder(ends.size());
  std::vector<UniqueFd> keep;
  for (int i = 0; i < IN_CHILDREN; ++i) {
    children.push_back(std::make_unique<Child>(
        [&server] { return become(OTHER_USER) && server.connect().release() >= 0; }));
    ASSERT_TRUE(children.back()->ok());
    keep.push_back(server.accept(ends[i]));
    holder[i] = children.back()->pid();
  }
  for (std::size_t i = IN_CHILDREN; i < ends.size(); ++i) {
    ASSERT_TRUE(open_client_here(server, ends[i], keep));
    holder[i] = static_cast<std::uint64_t>(::getpid());
  }

  // The first lookup's scan is held until every other lookup has joined the batch after it.
  ScanWatch watch(ScanWatch::Hold::FirstBegins);
  posix::HolderScans scans(watch.hooks());
  std::vector<Caller> callers(ends.size());
  std::vector<std::thread> threads;
  threads.emplace_back(
      [&] { callers[0] = shared_lookup(scans, ends[0], Clock::now() + std::chrono::seconds(20)); });
  ASSERT_TRUE(watch.wait_held(0));
  for (std::size_t i = 1; i < ends.size(); ++i) {
    threads.emplace_back([&, i] {
      callers[i] = shared_lookup(scans, ends[i], Clock::now() + std::chrono::seconds(20));
    });
  }
  const bool all_joined = watch.wait_held(static_cast<int>(ends.size()) - 1);
  watch.release();
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(all_joined);
  for (std::size_t i = 0; i < ends.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(callers[i].status, LookupStatus::Resolved) << callers[i].reason;
    EXPECT_EQ(callers[i].process->pid, holder[i]);
  }
  EXPECT_EQ(watch.scans(), 2);
  EXPECT_EQ(watch.batch_sizes(), (std::vector<std::size_t>{1, ends.size() - 1}));
}

// A lookup that arrives while a scan runs is served by the next scan: the running one may have
// passed its client's process already.
TEST(CallerLinux, ALookupThatArrivesMidScanIsServedByTheNextScan) {
  Server server;
  ASSERT_TRUE(server.ok());
  ConnectionEnds first;
  std::vector<UniqueFd> keep;
  ASSERT_TRUE(open_client_here(server, first, keep));
  ScanWatch watch(ScanWatch::Hold::FirstPassed);
  posix::HolderScans scans(watch.hooks());
  Caller first_caller;
  std::thread first_lookup(
      [&] { first_caller = shared_lookup(scans, first, Clock::now() + std::chrono::seconds(20)); });
  const bool held = watch.wait_held(0);
  // Connected once the running scan has read every process, this one included.
  ConnectionEnds late;
  const bool connected = open_client_here(server, late, keep);
  Caller late_caller;
  std::thread late_lookup(
      [&] { late_caller = shared_lookup(scans, late, Clock::now() + std::chrono::seconds(20)); });
  const bool joined = watch.wait_held(1);
  watch.release();
  first_lookup.join();
  late_lookup.join();
  ASSERT_TRUE(held && connected && joined);
  for (const Caller* caller : {&first_caller, &late_caller}) {
    ASSERT_EQ(lookup_status_name(caller->status), lookup_status_name(LookupStatus::Resolved))
        << caller->reason;
    EXPECT_EQ(caller->process->pid, static_cast<std::uint64_t>(::getpid()));
  }
  EXPECT_EQ(watch.scans(), 2);
}

// A waiter's deadline holds whatever the scan it waits for does, and a batch whose waiters have
// all gone leaves no one waiting for a scan nobody runs.
TEST(CallerLinux, AWaiterWhoseDeadlinePassesDuringAnotherScanIsUnavailable) {
  Server server;
  ASSERT_TRUE(server.ok());
  ConnectionEnds first;
  ConnectionEnds second;
  std::vector<UniqueFd> keep;
  ASSERT_TRUE(open_client_here(server, first, keep));
  ASSERT_TRUE(open_client_here(server, second, keep));
  ScanWatch watch(ScanWatch::Hold::FirstBegins);
  posix::HolderScans scans(watch.hooks());
  Caller first_caller;
  std::thread first_lookup(
      [&] { first_caller = shared_lookup(scans, first, Clock::now() + std::chrono::seconds(20)); });
  const bool held = watch.wait_held(0);
  const Caller waiter = shared_lookup(scans, second, Clock::now() + std::chrono::milliseconds(100));
  const bool returned_while_held = !watch.released();
  watch.release();
  first_lookup.join();
  ASSERT_TRUE(held);
  EXPECT_TRUE(returned_while_held) << "the waiter waited for the scan past its deadline";
  EXPECT_EQ(lookup_status_name(waiter.status), lookup_status_name(LookupStatus::Unavailable));
  EXPECT_EQ(waiter.reason, "lookup time bound passed");
  EXPECT_EQ(first_caller.status, LookupStatus::Resolved) << first_caller.reason;
  // The next lookup leads a scan of its own.
  const Caller next = shared_lookup(scans, second, Clock::now() + std::chrono::seconds(20));
  EXPECT_EQ(next.status, LookupStatus::Resolved) << next.reason;
  EXPECT_EQ(watch.scans(), 2);
}

// The first waiter of a batch leads its scan, and goes on past its own deadline for the others:
// no one else would run it.
TEST(CallerLinux, AScanOutlivesItsLeadersDeadlineForTheOthers) {
  Server server;
  ASSERT_TRUE(server.ok());
  ConnectionEnds first;
  ConnectionEnds leader;
  ConnectionEnds other;
  std::vector<UniqueFd> keep;
  for (ConnectionEnds* ends : {&first, &leader, &other}) {
    ASSERT_TRUE(open_client_here(server, *ends, keep));
  }
  ScanWatch watch(ScanWatch::Hold::FirstBegins);
  const auto leader_deadline = Clock::now() + std::chrono::seconds(1);
  // The leader's scan begins only once its deadline has passed.
  watch.hold_second_until(leader_deadline + std::chrono::milliseconds(100));
  posix::HolderScans scans(watch.hooks());
  Caller first_caller;
  Caller leader_caller;
  Caller other_caller;
  std::thread first_lookup(
      [&] { first_caller = shared_lookup(scans, first, Clock::now() + std::chrono::seconds(20)); });
  const bool held = watch.wait_held(0);
  std::thread leader_lookup([&] { leader_caller = shared_lookup(scans, leader, leader_deadline); });
  const bool leader_joined = watch.wait_held(1);
  std::thread other_lookup(
      [&] { other_caller = shared_lookup(scans, other, Clock::now() + std::chrono::seconds(20)); });
  const bool other_joined = watch.wait_held(2);
  watch.release();
  for (std::thread* thread : {&first_lookup, &leader_lookup, &other_lookup}) thread->join();
  ASSERT_TRUE(held && leader_joined && other_joined);
  EXPECT_EQ(first_caller.status, LookupStatus::Resolved) << first_caller.reason;
  EXPECT_EQ(lookup_status_name(leader_caller.status),
            lookup_status_name(LookupStatus::Unavailable));
  EXPECT_EQ(leader_caller.reason, "lookup time bound passed");
  EXPECT_EQ(lookup_status_name(other_caller.status), lookup_status_name(LookupStatus::Resolved))
      << other_caller.reason;
  EXPECT_EQ(watch.batch_sizes(), (std::vector<std::size_t>{1, 2}));
}

int own_nice() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

// A start waits for its lookup: a scan lowered below the programs on its processor would make
// every start wait as long as they run. Only scans that follow each other closely (a flood of
// starts) give way, and the thread gets its own priority back after.
TEST(CallerLinux, AScanRunsLowerOnlyWhenScansFollowEachOtherClosely) {
  const int own = own_nice();
  if (own >= 10) GTEST_SKIP() << "this thread already runs at nice " << own;
  Server server;
  ASSERT_TRUE(server.ok());
  ConnectionEnds ends;
  std::vector<UniqueFd> keep;
  ASSERT_TRUE(open_client_here(server, ends, keep));
  std::vector<int> during;
  posix::ScanHooks hooks;
  hooks.context = &during;
  hooks.scan_passed = [](void* context) noexcept {
    static_cast<std::vector<int>*>(context)->push_back(own_nice());
  };
  posix::HolderScans scans(hooks);
  auto lookup = [&] {
    const auto began = Clock::now();
    const Caller caller = shared_lookup(scans, ends, began + std::chrono::seconds(20));
    EXPECT_EQ(caller.status, LookupStatus::Resolved) << caller.reason;
    EXPECT_EQ(own_nice(), own) << "restored after the scan";
    return Clock::now() - began;
  };
  lookup();
  const auto second = lookup();  // at once: scans back to back
  std::this_thread::sleep_for(2 * second + std::chrono::milliseconds(10));
  lookup();
  EXPECT_EQ(during, (std::vector<int>{own, 10, own}));
}

}  // namespace
}  // namespace tallowen::platform::test

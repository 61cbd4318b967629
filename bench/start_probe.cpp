// Times starts (or stops) of a child through the service against their floor, in one run, paced:
// over one kept-alive HTTP/1.1 connection it times GET /ping and POST /start (or POST /stop of a
// running child), and in this process the floor's own terms: the file's SHA-256 in 4096-byte reads
// then posix_spawn with its standard error on a fresh pipe (or, for a stop, SIGKILL and waitpid of
// a child it spawned), and the lookup of the caller on the other end of this very connection, as
// the service makes it for every start and stop. The terms alternate round by round, GAP_MS apart,
// so each sees the machine as the others do. The first request on the connection and the floor's
// first digest, spawn and lookup are made before the rounds, untimed.
// Usage: start_probe PORT start|stop FILE ARG ROUNDS GAP_MS
// Prints one line a round: "ping_us service_us lookup_us digest_us spawn_us" (start) or
// "ping_us service_us lookup_us kill_wait_us" (stop). A failed request ends it with status 1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/caller.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "start_probe: %s\n", why.c_str());
  std::exit(1);
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One request on the connection; the reply's status and body.
std::pair<int, std::string> exchange(int sock, const std::string& request) {
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(sock, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) die("send failed");
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  std::array<char, 4096> buffer;
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    ssize_t n = ::recv(sock, buffer.data(), buffer.size(), 0);
    if (n <= 0) die("the connection ended");
    in.append(buffer.data(), static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = in.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::string head = in.substr(0, head_end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t at = head.find("content-length:");
      if (at == std::string::npos) die("no content-length");
      length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    }
    if (in.size() >= head_end + 4 + length) break;
  }
  return {std::atoi(in.c_str() + 9), in.substr(head_end + 4, length)};
}

std::string json_text(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p; ++p) {
    if (*p == '"' || *p == '\\') out += '\\';
    out += *p;
  }
  return out + "\"";
}

std::string post(const char* target, const std::string& body) {
  return std::string("POST ") + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool sha256_in_4096_reads(const char* path) {
  Fd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  static std::array<unsigned char, 4096> buffer;
  for (;;) {
    ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  return EVP_DigestFinal_ex(ctx.get(), digest, &size) == 1;
}

// posix_spawn with standard error on a fresh pipe: the child's pid and the pipe's read end.
std::pair<pid_t, int> spawn_with_pipe(const char* path, const char* arg) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) die("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
  char* child_argv[] = {const_cast<char*>(path), const_cast<char*>(arg), nullptr};
  pid_t pid = -1;
  int error = ::posix_spawn(&pid, path, &actions, nullptr, child_argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (error != 0) die("posix_spawn failed");
  return {pid, ends[0]};
}

// The caller on the client end of sock, looked up as the service looks up its callers; the probe
// holds that end, so anything but its own description is a failure.
double timed_lookup(int sock, int port) {
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&mine), &length) != 0) die("getsockname");
  tallowen::CallerQuery query;
  query.ends.peer.address = {127, 0, 0, 1};
  query.ends.peer.port = ntohs(mine.sin_port);
  query.ends.local.address = {127, 0, 0, 1};
  query.ends.local.port = static_cast<std::uint16_t>(port);
  const auto t0 = Clock::now();
  query.deadline = t0 + std::chrono::seconds(5);
  const tallowen::Caller caller = tallowen::platform::identify_caller(query);
  const double us = micros(Clock::now() - t0);
  if (caller.status != tallowen::LookupStatus::Resolved || !caller.process ||
      caller.process->pid != static_cast<std::uint64_t>(::getpid())) {
    die("the lookup did not name this probe: " +
        std::string(tallowen::lookup_status_name(caller.status)) + " " + caller.reason);
  }
  return us;
}

void drain_and_reap(pid_t pid, int read_end) {
  char sink[8192];
  while (::read(read_end, sink, sizeof sink) > 0) {
  }
  ::close(read_end);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: start_probe PORT start|stop FILE ARG ROUNDS GAP_MS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string mode = argv[2];
  const char* file = argv[3];
  const char* arg = argv[4];
  const int rounds = std::atoi(argv[5]);
  const auto gap = std::chrono::milliseconds(std::atoi(argv[6]));
  if (rounds < 1 || (mode != "start" && mode != "stop")) return 2;

  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    die("cannot connect");
  int one = 1;
  ::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string start =
      post("/start", "{\"path\": " + json_text(file) + ", \"arg\": " + json_text(arg) + "}");
  const std::string stop = post("/stop", "");

  // Untimed: the connection's first request, and the floor's own first digest and spawn, which
  // load OpenSSL's provider and the program's pages; the floor is the work, not their set-up.
  if (exchange(sock.fd, ping).first != 200) die("ping failed");
  if (!sha256_in_4096_reads(file)) die("cannot digest the file");
  timed_lookup(sock.fd, port);
  if (mode == "start") {
    auto [pid, read_end] = spawn_with_pipe(file, "");
    drain_and_reap(pid, read_end);
  }

  for (int round = 0; round < rounds; ++round) {
    std::this_thread::sleep_for(gap);
    auto t0 = Clock::now();
    if (exchange(sock.fd, ping).first != 200) die("ping failed");
    const double ping_us = micros(Clock::now() - t0);
    std::this_thread::sleep_for(gap);
    const double lookup_us = timed_lookup(sock.fd, port);
    std::this_thread::sleep_for(gap);
    if (mode == "start") {
      t0 = Clock::now();
      auto [status, body] = exchange(sock.fd, start);
      const double start_us = micros(Clock::now() - t0);
      if (status != 200 || !body.empty()) die("start failed: " + body);
      std::this_thread::sleep_for(gap);
      t0 = Clock::now();
      if (!sha256_in_4096_reads(file)) die("cannot digest the file");
      auto t1 = Clock::now();
      auto [pid, read_end] = spawn_with_pipe(file, "");
      auto t2 = Clock::now();
      drain_and_reap(pid, read_end);
      std::printf("%.1f %.1f %.1f %.1f %.1f\n", ping_us, start_us, lookup_us, micros(t1 - t0),
                  micros(t2 - t1));
    } else {
      // A running child to stop: the argument keeps it alive ("sleep:60000" for the demo child).
      auto [status, body] = exchange(sock.fd, start);
      if (status != 200 || !body.empty()) die("start failed: " + body);
      std::this_thread::sleep_for(gap);
      t0 = Clock::now();
      if (exchange(sock.fd, stop).first != 200) die("stop failed");
      const double stop_us = micros(Clock::now() - t0);
      auto [pid, read_end] = spawn_with_pipe(file, arg);
      std::this_thread::sleep_for(gap);
      t0 = Clock::now();
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      const double kill_us = micros(Clock::now() - t0);
      ::close(read_end);
      std::printf("%.1f %.1f %.1f %.1f\n", ping_us, stop_us, lookup_us, kill_us);
    }
    std::fflush(stdout);
  }
  return 0;
}

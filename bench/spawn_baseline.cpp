// Baseline for a start of the demo child: what a start cannot avoid doing, with nothing else.
// Each round digests the file (SHA-256, OpenSSL, 4096-byte reads through one buffer: the digest the
// service must compute, whose read size is fixed) and then launches it with
// posix_spawn, its standard error on a fresh pipe; the round's time ends when posix_spawn
// returns. Draining the pipe and reaping the child happen outside the timed part. Rounds are 20 ms
// apart, as the bench paces the service's starts.
// Usage: spawn_baseline FILE ARG ROUNDS   Prints: digest_us spawn_us total_us (medians of rounds).
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Empty text when the file cannot be read.
std::string sha256_hex(const char* path) {
  Fd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  static std::array<unsigned char, 4096> buffer;
  for (;;) {
    ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) return {};
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: spawn_baseline FILE ARG ROUNDS\n");
    return 2;
  }
  const int rounds = std::atoi(argv[3]);
  if (rounds < 1) return 2;
  std::vector<double> digest, spawn, total;
  for (int round = 0; round < rounds; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto t0 = Clock::now();
    if (sha256_hex(argv[1]).size() != 64) {
      std::fprintf(stderr, "cannot digest %s\n", argv[1]);
      return 1;
    }
    auto t1 = Clock::now();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return 1;
    Fd read_end(ends[0]);
    pid_t pid = -1;
    {
      Fd write_end(ends[1]);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, write_end.fd, 2);
      char* child_argv[] = {argv[1], argv[2], nullptr};
      int error = ::posix_spawn(&pid, argv[1], &actions, nullptr, child_argv, environ);
      posix_spawn_file_actions_destroy(&actions);
      if (error != 0) {
        std::fprintf(stderr, "posix_spawn failed: %d\n", error);
        return 1;
      }
    }
    auto t2 = Clock::now();
    digest.push_back(micros(t1 - t0));
    spawn.push_back(micros(t2 - t1));
    total.push_back(micros(t2 - t0));
    char sink[8192];
    while (::read(read_end.fd, sink, sizeof sink) > 0) {
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  };
  std::printf("%.1f %.1f %.1f\n", median(digest), median(spawn), median(total));
  return 0;
}

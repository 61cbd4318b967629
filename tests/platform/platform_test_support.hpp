// Helpers of the platform tests, which build and run on every platform: scratch files, the demo
// child, an independent SHA-256, and reading a child's standard error with a guard against a pipe
// that never ends. Most OS-specific lines live here.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "core/platform.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/process_windows.hpp"
#else
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tallowen::platform::test {

inline std::filesystem::path fs_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8_of(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

inline std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Bytes of every value, the same for the same seed.
inline std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(engine() & 0xff);
  return bytes;
}

// The file name of an executable: Windows wants the extension.
inline std::string executable_name(std::string_view stem) {
#ifdef _WIN32
  return std::string(stem) + ".exe";
#else
  return std::string(stem);
#endif
}

// A fresh directory under the temporary directory, removed with its contents at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device seed;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = base / ("tallowen-platform-test-" + std::to_string(seed()) + std::to_string(seed()));
      if (std::filesystem::create_directory(path_)) return;
    }
    ADD_FAILURE() << "cannot create a scratch directory under " << base;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string path() const { return utf8_of(path_); }
  std::string file(std::string_view name) const { return utf8_of(path_ / fs_path(name)); }
#ifdef _WIN32
  std::wstring wide_path() const { return path_.wstring(); }
  std::wstring file(std::wstring_view name) const { return (path_ / name).wstring(); }
#endif

 private:
  std::filesystem::path path_;
};

inline bool write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(fs_path(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

// The demo child's path. Under wine the build's host path, rooted without a drive, is put on Z:,
// the host's root.
inline std::string demo_child_path() {
  std::string path = TALLOWEN_DEMO_CHILD;
#ifdef _WIN32
  if (!path.empty() && path.front() == '/') path = "Z:" + path;
#endif
  return path;
}

// SHA-256 straight from FIPS 180-4, independent of the system's, for checking it.
inline std::string reference_sha256_hex(std::string_view data) {
  static constexpr std::array<std::uint32_t, 64> k = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string message(data);
  const std::uint64_t bits = std::uint64_t{data.size()} * 8;
  message += '\x80';
  while (message.size() % 64 != 56) message += '\0';
  for (int shift = 56; shift >= 0; shift -= 8) message += static_cast<char>(bits >> shift);

  auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (std::size_t block = 0; block < message.size(); block += 64) {
    std::array<std::uint32_t, 64> w{};
    for (std::size_t t = 0; t < 16; ++t) {
      for (std::size_t b = 0; b < 4; ++b) {
        w[t] = (w[t] << 8) | static_cast<unsigned char>(message[block + 4 * t + b]);
      }
    }
    for (std::size_t t = 16; t < 64; ++t) {
      std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    auto [a, b, c, d, e, f, g, hh] = h;
    for (std::size_t t = 0; t < 64; ++t) {
      std::uint32_t t1 =
          hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[t] + w[t];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    const std::array<std::uint32_t, 8> add = {a, b, c, d, e, f, g, hh};
    for (std::size_t i = 0; i < 8; ++i) h[i] += add[i];
  }
  std::string digest;
  for (std::uint32_t word : h) {
    for (int shift = 24; shift >= 0; shift -= 8) digest += static_cast<char>(word >> shift);
  }
  return hex(digest);
}

// Ends the test process with a message when a blocking step does not finish in time: a pipe whose
// write end leaked would otherwise hang the test forever.
class HangGuard {
 public:
  explicit HangGuard(const char* what, std::chrono::seconds limit = std::chrono::seconds(60))
      : watcher_([this, what, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "hang: %s did not finish\n", what);
            std::fflush(stderr);
            std::_Exit(3);
          }
        }) {}
  ~HangGuard() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    watcher_.join();
  }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread watcher_;
};

// What the source yields up to (and including) the first "\n", or to the end of the stream;
// bytes read past the "\n" are appended to rest.
inline std::string read_line(ByteSource& source, std::string& rest) {
  HangGuard guard("reading a line of a child's standard error");
  std::string out;
  std::array<char, 256> buffer;
  for (;;) {
    ReadResult result = source.read(buffer);
    EXPECT_TRUE(result.ok);
    if (!result.ok || result.bytes == 0) return out;
    out.append(buffer.data(), result.bytes);
    if (std::size_t newline = out.find('\n'); newline != std::string::npos) {
      rest.append(out, newline + 1);
      out.resize(newline + 1);
      return out;
    }
  }
}

// Everything the source yields up to the end of the stream.
inline std::string read_all(ByteSource& source) {
  HangGuard guard("reading a child's standard error to its end");
  std::string out;
  std::array<char, 8192> buffer;
  for (;;) {
    ReadResult result = source.read(buffer);
    EXPECT_TRUE(result.ok);
    if (!result.ok || result.bytes == 0) return out;
    out.append(buffer.data(), result.bytes);
  }
}

// Pins the file at path and launches it under program_name with arg; none, after a test failure,
// when either step fails.
inline std::optional<Launched> pin_and_launch(const std::string& path,
                                              std::string_view program_name, std::string_view arg) {
  HashedExecutable hashed = hash_and_pin(path);
  EXPECT_TRUE(hashed.pinned) << path;
  if (!hashed.pinned) return std::nullopt;
  auto launched = launch_child(*hashed.pinned, program_name, arg);
  if (auto* failure = std::get_if<LaunchFailure>(&launched)) {
    ADD_FAILURE() << "launch failed: " << failure->text;
    return std::nullopt;
  }
  return std::move(std::get<Launched>(launched));
}

#ifdef _WIN32
inline HANDLE process_of(ChildProcess& child) {
  auto* windows_child = dynamic_cast<win::WindowsChildProcess*>(&child);
  return windows_child != nullptr ? windows_child->process_handle() : nullptr;
}

// Waits for the child's end and returns its exit code.
inline DWORD exit_code_of(ChildProcess& child) {
  HANDLE process = process_of(child);
  EXPECT_NE(process, nullptr);
  if (process == nullptr) return STILL_ACTIVE;
  HangGuard guard("waiting for a child to end");
  EXPECT_EQ(::WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
  DWORD code = STILL_ACTIVE;
  EXPECT_TRUE(::GetExitCodeProcess(process, &code));
  return code;
}
#endif

// Pins the file at path, launches it with arg and collects its standard error to the end (and on
// Windows its exit code); the launch failure's text instead when it fails.
struct ChildRun {
  bool launched = false;
  std::string error_output;  // or the failure text
#ifdef _WIN32
  DWORD exit_code = STILL_ACTIVE;
#endif
};

inline ChildRun run_child(const std::string& path, std::string_view arg) {
  HashedExecutable hashed = hash_and_pin(path);
  EXPECT_TRUE(hashed.pinned) << path;
  if (!hashed.pinned) return {};
  auto launched = launch_child(*hashed.pinned, path, arg);
  hashed.pinned.reset();
  if (auto* failure = std::get_if<LaunchFailure>(&launched)) return {false, failure->text};
  auto& child = std::get<Launched>(launched);
  ChildRun run{true, read_all(*child.stderr_source)};
#ifdef _WIN32
  run.exit_code = exit_code_of(*child.child);
#endif
  child.child->terminate_and_wait();  // reaps it; it has ended already
  return run;
}

// Whether the process with this id has ended and, on POSIX, been reaped.
inline bool process_has_ended(long pid) {
#ifdef _WIN32
  using Handle = std::unique_ptr<void, decltype(&::CloseHandle)>;
  Handle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)), ::CloseHandle);
  return !process || ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
#else
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

#ifdef __linux__
// Memory files whose name begins with prefix, among this process's descriptors.
inline int memfds_named(const std::string& prefix) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string().starts_with("/memfd:" + prefix))
      ++count;
  }
  return count;
}

// While it lives, the process may open one more descriptor and no more.
class OneDescriptorLeft {
 public:
  OneDescriptorLeft() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    const int next = ::dup(0);
    if (next < 0) return;
    ::close(next);
    struct rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(next + 1);
    set_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~OneDescriptorLeft() {
    if (set_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  OneDescriptorLeft(const OneDescriptorLeft&) = delete;
  OneDescriptorLeft& operator=(const OneDescriptorLeft&) = delete;
  bool set() const { return set_; }

 private:
  struct rlimit saved_ {};
  bool set_ = false;
};
#endif

}  // namespace tallowen::platform::test

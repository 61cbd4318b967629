// The demo child: the service's default allowed executable. Its one argument is a ';'-separated
// list of commands, run in order, which decide what it writes, how long it sleeps and how it exits:
//   err:TEXT      TEXT and "\n" to standard error       errcrlf:TEXT  TEXT and "\r\n" to stderr
//   errraw:TEXT   TEXT alone to standard error          errhex:HEX    raw bytes to standard error
//   out:TEXT      TEXT and "\n" to standard output      lines:N       "line 1" .. "line N" to
//   stderr long:N        one line of N 'x' to standard error   sleep:MS      sleep MS milliseconds
//   wait          sleep until killed                    exit:N        exit with code N
//   pid           "pid=<id>" to standard error
//   fds           its open descriptors, as "fds=0 1 2", to stderr ("fds=n/a" where unknown)
//   signals       its SigBlk and SigIgn lines of /proc/self/status to stderr ("n/a" elsewhere)
//   echo-arg      "argc=<n> arg=<hex of argv[1]>" to stderr and exit 0, ignoring the rest
// Without an argument it exits 0. Every write goes straight to the descriptor, unbuffered.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>

#include <shellapi.h>  // after windows.h
#define getpid _getpid
static int write_fd(int fd, const char* data, unsigned size) { return _write(fd, data, size); }
#else
#include <dirent.h>
#include <unistd.h>
static int write_fd(int fd, const char* data, unsigned size) {
  return static_cast<int>(::write(fd, data, size));
}
#endif

namespace {

void put(int fd, std::string_view text) {
  while (!text.empty()) {
    int n = write_fd(fd, text.data(), static_cast<unsigned>(text.size()));
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return out;
}

long number(std::string_view text) { return std::strtol(std::string(text).c_str(), nullptr, 10); }

// The open descriptors in increasing order, without the one used to list them.
std::string open_descriptors() {
#ifdef __linux__
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), closedir);
  if (!dir) return "n/a";
  std::vector<long> fds;
  while (const dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    long fd = number(entry->d_name);
    if (fd != dirfd(dir.get())) fds.push_back(fd);
  }
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (long fd : fds) out += (out.empty() ? "" : " ") + std::to_string(fd);
  return out;
#else
  return "n/a";
#endif
}

// The blocked and ignored signal sets as the kernel reports them, one "Name: hex" line each.
std::string signal_state() {
#ifdef __linux__
  std::ifstream status("/proc/self/status");
  std::string line, out;
  while (std::getline(status, line)) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) out += line + "\n";
  }
  return out.empty() ? "n/a\n" : out;
#else
  return "n/a\n";
#endif
}

}  // namespace

#ifdef _WIN32
// The C run-time's argv is in the ANSI code page; the argument arrives as UTF-16, so take it from
// there and hand it on as UTF-8.
std::string utf8_argument(int& argc) {
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string out;
  if (wide != nullptr && argc >= 2) {
    int length = WideCharToMultiByte(CP_UTF8, 0, wide[1], -1, nullptr, 0, nullptr, nullptr);
    if (length > 1) {
      out.resize(static_cast<std::size_t>(length - 1));
      WideCharToMultiByte(CP_UTF8, 0, wide[1], -1, out.data(), length, nullptr, nullptr);
    }
  }
  LocalFree(wide);
  return out;
}
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // Exact bytes: no "\n" to "\r\n" translation.
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  const std::string argument = utf8_argument(argc);
#else
  const std::string argument = argc >= 2 ? argv[1] : "";
#endif
  (void)argv;
  if (argc < 2) return 0;
  std::string_view script = argument;
  while (!script.empty()) {
    std::size_t end = script.find(';');
    std::string_view command = script.substr(0, end);
    script = end == std::string_view::npos ? std::string_view{} : script.substr(end + 1);
    std::size_t colon = command.find(':');
    std::string_view verb = command.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : command.substr(colon + 1);

    if (verb == "echo-arg") {
      put(2, "argc=" + std::to_string(argc) + " arg=" + hex(argument) + "\n");
      return 0;
    } else if (verb == "err") {
      put(2, std::string(value) + "\n");
    } else if (verb == "errcrlf") {
      put(2, std::string(value) + "\r\n");
    } else if (verb == "errraw") {
      put(2, value);
    } else if (verb == "errhex") {
      put(2, unhex(value));
    } else if (verb == "out") {
      put(1, std::string(value) + "\n");
    } else if (verb == "lines") {
      long count = number(value);
      for (long i = 1; i <= count; ++i) put(2, "line " + std::to_string(i) + "\n");
    } else if (verb == "long") {
      put(2, std::string(static_cast<std::size_t>(number(value)), 'x') + "\n");
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(number(value)));
    } else if (verb == "wait") {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    } else if (verb == "exit") {
      return static_cast<int>(number(value));
    } else if (verb == "pid") {
      put(2, "pid=" + std::to_string(getpid()) + "\n");
    } else if (verb == "fds") {
      put(2, "fds=" + open_descriptors() + "\n");
    } else if (verb == "signals") {
      put(2, signal_state());
    }
  }
  return 0;
}

// Helpers shared by the Windows platform tests: scratch directories, files, the demo child, and
// reading a child's standard error with a guard against a pipe that never ends.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/platform.hpp"
#include "platform/windows/process_windows.hpp"
#include "platform/windows/system_windows.hpp"

namespace tallowen::platform::test {

inline std::wstring wide(std::string_view utf8) { return win::to_wide(utf8).value(); }
inline std::string utf8(std::wstring_view text) { return win::to_utf8(text); }

inline std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A fresh directory under the temporary directory, removed with its files (one level) at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::array<wchar_t, MAX_PATH + 1> temp{};
    DWORD length = ::GetTempPathW(static_cast<DWORD>(temp.size()), temp.data());
    std::wstring base(temp.data(), length);
    for (unsigned attempt = 0;; ++attempt) {
      path_ = base + L"tallowen-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
              std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(attempt);
      if (::CreateDirectoryW(path_.c_str(), nullptr)) break;
      if (::GetLastError() != ERROR_ALREADY_EXISTS || attempt > 100) {
        ADD_FAILURE() << "cannot create a scratch directory, error " << ::GetLastError();
        break;
      }
    }
  }
  ~ScratchDir() {
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW((path_ + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring full = path_ + L"\\" + name;
        ::SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          ::RemoveDirectoryW(full.c_str());
        } else {
          ::DeleteFileW(full.c_str());
        }
      } while (::FindNextFileW(find, &entry));
      ::FindClose(find);
    }
    ::RemoveDirectoryW(path_.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::wstring& path() const { return path_; }
  std::wstring file(std::wstring_view name) const { return path_ + L"\\" + std::wstring(name); }

 private:
  std::wstring path_;
};

inline void write_file(const std::wstring& path, std::string_view bytes) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "error " << ::GetLastError();
  DWORD written = 0;
  BOOL ok = bytes.empty() ||
            ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(file);
  ASSERT_TRUE(ok && written == bytes.size());
}

// The demo child as a Windows path. The build gives a host path; under wine a rooted path
// without a drive names the current drive, so it is put on Z:, the host's root.
inline std::string demo_child_path() {
  std::string path = TALLOWEN_DEMO_CHILD;
  if (!path.empty() && path.front() == '/') path = "Z:" + path;
  return path;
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
            ::TerminateProcess(::GetCurrentProcess(), 3);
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

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread watcher_;
};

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

struct ChildRun {
  std::string error_output;
  DWORD exit_code = STILL_ACTIVE;
};

// Pins the file at path, launches it with arg, collects its standard error and exit code.
inline ChildRun run_child(const std::string& path, std::string_view arg) {
  HashedExecutable hashed = hash_and_pin(path);
  EXPECT_TRUE(hashed.pinned) << path;
  if (!hashed.pinned) return {};
  auto launched = launch_child(*hashed.pinned, path, arg);
  hashed.pinned.reset();
  if (auto* failure = std::get_if<LaunchFailure>(&launched)) {
    ADD_FAILURE() << "launch failed: " << failure->text;
    return {};
  }
  auto& child = std::get<Launched>(launched);
  ChildRun run;
  run.error_output = read_all(*child.stderr_source);
  run.exit_code = exit_code_of(*child.child);
  return run;
}

}  // namespace tallowen::platform::test

// Launching the pinned demo child, what only Windows has: the system's text for a file that is no
// executable, the standard handles, and the handles it inherits. The rest is in the platform tests.
#include <windows.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/platform.hpp"
#include "platform/windows/unique_handle.hpp"
#include "windows_test_support.hpp"

namespace tallowen::platform::test {
namespace {

TEST(LaunchChild, FileThatIsNoExecutableFailsWithTheSystemText) {
  std::mt19937 generator(20240601);
  std::string random_bytes(4096, '\0');
  for (char& byte : random_bytes) byte = static_cast<char>(generator() & 0xff);
  random_bytes[0] = 'X';  // never "MZ" nor "#!"

  ScratchDir dir;
  for (const auto& [name, content] : std::vector<std::pair<std::wstring, std::string>>{
           {L"random.exe", random_bytes}, {L"empty.exe", ""}}) {
    SCOPED_TRACE(utf8(name));
    write_file(dir.file(name), content);
    HashedExecutable hashed = hash_and_pin(utf8(dir.file(name)));
    ASSERT_TRUE(hashed.pinned);
    auto launched = launch_child(*hashed.pinned, utf8(dir.file(name)), "x");
    ASSERT_TRUE(std::holds_alternative<LaunchFailure>(launched));
    const std::string& text = std::get<LaunchFailure>(launched).text;
    EXPECT_EQ(text, os_error_text(ERROR_BAD_EXE_FORMAT));
    EXPECT_TRUE(text.ends_with(" (os error 193)")) << text;
  }
}

// Swaps one of this process's standard handles for the duration of a test.
class StdHandleOverride {
 public:
  StdHandleOverride(DWORD which, HANDLE replacement)
      : which_(which), saved_(::GetStdHandle(which)) {
    ::SetStdHandle(which_, replacement);
  }
  ~StdHandleOverride() { ::SetStdHandle(which_, saved_); }
  StdHandleOverride(const StdHandleOverride&) = delete;
  StdHandleOverride& operator=(const StdHandleOverride&) = delete;

 private:
  DWORD which_;
  HANDLE saved_;
};

TEST(LaunchChild, ChildWritesToThisProcesssStandardOutput) {
  win::UniqueHandle read_end;
  win::UniqueHandle write_end;
  ASSERT_TRUE(::CreatePipe(read_end.put(), write_end.put(), nullptr, 0));
  {
    StdHandleOverride output(STD_OUTPUT_HANDLE, write_end.get());
    ChildRun run = run_child(demo_child_path(), "out:to standard output;err:done");
    EXPECT_EQ(run.error_output, "done\n");
  }
  write_end.reset();
  // Only the pipe ends this test holds: the launch closed its inheritable copy.
  std::string received;
  HangGuard guard("reading the standard output pipe to its end");
  std::array<char, 256> buffer;
  DWORD read = 0;
  while (::ReadFile(read_end.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read,
                    nullptr) &&
         read > 0) {
    received.append(buffer.data(), read);
  }
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(received, "to standard output\n");
}

// As under the service control manager: no standard input or output at all.
TEST(LaunchChild, LaunchesWithoutStandardHandles) {
  StdHandleOverride input(STD_INPUT_HANDLE, nullptr);
  StdHandleOverride output(STD_OUTPUT_HANDLE, nullptr);
  ChildRun run = run_child(demo_child_path(), "out:lost;err:kept;exit:3");
  EXPECT_EQ(run.error_output, "kept\n");
  EXPECT_EQ(run.exit_code, 3u);
}

// True when the process holds, at the value handle has here, the very event handle names.
bool holds_same_event(HANDLE process, HANDLE event) {
  win::UniqueHandle copy;
  if (!::DuplicateHandle(process, event, ::GetCurrentProcess(), copy.put(), 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  ::ResetEvent(event);
  if (!::SetEvent(copy.get())) return false;  // some other kind of object
  const bool same = ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  ::ResetEvent(event);
  return same;
}

TEST(LaunchChild, ChildInheritsNoOtherInheritableHandle) {
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  win::UniqueHandle event(::CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  const std::wstring demo = wide(demo_child_path());

  // Control: an ordinary inheriting launch does hand the event over, and the probe sees it.
  {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    std::wstring line = L"\"" + demo + L"\" wait";
    ASSERT_TRUE(::CreateProcessW(demo.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 nullptr, &startup, &info));
    win::UniqueHandle process(info.hProcess);
    win::UniqueHandle thread(info.hThread);
    EXPECT_TRUE(holds_same_event(process.get(), event.get()));
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
  }

  HashedExecutable hashed = hash_and_pin(demo_child_path());
  ASSERT_TRUE(hashed.pinned);
  auto launched = launch_child(*hashed.pinned, demo_child_path(), "wait");
  ASSERT_TRUE(std::holds_alternative<Launched>(launched));
  auto& child = std::get<Launched>(launched);
  EXPECT_FALSE(holds_same_event(process_of(*child.child), event.get()));
  child.child->terminate_and_wait();
}

}  // namespace
}  // namespace tallowen::platform::test

// System error texts, thread names and the fail-fast exit.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "core/platform.hpp"

#ifdef _WIN32
#include <windows.h>

#include <initializer_list>

#include "platform/windows/system_windows.hpp"
#else
#include <pthread.h>

#include <array>
#include <csignal>
#include <initializer_list>
#endif

namespace tallowen::platform {
namespace {

TEST(OsErrorText, IsTheTrimmedSystemMessageWithTheCode) {
  // Known codes, and one no system has a message for.
  for (int code : {2, 5, 8, 0x3ffffff1}) {
    SCOPED_TRACE(code);
    const std::string text = os_error_text(code);
    const std::string suffix = " (os error " + std::to_string(code) + ")";
    ASSERT_GT(text.size(), suffix.size());
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    EXPECT_TRUE(std::regex_match(text.substr(0, text.size() - suffix.size()),
                                 std::regex(R"([^\s]([\s\S]*[^\s])?)")))
        << text;
  }
#ifndef _WIN32
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(8), "Exec format error (os error 8)");
#endif
}

#ifdef _WIN32
using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// Looked up at run time like SetThreadDescription in the code under test: mingw-w64 does not
// declare it, and systems before Windows 10 1607 lack it. Null there.
GetThreadDescriptionFn get_thread_description() {
  FARPROC proc = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription");
  return reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void (*)()>(proc));
}

// The description of a new thread after it has set each of names in turn, as UTF-8.
std::string name_after(std::initializer_list<const char*> names) {
  std::string result = "(not read)";
  std::thread([&] {
    for (const char* name : names) set_thread_name(name);
    PWSTR description = nullptr;
    // Wine answers 0x10000000, not S_OK.
    if (SUCCEEDED(get_thread_description()(::GetCurrentThread(), &description))) {
      result = win::to_utf8(description);
      ::LocalFree(description);
    }
  }).join();
  return result;
}
#else
// The name of a new thread after it has set each of names in turn.
std::string name_after(std::initializer_list<const char*> names) {
  std::string result;
  std::thread([&] {
    for (const char* name : names) set_thread_name(name);
    std::array<char, 64> buffer{};
    if (::pthread_getname_np(::pthread_self(), buffer.data(), buffer.size()) == 0) {
      result = buffer.data();
    }
  }).join();
  return result;
}
#endif

TEST(SetThreadName, NamesTheThreadWithinTheSystemLimit) {
#ifdef _WIN32
  if (get_thread_description() == nullptr) GTEST_SKIP() << "no thread descriptions here";
  // No length limit worth the name: the whole name, converted to UTF-16 and back.
  EXPECT_EQ(name_after({"reader"}), "reader");
  EXPECT_EQ(name_after({"a name far longer than fifteen"}), "a name far longer than fifteen");
  EXPECT_EQ(name_after({"fourteen bytes\xc3\xa9"}), "fourteen bytes\xc3\xa9");
  EXPECT_EQ(name_after({"first", ""}), "");
  EXPECT_EQ(name_after({"first", nullptr}), "first");
  // A name that is not UTF-8 is not set.
  EXPECT_EQ(name_after({"first", "bad \xff"}), "first");
#else
  EXPECT_EQ(name_after({"reader"}), "reader");
  EXPECT_EQ(name_after({"exactly15bytes!"}), "exactly15bytes!");
  EXPECT_EQ(name_after({"a name far longer than fifteen"}), "a name far long");
  // A two-byte character that would straddle the limit goes whole.
  EXPECT_EQ(name_after({"fourteen bytes\xc3\xa9"}), "fourteen bytes");
  EXPECT_EQ(name_after({"first", ""}), "");
  EXPECT_EQ(name_after({"first", nullptr}), "first");
#endif
}

#if GTEST_HAS_DEATH_TEST
TEST(FailFastDeathTest, WritesTheMessageAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(fail_fast("fatal: thread 'reader' at here: boom"),
               "fatal: thread 'reader' at here: boom\n");
#ifndef _WIN32
  EXPECT_EXIT(fail_fast("boom"), testing::KilledBySignal(SIGABRT), "^boom\n");
#endif
}
#endif

}  // namespace
}  // namespace tallowen::platform

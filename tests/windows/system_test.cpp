// System error texts, thread names and the fail-fast exit.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>

#include "core/platform.hpp"
#include "platform/windows/system_windows.hpp"

namespace tallowen::platform {
namespace {

TEST(OsErrorText, SystemMessageThenTheCode) {
  // Texts differ between systems (wine has none for Winsock codes): expectations are built here.
  for (int code : {2, 5, 87, 193, 1063, 10048, 0x2000ABCD}) {
    SCOPED_TRACE(code);
    const std::string message = win::os_error_message(code);
    const std::string text = os_error_text(code);
    const std::string suffix = " (os error " + std::to_string(code) + ")";
    EXPECT_TRUE(text.ends_with(suffix)) << text;
    EXPECT_EQ(text, (message.empty() ? std::string("Unknown error") : message) + suffix);
    if (!message.empty()) {
      EXPECT_FALSE(std::isspace(static_cast<unsigned char>(message.back()))) << message;
    }
  }
  // Every system has a text for a missing file; an application-defined code has none.
  EXPECT_FALSE(win::os_error_message(ERROR_FILE_NOT_FOUND).empty());
  EXPECT_EQ(win::os_error_message(0x2000ABCD), "");
  EXPECT_EQ(os_error_text(0x2000ABCD), "Unknown error (os error 536914893)");
}

using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

TEST(ThreadName, NamesTheCallingThread) {
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  auto get_description = reinterpret_cast<GetThreadDescriptionFn>(
      reinterpret_cast<void (*)()>(::GetProcAddress(kernel32, "GetThreadDescription")));
  if (get_description == nullptr) GTEST_SKIP() << "no thread descriptions on this system";

  std::wstring seen;
  std::thread worker([&] {
    set_thread_name("reader \xC3\xA9");
    PWSTR description = nullptr;
    if (SUCCEEDED(get_description(::GetCurrentThread(), &description))) {
      seen = description;
      ::LocalFree(description);
    }
  });
  worker.join();
  EXPECT_EQ(seen, L"reader \u00e9");
}

TEST(FailFastDeathTest, WritesTheMessageAndEndsWithTheFailFastStatus) {
  EXPECT_EXIT(
      fail_fast("fatal: the reason"),
      [](int status) { return static_cast<unsigned>(status) == 0xC0000409u; }, "fatal: the reason");
}

}  // namespace
}  // namespace tallowen::platform

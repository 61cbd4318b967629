// System error texts, thread names and the fail-fast exit.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cwctype>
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

// The system's raw text for code, or "" when it has none.
std::wstring raw_message(DWORD code) {
  wchar_t buffer[4096];
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, buffer, 4096, nullptr);
  return std::wstring(buffer, length);
}

TEST(SystemMessage, IsTheSystemTextWithoutTrailingWhiteSpace) {
  // The dispatcher's documented failures and a few common codes: each has a text here.
  for (DWORD code : {1063u, 1056u, 13u, 2u, 5u}) {
    const std::string text = win::os_error_message(static_cast<int>(code));
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_EQ(std::string(" \t\r\n\v\f").find(text.back()), std::string::npos) << code;
    // Only trailing white space is cut: the raw text starts with it (ASCII texts on this system).
    const std::wstring raw = raw_message(code);
    ASSERT_GE(raw.size(), text.size()) << code;
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(text.size())),
              text)
        << code;
    for (wchar_t rest : raw.substr(text.size())) EXPECT_TRUE(std::iswspace(rest)) << code;
  }
}

TEST(SystemMessage, CodeWithoutTextGivesAnEmptyMessage) {
  // The customer bit: no system table has such a code.
  const DWORD code = 0x20001234;
  ASSERT_TRUE(raw_message(code).empty());
  EXPECT_EQ(win::os_error_message(static_cast<int>(code)), "");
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

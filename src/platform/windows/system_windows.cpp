// System messages, text conversion, thread names and the fail-fast exit on Windows.
#include "platform/windows/system_windows.hpp"

#include <windows.h>

#include <array>
#include <climits>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform.hpp"

namespace tallowen::platform {
namespace win {

std::optional<std::wstring> to_wide(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
  if (utf8.empty()) return std::wstring{};
  if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int size = static_cast<int>(utf8.size());
  const int length =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(),
                            length) != length) {
    return std::nullopt;
  }
  return wide;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty() || wide.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int size = static_cast<int>(wide.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string utf8(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

namespace {

void write_all(HANDLE handle, std::string_view text) noexcept {
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = text.size() > 0x10000 ? 0x10000 : static_cast<DWORD>(text.size());
    if (!::WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

}  // namespace

std::string os_error_message(int code) {
  std::array<wchar_t, 2048> buffer{};
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD length = ::FormatMessageW(flags, nullptr, static_cast<DWORD>(code),
                                  MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer.data(),
                                  static_cast<DWORD>(buffer.size()), nullptr);
  if (length == 0 && ::GetLastError() == ERROR_RESOURCE_LANG_NOT_FOUND) {
    // No text in the user's default language: let the system pick any it has.
    length = ::FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0, buffer.data(),
                              static_cast<DWORD>(buffer.size()), nullptr);
  }
  if (length == 0) return {};
  std::string message = to_utf8(std::wstring_view(buffer.data(), length));
  const std::size_t end = message.find_last_not_of(" \t\r\n\v\f");
  message.erase(end == std::string::npos ? 0 : end + 1);
  return message;
}

void write_stderr(std::string_view text) noexcept {
  HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;  // no standard error: lost
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    try {
      if (std::optional<std::wstring> wide = to_wide(text)) {
        DWORD written = 0;
        ::WriteConsoleW(handle, wide->data(), static_cast<DWORD>(wide->size()), &written, nullptr);
        return;
      }
    } catch (const std::bad_alloc&) {
      // Written as bytes below.
    }
  }
  write_all(handle, text);
}

}  // namespace win

std::string os_error_text(int code) {
  std::string message = win::os_error_message(code);
  if (message.empty()) message = "Unknown error";
  return message + " (os error " + std::to_string(code) + ")";
}

// The process heap gives back freed pages on its own.
void release_free_memory() noexcept {}

// Windows already raises a thread's priority for a moment when what it waited for arrives.
void prefer_prompt_wakeups() noexcept {}

// A launch leaves the launching thread's scheduling as it was.
void end_launch_turns() noexcept {}

// A thread's priority is its own: the processes it creates start at their class's normal level.
BulkWorkPriority::BulkWorkPriority() noexcept {
  const int priority = ::GetThreadPriority(::GetCurrentThread());
  if (priority == THREAD_PRIORITY_ERROR_RETURN || priority <= THREAD_PRIORITY_BELOW_NORMAL) return;
  if (!::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL)) return;
  saved_ = priority;
  lowered_ = true;
}

BulkWorkPriority::~BulkWorkPriority() {
  if (lowered_) ::SetThreadPriority(::GetCurrentThread(), saved_);
}

void set_thread_name(const char* name) noexcept {
  // Declared only by newer SDK headers, and absent before Windows 10 1607: looked up at run time.
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const SetThreadDescriptionFn set_description = [] {
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    FARPROC proc =
        kernel32 != nullptr ? ::GetProcAddress(kernel32, "SetThreadDescription") : nullptr;
    return reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void (*)()>(proc));
  }();
  if (set_description == nullptr || name == nullptr) return;
  try {
    if (std::optional<std::wstring> wide = win::to_wide(name)) {
      // Best effort with nothing to report. Success is any SUCCEEDED() code, not only S_OK (wine
      // answers 0x10000000).
      [[maybe_unused]] const bool named =
          SUCCEEDED(set_description(::GetCurrentThread(), wide->c_str()));
    }
  } catch (const std::bad_alloc&) {
    // The thread stays unnamed.
  }
}

void fail_fast(std::string_view message) noexcept {
  // Straight to the handle: no C run-time buffering or newline translation, no allocation.
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error != nullptr && error != INVALID_HANDLE_VALUE) {
    win::write_all(error, message);
    win::write_all(error, "\n");
  }
  // __fastfail(FAST_FAIL_FATAL_APP_EXIT): the process ends with STATUS_STACK_BUFFER_OVERRUN and
  // nothing unwinds. GCC offers no __fastfail intrinsic, so the interrupt is raised directly.
  __asm__ __volatile__("int $0x29" ::"c"(7));
  ::TerminateProcess(::GetCurrentProcess(), 0xC0000409u);
  for (;;) ::Sleep(INFINITE);
}

}  // namespace tallowen::platform

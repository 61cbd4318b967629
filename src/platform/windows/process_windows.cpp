// Launching the pinned executable with its standard error on a pipe.
#include "platform/windows/process_windows.hpp"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/platform.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/pin_windows.hpp"
#include "platform/windows/system_windows.hpp"
#include "platform/windows/unique_handle.hpp"

namespace tallowen::platform {
namespace win {

void WindowsChildProcess::terminate_and_wait() noexcept {
  HANDLE process = process_.get();
  if (process == nullptr) return;
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, INFINITE);
  DWORD exit_code = 0;
  ::GetExitCodeProcess(process, &exit_code);
}

}  // namespace win

namespace {

class PipeSource final : public ByteSource {
 public:
  explicit PipeSource(win::UniqueHandle read_end) noexcept : read_end_(std::move(read_end)) {}

  ReadResult read(std::span<char> buffer) noexcept override {
    if (buffer.empty()) return {};
    const DWORD wanted =
        static_cast<DWORD>(std::min<std::size_t>(buffer.size(), std::numeric_limits<DWORD>::max()));
    for (;;) {
      DWORD read = 0;
      if (!::ReadFile(read_end_.get(), buffer.data(), wanted, &read, nullptr)) {
        // Every holder of the write end has closed it: the normal end of the stream.
        if (::GetLastError() == ERROR_BROKEN_PIPE) return {0, true};
        return {0, false};
      }
      // A zero-byte write by the child completes a read with nothing; only a broken pipe ends it.
      if (read > 0) return {read, true};
    }
  }

 private:
  win::UniqueHandle read_end_;
};

LaunchFailure failure(DWORD code) { return LaunchFailure{os_error_text(static_cast<int>(code))}; }

// The path of the file the handle names, as \\?\C:\dir\file.exe, links resolved.
std::optional<std::wstring> final_path_of(HANDLE file) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length =
        ::GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(length);  // the needed size, terminating NUL included
  }
}

// An inheritable duplicate of one of this process's standard handles; none when the process has
// no such handle (a service has none) or it cannot be duplicated.
win::UniqueHandle inheritable_standard_handle(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
  win::UniqueHandle copy;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), copy.put(), 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return copy;
}

// The handles the child may inherit: valid, marked inheritable (Windows refuses a listed handle
// that is not), each once.
std::vector<HANDLE> inheritance_list(std::initializer_list<HANDLE> candidates) {
  std::vector<HANDLE> list;
  for (HANDLE handle : candidates) {
    DWORD flags = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
    if (!::GetHandleInformation(handle, &flags) || (flags & HANDLE_FLAG_INHERIT) == 0) continue;
    if (std::find(list.begin(), list.end(), handle) != list.end()) continue;
    list.push_back(handle);
  }
  return list;
}

class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }

  bool initialize(DWORD attribute_count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, attribute_count, 0, &size);
    if (size == 0) return false;
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, attribute_count, 0, &size)) return false;
    list_ = list;
    return true;
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

 private:
  std::vector<std::byte> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

std::variant<Launched, LaunchFailure> launch_child(PinnedExecutable& exe, std::string_view path,
                                                   std::string_view arg) {
  if (exe.handle() == nullptr) return failure(ERROR_INVALID_HANDLE);

  // Launch the very file the pinned handle holds, not whatever the path names by now.
  std::optional<std::wstring> application = final_path_of(exe.handle());
  if (!application) return failure(::GetLastError());

  std::optional<std::wstring> wide_path = win::to_wide(path);
  std::optional<std::wstring> wide_arg = win::to_wide(arg);
  if (!wide_path || !wide_arg) {
    const bool has_nul =
        path.find('\0') != std::string_view::npos || arg.find('\0') != std::string_view::npos;
    return failure(has_nul ? ERROR_INVALID_PARAMETER : ERROR_NO_UNICODE_TRANSLATION);
  }
  std::wstring command_line = win::child_command_line(*wide_path, *wide_arg);

  // The read end stays with this process; only the write end is made inheritable.
  win::UniqueHandle error_read;
  win::UniqueHandle error_write;
  if (!::CreatePipe(error_read.put(), error_write.put(), nullptr, 0)) {
    return failure(::GetLastError());
  }
  if (!::SetHandleInformation(error_write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return failure(::GetLastError());
  }
  win::UniqueHandle input = inheritable_standard_handle(STD_INPUT_HANDLE);
  win::UniqueHandle output = inheritable_standard_handle(STD_OUTPUT_HANDLE);

  // bInheritHandles must be TRUE for the standard handles to reach the child; the handle list
  // keeps every other inheritable handle of this process out of it.
  std::vector<HANDLE> inherited = inheritance_list({input.get(), output.get(), error_write.get()});
  auto listed = [&inherited](HANDLE handle) {
    return std::find(inherited.begin(), inherited.end(), handle) != inherited.end() ? handle
                                                                                    : nullptr;
  };
  if (listed(error_write.get()) == nullptr) return failure(ERROR_INVALID_HANDLE);

  AttributeList attributes;
  if (!attributes.initialize(1)) return failure(::GetLastError());
  if (!::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                   nullptr)) {
    return failure(::GetLastError());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = listed(input.get());
  startup.StartupInfo.hStdOutput = listed(output.get());
  startup.StartupInfo.hStdError = error_write.get();
  startup.lpAttributeList = attributes.get();

  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                        &info)) {
    return failure(::GetLastError());
  }
  // This process's copies of the write end and the standard handles close on return, so the
  // pipe ends when the child (and whatever inherited from it) has closed its own.
  return Launched{std::make_unique<win::WindowsChildProcess>(win::UniqueHandle(info.hProcess),
                                                             win::UniqueHandle(info.hThread)),
                  std::make_unique<PipeSource>(std::move(error_read))};
}

}  // namespace tallowen::platform

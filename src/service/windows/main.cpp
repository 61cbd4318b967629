// The process entry of the Windows service: hands the main thread to the service control
// dispatcher. Started any other way (from a console, say) it prints one "Error: " line and exits 1.
#include <windows.h>

#include <string>
#include <variant>

#include "core/fatal.hpp"
#include "core/service_control.hpp"
#include "service/windows/service_host.hpp"

namespace {

// Exactly the bytes of line: no text-mode "\r\n", and UTF-16 to a console.
void write_stderr(const std::string& line) {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;  // no standard error: lost
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    const int size = static_cast<int>(line.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, line.data(), size, nullptr, 0);
    if (length > 0) {
      std::wstring wide(static_cast<std::size_t>(length), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, line.data(), size, wide.data(), length);
      DWORD written = 0;
      WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
      return;
    }
  }
  const char* data = line.data();
  DWORD left = static_cast<DWORD>(line.size());
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(handle, data, left, &written, nullptr) || written == 0) return;
    data += written;
    left -= written;
  }
}

int report(const tallowen::ServiceError& error) {
  write_stderr("Error: " + tallowen::printed_form(error) + "\n");
  return 1;
}

}  // namespace

int main() {
  tallowen::name_this_thread("main");
  auto name = tallowen::service::to_wide_nul(tallowen::service::SERVICE_NAME, "service name");
  if (auto* error = std::get_if<tallowen::ServiceError>(&name)) return report(*error);
  std::wstring& wide_name = std::get<std::wstring>(name);

  SERVICE_TABLE_ENTRYW table[] = {
      {wide_name.data(), tallowen::service::service_main},
      {nullptr, nullptr},
  };
  // The dispatcher keeps this thread for the life of the service; a Stop ends the process in it.
  if (StartServiceCtrlDispatcherW(table)) return 0;
  return report(tallowen::service::winapi_error(GetLastError()));
}

// The Windows service host: the dispatcher's service main routine and the control handler, which
// speak the Service Control Manager's protocol and drive the service (service/service.hpp), and
// the small conversions the process entry shares with them.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <variant>

#include "service/windows/service_control.hpp"

namespace tallowen::service {

inline constexpr std::string_view SERVICE_NAME = "TallowenHelperService";

// text as UTF-16 with a terminating NUL; a NUL inside it is ArgumentHasNulByte(what).
std::variant<std::wstring, ServiceError> to_wide_nul(std::string_view text, std::string_view what);

// Winapi(code) with the system's text for it (platform::win::os_error_message).
ServiceError winapi_error(DWORD code);

// The service-specific exit code reported with ERROR_SERVICE_SPECIFIC_ERROR when the service
// cannot start serving for a reason that has no system error code (an exception before serving).
inline constexpr DWORD SERVICE_EXIT_START_FAILED = 1;

// The one report the running service makes, and the last one before a stop ends the process.
SERVICE_STATUS running_status();
SERVICE_STATUS stopped_status();
// The last report of a service that could not start serving: system_code as the win32 exit code,
// or, when it is 0, ERROR_SERVICE_SPECIFIC_ERROR with service_code.
SERVICE_STATUS start_failed_status(DWORD system_code, DWORD service_code);

// HandlerEx: Stop stops the service, whose main routine then reports SERVICE_STOPPED and ends the
// process with exit code 0; Interrogate answers NO_ERROR; every other code gets
// ERROR_CALL_NOT_IMPLEMENTED.
DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

// The service main routine handed to StartServiceCtrlDispatcherW.
void WINAPI service_main(DWORD argc, LPWSTR* argv);

}  // namespace tallowen::service

// The Windows service host: the dispatcher's service main routine, the control handler and the
// small conversions the process entry shares with them.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <variant>

#include "core/service_control.hpp"

namespace tallowen::service {

inline constexpr std::string_view SERVICE_NAME = "TallowenHelperService";

// text as UTF-16 with a terminating NUL; a NUL inside it is ArgumentHasNulByte(what).
std::variant<std::wstring, ServiceError> to_wide_nul(std::string_view text, std::string_view what);

// The system's text for code (default language, inserts ignored), trailing white space removed;
// empty when the system has none.
std::string system_message(DWORD code);

// Winapi(code) with the system's text for it.
ServiceError winapi_error(DWORD code);

// Writes text to standard error as it is, when the process has one.
void write_stderr(std::string_view text);

// The service-specific exit code reported with ERROR_SERVICE_SPECIFIC_ERROR when the service
// cannot start serving for a reason that has no system error code (an exception before serving).
inline constexpr DWORD SERVICE_EXIT_START_FAILED = 1;

// The one report the running service makes, and the last one before a stop ends the process.
SERVICE_STATUS running_status();
SERVICE_STATUS stopped_status();
// The last report of a service that could not start serving: system_code as the win32 exit code,
// or, when it is 0, ERROR_SERVICE_SPECIFIC_ERROR with service_code.
SERVICE_STATUS start_failed_status(DWORD system_code, DWORD service_code);

// HandlerEx: Stop reports SERVICE_STOPPED and ends the process with exit code 0; Interrogate
// answers NO_ERROR; every other code gets ERROR_CALL_NOT_IMPLEMENTED.
DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

// The service main routine handed to StartServiceCtrlDispatcherW.
void WINAPI service_main(DWORD argc, LPWSTR* argv);

}  // namespace tallowen::service

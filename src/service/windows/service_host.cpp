#include "service/windows/service_host.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "core/fatal.hpp"
#include "platform/windows/system_windows.hpp"
#include "service/service.hpp"
#include "service/windows/event_log.hpp"

namespace tallowen::service {

namespace {

using platform::win::write_stderr;

// Set once the handler is registered; with the service below, the only state control_handler
// reads.
std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};

// Set before the running report, the first moment a Stop can come.
std::atomic<Service*> serving_service{nullptr};

// The service's events; made when the service main routine starts, and never destroyed, as the
// hub and the fatal observer may use it until the process ends.
EventLog* events = nullptr;

void report_fatal(std::string_view message) noexcept { events->fatal(message); }

// A Winapi error for the failure that just happened on this thread.
ServiceError last_error() { return winapi_error(GetLastError()); }

// Why the service could not start serving: the text for standard error, and the codes of the
// stopped report.
struct StartFailure {
  std::string text;
  DWORD system_code = 0;
  DWORD service_code = SERVICE_EXIT_START_FAILED;
};

StartFailure start_failure(const ServiceError& error) {
  return StartFailure{printed_form(error),
                      error.kind == ServiceError::Kind::Winapi ? error.code : 0};
}

// Registers control_handler, so that from here on every outcome can be reported.
std::optional<ServiceError> register_handler() {
  auto name = to_wide_nul(SERVICE_NAME, "service name");
  if (auto* error = std::get_if<ServiceError>(&name)) return *error;
  // The context is a placeholder the handler never reads.
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(
      std::get<std::wstring>(name).c_str(), control_handler, reinterpret_cast<LPVOID>(1));
  if (handle == nullptr) return last_error();
  status_handle.store(handle);
  return std::nullopt;
}

// Listener first, so that SERVICE_RUNNING means "listening".
std::optional<StartFailure> start(Service& service) {
  if (auto failure = service.listen()) {
    return StartFailure{std::move(failure->text), static_cast<DWORD>(failure->code)};
  }
  serving_service.store(&service);
  SERVICE_STATUS status = running_status();
  if (SetServiceStatus(status_handle.load(), &status)) return std::nullopt;
  serving_service.store(nullptr);  // no Stop comes for a service never reported running
  return start_failure(last_error());
}

// Ends a start that never served: the reason to standard error and the event log, then the stopped
// report with its codes, the service's last act.
void report_start_failure(const StartFailure& failure) {
  write_stderr(failure.text + "\n");
  events->start_failed(failure.text);
  SERVICE_STATUS status = start_failed_status(failure.system_code, failure.service_code);
  SetServiceStatus(status_handle.load(), &status);
}

// Without the stopped report the manager would count the exit as a crash. Nothing is drained: the
// listener, requests in flight and the hub are cut off, and a launched child keeps running.
[[noreturn]] void end_stopped() {
  if (SERVICE_STATUS_HANDLE handle = status_handle.load()) {
    SERVICE_STATUS status = stopped_status();
    SetServiceStatus(handle, &status);
  }
  TerminateProcess(GetCurrentProcess(), 0);
  ExitProcess(0);  // not reached: terminating the current process does not return
}

}  // namespace

std::variant<std::wstring, ServiceError> to_wide_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) {
    return ServiceError{ServiceError::Kind::ArgumentHasNulByte, std::string(what), 0, {}};
  }
  // Without a NUL, only text that is not UTF-8 fails to convert.
  if (std::optional<std::wstring> wide = platform::win::to_wide(text)) return std::move(*wide);
  return winapi_error(ERROR_NO_UNICODE_TRANSLATION);
}

ServiceError winapi_error(DWORD code) {
  return ServiceError{ServiceError::Kind::Winapi,
                      {},
                      code,
                      platform::win::os_error_message(static_cast<int>(code))};
}

SERVICE_STATUS running_status() {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_RUNNING;
  status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  return status;  // exit codes, checkpoint and wait hint all 0
}

SERVICE_STATUS stopped_status() {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_STOPPED;
  return status;
}

SERVICE_STATUS start_failed_status(DWORD system_code, DWORD service_code) {
  SERVICE_STATUS status = stopped_status();
  if (system_code != 0) {
    status.dwWin32ExitCode = system_code;
  } else {
    status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = service_code;
  }
  return status;
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  const ControlDecision decision = decide_control(control);
  if (!decision.stop) return decision.result;
  // The service main routine reports the stop once serving has returned.
  if (Service* service = serving_service.load()) {
    service->stop();
    return NO_ERROR;
  }
  end_stopped();  // not running yet: nothing to wait for
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
  name_this_thread("service-main");
  static EventLog event_log;
  events = &event_log;
  observe_fatal(report_fatal);
  // Without a status handle the manager cannot be told: standard error and the event log only.
  if (auto error = register_handler()) {
    const std::string text = start_failure(*error).text;
    write_stderr(text + "\n");
    events->start_failed(text);
    return;
  }
  std::unique_ptr<Service> service;
  std::optional<StartFailure> failure;
  try {
    // The start arguments are converted, as any service's are, and not used.
    std::vector<std::string> arguments;
    for (DWORD i = 0; i < argc && argv != nullptr; ++i) {
      arguments.push_back(argv[i] ? platform::win::to_utf8(argv[i]) : std::string());
    }
    service = std::make_unique<Service>(events);
    failure = start(*service);
  } catch (const std::exception& error) {
    failure = StartFailure{error.what()};
  }
  if (failure) {
    service.reset();
    return report_start_failure(*failure);
  }
  // The I/O loops run here, the first on this thread, until the control handler stops them; the
  // service is never destroyed, as the process ends in end_stopped.
  service->serve();
  end_stopped();
}

}  // namespace tallowen::service

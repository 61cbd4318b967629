#include "service/windows/service_host.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include <allowed_digest.hpp>

#include "core/fatal.hpp"
#include "core/hub.hpp"
#include "http/control_server.hpp"
#include "http/io_loops.hpp"
#include "platform/windows/system_windows.hpp"

namespace tallowen::service {

namespace {

// Set once the handler is registered; the only state control_handler reads.
std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};

// A Winapi error for the failure that just happened on this thread.
ServiceError last_error() { return winapi_error(GetLastError()); }

// Registers control_handler and reports SERVICE_RUNNING; the listener is already listening.
std::optional<ServiceError> register_and_report() {
  auto name = to_wide_nul(SERVICE_NAME, "service name");
  if (auto* error = std::get_if<ServiceError>(&name)) return *error;
  // The context is a placeholder the handler never reads.
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(
      std::get<std::wstring>(name).c_str(), control_handler, reinterpret_cast<LPVOID>(1));
  if (handle == nullptr) return last_error();
  status_handle.store(handle);
  SERVICE_STATUS status = running_status();
  if (!SetServiceStatus(handle, &status)) return last_error();
  return std::nullopt;
}

// Listener first, so that SERVICE_RUNNING means "listening"; then serve on the I/O loops, the
// first on this thread, until the server engine ends.
std::optional<ServiceError> run_service(http::IoLoops& loops, boost::asio::thread_pool& jobs) {
  static Hub hub{ALLOWED_EXE_SHA256};
  http::ControlServer server(loops, jobs, hub);
  if (auto failure = server.listen()) fatal(*failure);
  if (auto error = register_and_report()) return error;
  server.start();
  loops.run();
  return std::nullopt;
}

}  // namespace

std::variant<std::wstring, ServiceError> to_wide_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) {
    return ServiceError{ServiceError::Kind::ArgumentHasNulByte, std::string(what), 0, {}};
  }
  std::wstring wide;
  if (!text.empty()) {
    const int size = static_cast<int>(text.size());
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length <= 0) return last_error();
    wide.resize(static_cast<std::size_t>(length));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
  }
  return wide;  // c_str() supplies the terminating NUL
}

std::string system_message(DWORD code) {
  return platform::win::os_error_message(static_cast<int>(code));
}

ServiceError winapi_error(DWORD code) {
  return ServiceError{ServiceError::Kind::Winapi, {}, code, system_message(code)};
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

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  const ControlDecision decision = decide_control(control);
  if (!decision.stop) return decision.result;
  // Without the stopped report the manager would count the exit as a crash. Nothing is drained:
  // the listener, requests in flight and the hub are cut off, and a launched child keeps running.
  if (SERVICE_STATUS_HANDLE handle = status_handle.load()) {
    SERVICE_STATUS status = stopped_status();
    SetServiceStatus(handle, &status);
  }
  TerminateProcess(GetCurrentProcess(), 0);
  ExitProcess(0);  // not reached: terminating the current process does not return
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
  name_this_thread("service-main");
  try {
    // The start arguments are converted, as any service's are, and not used.
    std::vector<std::string> arguments;
    for (DWORD i = 0; i < argc && argv != nullptr; ++i) {
      arguments.push_back(argv[i] ? platform::win::to_utf8(argv[i]) : std::string());
    }

    const unsigned io_workers = http::io_worker_count();
    http::IoLoops loops(io_workers);
    boost::asio::thread_pool jobs(std::max(4u, io_workers));
    // A registration or report failure leaves the service silent; there is no one to tell.
    (void)run_service(loops, jobs);
    loops.stop();
    jobs.stop();
    jobs.join();
  } catch (const std::exception& error) {
    fatal(error.what());
  }
}

}  // namespace tallowen::service

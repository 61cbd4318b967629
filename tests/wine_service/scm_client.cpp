// A small Service Control Manager client for the service's end-to-end tests (Wine's sc.exe has no
// interrogate, pause or queryex). Prints key=value facts on standard output; the driver script
// judges them. Exit code 0 when the verb could be carried out, 2 otherwise.
//
//   create BINPATH      own-process, demand-start service TallowenHelperService
//   delete
//   start [SECONDS]     StartServiceW, then poll until RUNNING or the deadline (default 20 s)
//   query               state, controls accepted, pid, exit codes
//   config              binary path, start type, description and failure actions as registered
//   version FILE        the version resource of FILE: file and product version, product name,
//                       description
//   interrogate | pause  send the control; print ok or the error code
//   stop [SECONDS]      open the service process, send Stop, wait for the process, poll for STOPPED
//   message CODE        the system's text for CODE, trailing white space removed
//   alive PID | kill PID  whether a process runs; terminate it
//   handles PID [--each-line]  the number of handles the process holds; with --each-line,
//                       once per line read from standard input (a cheap counter to poll)
//   drive-type ROOT     GetDriveTypeW of a root such as R:\ (4: a network drive)
//   silent-pipe NAME SECONDS  holds \\.\pipe\NAME open to clients, never writing to them, for
//                       SECONDS; prints listening once a client of its own has connected
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "tools/tallowenctl/service_admin_windows.hpp"

namespace {

using tallowen::ctl::state_name;

constexpr wchar_t SERVICE_NAME[] = L"TallowenHelperService";

struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const noexcept { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

int fail(const char* what) {
  std::printf("%s_error=%lu\n", what, GetLastError());
  return 2;
}

std::string controls_text(DWORD accepted) {
  struct Flag {
    DWORD bit;
    const char* name;
  };
  static constexpr Flag flags[] = {
      {SERVICE_ACCEPT_STOP, "STOP"},
      {SERVICE_ACCEPT_PAUSE_CONTINUE, "PAUSE_CONTINUE"},
      {SERVICE_ACCEPT_SHUTDOWN, "SHUTDOWN"},
      {SERVICE_ACCEPT_PARAMCHANGE, "PARAMCHANGE"},
      {SERVICE_ACCEPT_PRESHUTDOWN, "PRESHUTDOWN"},
  };
  std::string out;
  for (const Flag& flag : flags) {
    if ((accepted & flag.bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += flag.name;
  }
  char raw[32];
  std::snprintf(raw, sizeof raw, "%s0x%lx", out.empty() ? "" : ",", accepted);
  return out + raw;
}

ServiceHandle open_manager() {
  return ServiceHandle(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
}

ServiceHandle open_service(SC_HANDLE manager) {
  return ServiceHandle(OpenServiceW(manager, SERVICE_NAME, SERVICE_ALL_ACCESS));
}

bool query(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed) != 0;
}

void print_status(const SERVICE_STATUS_PROCESS& status) {
  std::printf("state=%s\ncontrols=%s\npid=%lu\nwin32_exit_code=%lu\nservice_exit_code=%lu\n",
              state_name(status.dwCurrentState), controls_text(status.dwControlsAccepted).c_str(),
              status.dwProcessId, status.dwWin32ExitCode, status.dwServiceSpecificExitCode);
}

// Polls until the state is no longer START_PENDING/STOP_PENDING, or is `wanted`, or time is up.
bool wait_for_state(SC_HANDLE service, DWORD wanted, std::chrono::seconds limit,
                    SERVICE_STATUS_PROCESS& status) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!query(service, status)) return false;
    if (status.dwCurrentState == wanted) return true;
    if (std::chrono::steady_clock::now() >= deadline) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::wstring widen(const char* text) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), length);
  out.resize(out.size() - 1);
  return out;
}

std::string narrow(std::wstring_view text) {
  const int size = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

std::chrono::seconds seconds_arg(int argc, char** argv, int index, long fallback) {
  return std::chrono::seconds(argc > index ? std::strtol(argv[index], nullptr, 10) : fallback);
}

// The handles a process holds, counted in the system's handle table: Wine's
// GetProcessHandleCount answers 0 for any other process.
struct SystemHandleEntry {
  void* object;
  ULONG_PTR process_id;
  ULONG_PTR handle_value;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG handle_attributes;
  ULONG reserved;
};
struct SystemHandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  SystemHandleEntry entries[1];
};
constexpr ULONG SYSTEM_EXTENDED_HANDLE_INFORMATION = 64;
constexpr LONG STATUS_INFO_LENGTH_MISMATCH = static_cast<LONG>(0xC0000004);

std::optional<std::size_t> handle_count(DWORD pid) {
  using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return std::nullopt;
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    ULONG needed = 0;
    const LONG status = query(SYSTEM_EXTENDED_HANDLE_INFORMATION, buffer.data(),
                              static_cast<ULONG>(buffer.size()), &needed);
    if (status == STATUS_INFO_LENGTH_MISMATCH) {
      buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
      continue;
    }
    if (status < 0) return std::nullopt;
    break;
  }
  const auto* table = reinterpret_cast<const SystemHandleTable*>(buffer.data());
  std::size_t count = 0;
  for (ULONG_PTR i = 0; i < table->count; ++i) {
    if (table->entries[i].process_id == pid) ++count;
  }
  return count;
}

// Waits for the next line on standard input; false at its end.
bool next_line() {
  for (int c = std::getchar(); c != '\n'; c = std::getchar()) {
    if (c == EOF) return false;
  }
  return true;
}

int run(std::string_view verb, int argc, char** argv) {
  if (verb == "message") {
    if (argc < 3) return 2;
    wchar_t buffer[4096];
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       std::strtoul(argv[2], nullptr, 10), 0, buffer, 4096, nullptr);
    std::wstring text(buffer, length);
    while (!text.empty() &&
           std::wstring_view(L" \t\r\n\v\f").find(text.back()) != std::wstring::npos) {
      text.pop_back();
    }
    std::printf("%s\n", narrow(text).c_str());
    return 0;
  }
  if (verb == "handles") {
    if (argc < 3) return 2;
    const DWORD pid = std::strtoul(argv[2], nullptr, 10);
    const bool each_line = argc > 3 && std::string_view(argv[3]) == "--each-line";
    do {
      const auto count = handle_count(pid);
      if (!count) return fail("handle_count");
      std::printf("handles=%lu\n", static_cast<unsigned long>(*count));
      std::fflush(stdout);
    } while (each_line && next_line());
    return 0;
  }
  if (verb == "drive-type") {
    if (argc < 3) return 2;
    std::printf("drive_type=%u\n", GetDriveTypeW(widen(argv[2]).c_str()));
    return 0;
  }
  if (verb == "silent-pipe") {
    if (argc < 4) return 2;
    const std::wstring name = L"\\\\.\\pipe\\" + widen(argv[2]);
    // More free instances than the service has job threads.
    std::vector<Handle> instances;
    for (int i = 0; i < 16; ++i) {
      HANDLE instance = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                         PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
      if (instance == INVALID_HANDLE_VALUE) return fail("create_pipe");
      instances.emplace_back(instance);
    }
    // The pipe takes clients: a connection of its own shows it.
    HANDLE client = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE) return fail("connect_pipe");
    const Handle own_client(client);
    std::printf("listening\n");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(seconds_arg(argc, argv, 3, 600).count() * 1000));
    return 0;
  }
  if (verb == "alive" || verb == "kill") {
    if (argc < 3) return 2;
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE,
                               FALSE, std::strtoul(argv[2], nullptr, 10)));
    if (!process) return fail("open_process");
    if (verb == "kill") {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), 10000);
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return fail("exit_code");
    std::printf("alive=%s\n", code == STILL_ACTIVE ? "yes" : "no");
    return 0;
  }

  if (verb == "version") {
    if (argc < 3) return 2;
    const std::wstring file = widen(argv[2]);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return fail("version_size");
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return fail("version_info");
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length)) {
      return fail("version_fixed");
    }
    std::printf("file_version=%u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS),
                LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                LOWORD(fixed->dwFileVersionLS));
    for (const wchar_t* name : {L"FileVersion", L"ProductVersion", L"ProductName",
                                L"FileDescription", L"OriginalFilename"}) {
      wchar_t* value = nullptr;
      const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
      if (!VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void**>(&value), &length)) {
        continue;
      }
      std::printf("%s=%s\n", narrow(name).c_str(), narrow(value).c_str());
    }
    return 0;
  }

  ServiceHandle manager = open_manager();
  if (!manager) return fail("open_manager");

  if (verb == "create") {
    if (argc < 3) return 2;
    const std::wstring bin_path = widen(argv[2]);
    ServiceHandle service(
        CreateServiceW(manager.get(), SERVICE_NAME, SERVICE_NAME, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       bin_path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) return fail("create");
    std::printf("created\n");
    return 0;
  }

  ServiceHandle service = open_service(manager.get());
  if (!service) return fail("open_service");
  SERVICE_STATUS_PROCESS status{};

  if (verb == "delete") {
    if (!DeleteService(service.get())) return fail("delete");
    std::printf("deleted\n");
    return 0;
  }
  if (verb == "query") {
    if (!query(service.get(), status)) return fail("query");
    print_status(status);
    return 0;
  }
  if (verb == "config") {
    DWORD needed = 0;
    QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    std::vector<unsigned char> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service.get(), config, needed, &needed)) return fail("config");
    std::printf("service_type=0x%lx\nstart_type=%lu\nbinary_path=%s\n", config->dwServiceType,
                config->dwStartType, narrow(config->lpBinaryPathName).c_str());
    // Each optional part is printed as far as the manager answers it.
    QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
    buffer.assign(needed + sizeof(SERVICE_DESCRIPTIONW), 0);
    if (QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &needed)) {
      const auto* text = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data());
      std::printf("description=%s\n",
                  text->lpDescription ? narrow(text->lpDescription).c_str() : "");
    } else {
      std::printf("description_error=%lu\n", GetLastError());
    }
    needed = 0;
    QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
    buffer.assign(needed + sizeof(SERVICE_FAILURE_ACTIONSW), 0);
    if (QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &needed)) {
      const auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
      std::string actions;
      for (DWORD i = 0; i < failure->cActions; ++i) {
        if (!actions.empty()) actions += ',';
        actions += std::to_string(failure->lpsaActions[i].Type) + "/" +
                   std::to_string(failure->lpsaActions[i].Delay);
      }
      std::printf("reset_period=%lu\nfailure_actions=%s\n", failure->dwResetPeriod,
                  actions.c_str());
    } else {
      std::printf("failure_actions_error=%lu\n", GetLastError());
    }
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    if (QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                             reinterpret_cast<BYTE*>(&flag), sizeof flag, &needed)) {
      std::printf("failure_actions_on_error=%d\n", flag.fFailureActionsOnNonCrashFailures);
    } else {
      std::printf("failure_actions_flag_error=%lu\n", GetLastError());
    }
    SERVICE_DELAYED_AUTO_START_INFO delayed{};
    if (QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                             reinterpret_cast<BYTE*>(&delayed), sizeof delayed, &needed)) {
      std::printf("delayed_auto_start=%d\n", delayed.fDelayedAutostart);
    } else {
      std::printf("delayed_auto_start_error=%lu\n", GetLastError());
    }
    return 0;
  }
  if (verb == "start") {
    if (!StartServiceW(service.get(), 0, nullptr)) return fail("start");
    // Windows may return before the first report; Wine returns after it.
    if (!wait_for_state(service.get(), SERVICE_RUNNING, seconds_arg(argc, argv, 2, 20), status)) {
      return fail("query");
    }
    print_status(status);
    return 0;
  }
  if (verb == "interrogate" || verb == "pause") {
    SERVICE_STATUS reported{};
    const DWORD control = verb == "pause" ? SERVICE_CONTROL_PAUSE : SERVICE_CONTROL_INTERROGATE;
    if (!ControlService(service.get(), control, &reported)) {
      std::printf("control_error=%lu\n", GetLastError());  // a refusal is a fact to report
      return 0;
    }
    std::printf("control=ok\nreported_state=%s\n", state_name(reported.dwCurrentState));
    return 0;
  }
  if (verb == "stop") {
    if (!query(service.get(), status)) return fail("query");
    // Opened before the Stop: the process is gone right after it, and only this handle tells how
    // it ended.
    Handle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, status.dwProcessId));
    if (!process) return fail("open_process");
    SERVICE_STATUS reported{};
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &reported)) {
      std::printf("control=ok\n");
    } else {
      // A handler that ends the process never answers: Wine reports the broken pipe (109).
      std::printf("control_error=%lu\n", GetLastError());
    }
    const DWORD limit = static_cast<DWORD>(seconds_arg(argc, argv, 2, 20).count() * 1000);
    if (WaitForSingleObject(process.get(), limit) != WAIT_OBJECT_0) {
      std::printf("process=still-running\n");
      return 2;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return fail("exit_code");
    std::printf("process_exit_code=%lu\n", code);
    if (!wait_for_state(service.get(), SERVICE_STOPPED, seconds_arg(argc, argv, 2, 20), status)) {
      return fail("query");
    }
    print_status(status);
    return 0;
  }
  std::printf("unknown verb\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // "\n", not "\r\n": the driver script parses lines
  if (argc < 2) {
    std::printf("usage: scm_client VERB [ARG]\n");
    return 2;
  }
  const int code = run(argv[1], argc, argv);
  std::fflush(stdout);
  return code;
}

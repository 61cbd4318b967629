// Windows: the command line as UTF-8, and the service manager verbs install, uninstall and
// status. Each needs an elevated process.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/windows/system_windows.hpp"
#include "platform/windows/unique_handle.hpp"
#include "tools/tallowenctl/client.hpp"
#include "tools/tallowenctl/service_admin_windows.hpp"
#include "tools/tallowenctl/system.hpp"

namespace tallowen::ctl {

namespace {

using platform::win::to_utf8;
using platform::win::UniqueHandle;

// unique_ptr does not run its deleter on null, so a failed open can be wrapped first and tested
// afterwards. Each handle is closed when its holder leaves scope, on the early error returns too.
struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const noexcept { ::CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

struct KeyCloser {
  void operator()(HKEY key) const noexcept { ::RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// For memory the system allocates with LocalAlloc and hands to the caller: here security
// descriptors, SIDs and SID strings.
struct LocalFreer {
  void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};
// T is the pointer type as the Windows headers name it. LocalMemory<PSID> becomes a
// unique_ptr<void>, because PSID is a plain void pointer.
template <typename T>
using LocalMemory = std::unique_ptr<std::remove_pointer_t<T>, LocalFreer>;

constexpr wchar_t DISPLAY_NAME[] = L"Tallowen Helper Service";
constexpr wchar_t DESCRIPTION[] =
    L"Launches the one executable pinned by its SHA-256 for local clients, stops it and keeps its "
    L"standard error, over HTTP on 127.0.0.1:47890.";
// A named constant rather than an expression at the call, because register_event_source passes its
// address to the registry as the four bytes of a REG_DWORD.
constexpr DWORD EVENT_TYPES =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

// One line on standard error: what failed, the code and the system's text for it.
int report(const char* what, DWORD code, int exit_code = EXIT_FAILED) {
  // The code comes in as an argument, so the caller has read GetLastError before anything here can
  // overwrite it. The text may be empty, and the colon is then left out as well.
  const std::string text = platform::win::os_error_message(static_cast<int>(code));
  std::fprintf(stderr, "tallowenctl: %s failed: error %lu%s%s\n", what, code,
               text.empty() ? "" : ": ", text.c_str());
  return exit_code;
}

// For refusals that have no system error to show. It returns exit_code unchanged, so that a verb
// can print and leave in one return statement.
int refuse(const char* reason, int exit_code) {
  std::fprintf(stderr, "tallowenctl: %s\n", reason);
  return exit_code;
}

// Three answers: true, false, or nothing when the token could not be opened or queried. Callers
// must not treat nothing as false, or an unreadable token would block every verb.
std::optional<bool> token_elevated() {
  UniqueHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return std::nullopt;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    return std::nullopt;
  }
  return elevation.TokenIsElevated != 0;
}

int refuse_not_elevated(const char* verb) {
  std::fprintf(stderr,
               "tallowenctl: %s needs an elevated process: run it from a prompt opened "
               "as administrator\n",
               verb);
  return EXIT_NOT_ELEVATED;
}

// The service manager, opened with access, once the process is known to be elevated; else the
// exit code of the refusal.
std::variant<ServiceHandle, int> open_manager(const char* verb, DWORD access) {
  // Elevation is judged twice: first by the token alone, which spares a call bound to be refused,
  // then together with the manager's error. With an unknown elevation the first test passes, and
  // ERROR_ACCESS_DENIED from the manager still ends in the same message.
  const std::optional<bool> elevated = token_elevated();
  if (refused_for_elevation(elevated, std::nullopt)) return refuse_not_elevated(verb);
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) {
    const DWORD error = ::GetLastError();
    if (refused_for_elevation(elevated, error)) return refuse_not_elevated(verb);
    return report("opening the service manager", error);
  }
  return manager;
}

// The service, opened with access; else the exit code of the failure (EXIT_NOT_INSTALLED when
// there is no such service).
std::variant<ServiceHandle, int> open_service(const char* verb, SC_HANDLE manager, DWORD access) {
  // The access asked for here must cover each later call on the handle, since rights are checked
  // when the service is opened. A missing right would show up only when that later call fails.
  ServiceHandle service(::OpenServiceW(manager, SERVICE_NAME, access));
  if (service) return service;
  const DWORD error = ::GetLastError();
  if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
    return refuse("TallowenHelperService is not installed", EXIT_NOT_INSTALLED);
  }
  if (error == ERROR_ACCESS_DENIED) return refuse_not_elevated(verb);
  return report("opening the service", error);
}

// One snapshot of the state, process id and exit codes. Nothing is returned when the query fails,
// and GetLastError then holds the reason.
std::optional<SERVICE_STATUS_PROCESS> query_status(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
    return std::nullopt;
  }
  return status;
}

std::optional<std::wstring> own_path() {
  std::wstring path(MAX_PATH, L'\0');
  // GetModuleFileNameW cuts a path that does not fit and returns the buffer size, so a length
  // equal to the size means "try again with twice the room": 260, 520, 1040 characters and so on.
  // A shorter length excludes the terminator and is the exact size of the path.
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::nullopt;
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The event source: the service's executable as the message file, error, warning and information
// events.
DWORD register_event_source(const std::wstring& executable) {
  // The registry functions return their error instead of setting GetLastError, so the status is
  // passed on directly. A key that already exists is opened rather than refused, and its two
  // values are overwritten.
  HKEY raw = nullptr;
  LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, EVENT_SOURCE_KEY, 0, nullptr, 0,
                                     KEY_SET_VALUE, nullptr, &raw, nullptr);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  const Key key(raw);
  // The size is in bytes and includes the terminating null, as the registry expects for strings: a
  // path of 10 characters gives (10 + 1) * 2 = 22.
  const auto bytes = static_cast<DWORD>((executable.size() + 1) * sizeof(wchar_t));
  status = ::RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE*>(executable.c_str()), bytes);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  status = ::RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&EVENT_TYPES), sizeof EVENT_TYPES);
  return static_cast<DWORD>(status);
}

// A key that is already gone counts as success. The rollback in install relies on this, as it may
// run before the key was ever created.
DWORD remove_event_source() {
  const LSTATUS status = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, EVENT_SOURCE_KEY);
  return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(status);
}

// Description, failure actions (also on a stop with an error) and delayed start of a service just
// created; the name of the step that failed and its error, or nothing.
std::optional<std::pair<const char*, DWORD>> configure(SC_HANDLE service, const StartType& start) {
  // The structure takes a pointer to non-const text, so the constant is copied into a string that
  // can give one.
  std::wstring description = DESCRIPTION;
  SERVICE_DESCRIPTIONW text{description.data()};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text)) {
    return std::pair{"setting the description", ::GetLastError()};
  }

  // The array takes its length from RESTART_DELAYS_MS, so a delay added there is registered
  // without a change here. The manager repeats the last action for failures beyond the end of the
  // list, which makes the 60 s entry cover the third and later ones.
  SC_ACTION actions[std::size(RESTART_DELAYS_MS)];
  for (std::size_t i = 0; i < std::size(RESTART_DELAYS_MS); ++i) {
    actions[i] = SC_ACTION{SC_ACTION_RESTART, RESTART_DELAYS_MS[i]};
  }
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = FAILURE_RESET_SECONDS;
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return std::pair{"setting the failure actions", ::GetLastError()};
  }
  // Without this flag the manager applies the actions only when the process ends without reporting
  // SERVICE_STOPPED. With it, a stop reported with a nonzero exit code counts as a failure too.
  SERVICE_FAILURE_ACTIONS_FLAG on_error{TRUE};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_error)) {
    const DWORD error = ::GetLastError();
    // A manager that does not know the setting (wine's, for one) still restarts after a crash.
    if (error != ERROR_INVALID_LEVEL) return std::pair{"setting the failure actions flag", error};
    std::fprintf(stderr,
                 "tallowenctl: note: the service manager does not support failure actions on a "
                 "stop with an error; they apply after a crash only\n");
  }

  // CreateServiceW has no start type for a delayed start: the service is created as
  // SERVICE_AUTO_START and the delay is added here. If the manager does not know the setting, the
  // plain automatic start remains and the install still succeeds.
  if (start.delayed) {
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_INVALID_LEVEL) return std::pair{"setting delayed automatic start", error};
      std::fprintf(stderr,
                   "tallowenctl: note: the service manager does not support a delayed automatic "
                   "start; the service starts automatically with the others\n");
    }
  }
  return std::nullopt;
}

// The user this process runs as (the installing administrator), in a buffer of its own.
std::vector<std::byte> own_user() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  const UniqueHandle token(raw);
  // The first query has no buffer and serves only to learn the size. If it fails for another
  // reason, size stays 0 and the test below returns an empty buffer.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // The buffer holds a TOKEN_USER and, behind it, the SID that its pointer refers to. The SID is
  // therefore valid only as long as this vector lives, and a copy of the structure alone would not
  // keep it.
  std::vector<std::byte> user(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
    return {};
  }
  return user;
}

// Who other than administrators could change path (see untrusted_writer); a failure to read its
// permissions counts as such a writer.
std::optional<std::string> writer_of(const std::wstring& path, const std::vector<std::byte>& user) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  // Owner and access list are the two parts untrusted_writer judges, so both must be requested. A
  // part left out would be missing from the descriptor and be reported as a finding.
  const DWORD error = ::GetNamedSecurityInfoW(
      path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
      nullptr, nullptr, nullptr, &raw);
  if (error != ERROR_SUCCESS) {
    return "anyone, as far as is known: its permissions could not be read (error " +
           std::to_string(error) + ")";
  }
  const LocalMemory<PSECURITY_DESCRIPTOR> security(raw);
  // An empty buffer from own_user becomes a null SID, which untrusted_writer skips. The check is
  // then stricter: a folder owned by the installing user is refused like one owned by any other
  // user.
  const PSID installer =
      user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  const PSID trusted[] = {installer};
  return untrusted_writer(security.get(), trusted);
}

// The service runs with high rights whatever is in its folder: a DLL planted there, or a replaced
// executable, would run with them. Refused unless allowed, then only warned about.
std::optional<int> check_folder(const std::wstring& executable, bool allow_writable) {
  std::wstring folder = executable.substr(0, executable.find_last_of(L"\\/") + 1);
  if (folder.size() > 3) folder.pop_back();  // C:\dir\ -> C:\dir; a root keeps its backslash
  const std::vector<std::byte> user = own_user();
  // The pairs hold references, not copies, so folder and executable must outlive the loop. Both
  // are checked, since a file can have looser permissions than the folder it lies in.
  const std::pair<const char*, const std::wstring&> checked[] = {{"folder", folder},
                                                                 {"executable", executable}};
  for (const auto& [what, path] : checked) {
    const std::optional<std::string> writer = writer_of(path, user);
    if (!writer) continue;
    // Without the option the first finding ends the install. With it the loop goes on, so the
    // folder and the executable can each get a warning.
    if (!allow_writable) {
      std::fprintf(stderr,
                   "tallowenctl: the service's %s %s can be changed by %s, who is not an "
                   "administrator: the service would run their code with its rights. Install "
                   "from a folder only administrators can write to (as under Program Files), "
                   "or pass --allow-writable-folder to install anyway\n",
                   what, to_utf8(path).c_str(), writer->c_str());
      return EXIT_WRITABLE_FOLDER;
    }
    std::fprintf(stderr,
                 "tallowenctl: warning: the service's %s %s can be changed by %s, who is not an "
                 "administrator; installed anyway (--allow-writable-folder)\n",
                 what, to_utf8(path).c_str(), writer->c_str());
  }
  return std::nullopt;
}

// Checks come first and changes last: arguments, the executable's presence and its permissions are
// settled before the manager is opened, so a refusal up to there leaves nothing to undo. The
// service is registered but not started.
int install(const std::vector<std::string>& args) {
  // The dereference relies on "demand" being in the table of parse_start_type; renaming that entry
  // means changing this line too.
  StartType start = *parse_start_type("demand");
  bool allow_writable = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--allow-writable-folder") {
      allow_writable = true;
      continue;
    }
    std::optional<StartType> parsed;
    // The value is consumed together with its option by ++i. A --start at the end of the line, an
    // unknown value and an unknown argument all leave parsed empty and end in the same usage
    // message. When --start is given twice, the last one counts.
    if (args[i] == "--start" && i + 1 < args.size()) parsed = parse_start_type(args[++i]);
    if (!parsed) {
      return refuse(
          "install takes only --start demand|auto|delayed-auto and --allow-writable-folder",
          EXIT_USAGE);
    }
    start = *parsed;
  }

  const std::optional<std::wstring> tool = own_path();
  if (!tool) return report("finding the tool's own path", ::GetLastError());
  const std::wstring executable = service_executable(*tool);
  if (::GetFileAttributesW(executable.c_str()) == INVALID_FILE_ATTRIBUTES) {
    std::fprintf(stderr, "tallowenctl: %s not found beside the tool\n",
                 to_utf8(executable).c_str());
    return EXIT_FAILED;
  }

  if (const std::optional<int> refused = check_folder(executable, allow_writable)) return *refused;

  // SC_MANAGER_CREATE_SERVICE is the right CreateServiceW needs; uninstall and status do without
  // it.
  auto opened = open_manager("install", SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (const int* code = std::get_if<int>(&opened)) return *code;
  const ServiceHandle manager = std::move(std::get<ServiceHandle>(opened));

  const std::wstring binary_path = service_binary_path(executable);
  // The handle is opened with full access because configure changes settings through it, restart
  // actions need the right to start the service, and the rollback deletes through it. No account
  // is named, so the service runs as LocalSystem, which is why check_folder comes before this
  // call.
  ServiceHandle service(
      ::CreateServiceW(manager.get(), SERVICE_NAME, DISPLAY_NAME, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, start.start_type, SERVICE_ERROR_NORMAL,
                       binary_path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SERVICE_EXISTS) {
      return refuse("TallowenHelperService is already installed", EXIT_ALREADY_INSTALLED);
    }
    if (error == ERROR_ACCESS_DENIED) return refuse_not_elevated("install");
    return report("creating the service", error);
  }

  // From here on the service exists, so a failure no longer returns at once: it is kept in failed,
  // with its error code, until the rollback has run. The calls made by the rollback therefore
  // cannot replace the error that is reported.
  auto failed = configure(service.get(), start);
  if (!failed) {
    if (const DWORD error = register_event_source(executable); error != ERROR_SUCCESS) {
      failed = std::pair{"registering the event source", error};
    }
  }
  if (failed) {
    // Half a registration is worse than none.
    ::DeleteService(service.get());
    remove_event_source();
    return report(failed->first, failed->second);
  }
  std::printf("TallowenHelperService installed (%s start): %s\n", start.name,
              to_utf8(binary_path).c_str());
  return EXIT_OK;
}

// Sends Stop unless the service is stopped and waits for SERVICE_STOPPED; false after the
// deadline or when the state cannot be read.
bool stop_and_wait(SC_HANDLE service, std::chrono::seconds limit) {
  // A service that is already stopped returns true here without being sent a control, which would
  // fail for it.
  auto status = query_status(service);
  if (!status) return false;
  if (status->dwCurrentState == SERVICE_STOPPED) return true;
  SERVICE_STATUS reported{};
  // Failures are judged by the state that follows: a stop in progress refuses a second control,
  // and a handler that ends its process may break the control's pipe before it answers.
  ::ControlService(service, SERVICE_CONTROL_STOP, &reported);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The state is polled every 100 ms, so a limit of 30 s allows about 300 looks. The steady clock
  // keeps a change of the system time from stretching or cutting the wait.
  while (std::chrono::steady_clock::now() < deadline) {
    status = query_status(service);
    if (!status) return false;
    if (status->dwCurrentState == SERVICE_STOPPED) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

int uninstall(const std::vector<std::string>& args) {
  if (args.size() != 1) return refuse("uninstall takes no arguments", EXIT_USAGE);
  auto opened = open_manager("uninstall", SC_MANAGER_CONNECT);
  if (const int* code = std::get_if<int>(&opened)) return *code;
  const ServiceHandle manager = std::move(std::get<ServiceHandle>(opened));
  // One right for each later use of the handle: SERVICE_STOP and SERVICE_QUERY_STATUS for
  // stop_and_wait, DELETE for DeleteService.
  auto found =
      open_service("uninstall", manager.get(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (const int* code = std::get_if<int>(&found)) return *code;
  const ServiceHandle service = std::move(std::get<ServiceHandle>(found));

  // The stop has to come before the deletion: DeleteService does not end a running service, it
  // only marks it, and the entry stays until the service has stopped and its handles are closed.
  if (!stop_and_wait(service.get(), std::chrono::seconds(30))) {
    return refuse("TallowenHelperService did not stop within 30 s; it stays installed",
                  EXIT_FAILED);
  }
  if (!::DeleteService(service.get())) {
    // An earlier deletion may still be waiting for other open handles, such as those of a
    // management console. The goal is then already reached, and the event source is still removed.
    const DWORD error = ::GetLastError();
    if (error != ERROR_SERVICE_MARKED_FOR_DELETE) return report("deleting the service", error);
  }
  if (const DWORD error = remove_event_source(); error != ERROR_SUCCESS) {
    return report("removing the event source", error);
  }
  std::printf("TallowenHelperService stopped and removed\n");
  return EXIT_OK;
}

// Nothing means the manager did not answer, which differs from an answer of false; the caller
// decides what to show for it.
std::optional<bool> delayed_auto_start(SC_HANDLE service) {
  SERVICE_DELAYED_AUTO_START_INFO info{};
  DWORD needed = 0;
  if (!::QueryServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                              reinterpret_cast<BYTE*>(&info), sizeof info, &needed)) {
    return std::nullopt;
  }
  return info.fDelayedAutostart != FALSE;
}

struct RegisteredConfig {
  DWORD start_type;
  std::wstring binary_path;  // as registered: quoted by install
};

// Asks twice: a call without a buffer yields the size in needed, the second fills the buffer. Any
// error other than ERROR_INSUFFICIENT_BUFFER on the first call means there is no size to go by.
std::optional<RegisteredConfig> registered_config(SC_HANDLE service) {
  DWORD needed = 0;
  ::QueryServiceConfigW(service, nullptr, 0, &needed);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(service, config, needed, &needed)) return std::nullopt;
  // lpBinaryPathName points into buffer, which is gone after the return, so the path is copied
  // into a string of its own.
  return RegisteredConfig{config->dwStartType,
                          config->lpBinaryPathName ? config->lpBinaryPathName : L""};
}

// The caller rules the registered executable was built with: what its --version prints after its
// first line. Empty when it cannot be run or says nothing in time.
std::string built_caller_rules(const std::wstring& binary_path) {
  // Handles are inherited only if marked so, and this marks both ends of the pipe. The child needs
  // just the write end, so the mark is taken off the read end right after.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (!::CreatePipe(&read_raw, &write_raw, &inherit, 0)) return {};
  UniqueHandle read_end(read_raw);
  UniqueHandle write_end(write_raw);
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end.get();
  startup.hStdError = write_end.get();
  // The registered path already carries its quotes, so the option can simply be appended:
  // "C:\Program Files\T\TallowenHelperService.exe" --version. CreateProcessW may write into the
  // command line, hence a string of its own rather than a constant.
  std::wstring command = binary_path + L" --version";
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &info)) {
    return {};
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  // Must happen before the reading starts. While this process holds a write end too, the pipe
  // never reports its end, and ReadFile would go on waiting after the child has exited.
  write_end.reset();
  std::string output;
  std::array<char, 4096> chunk;
  DWORD got = 0;
  // Reading ends when the child's side is closed, which makes ReadFile fail, or once 65536 bytes
  // are reached. The size is tested before each read of up to 4096 bytes, so the output can exceed
  // the limit by part of one chunk.
  while (
      output.size() < 65536 &&
      ::ReadFile(read_end.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) &&
      got > 0) {
    output.append(chunk.data(), got);
  }
  ::WaitForSingleObject(process.get(), 10'000);
  // Its standard output is in text mode: "\r\n" line ends.
  std::erase(output, '\r');
  // Output of "v1\nrule a\nrule b\n" gives "rule a\nrule b\n". Without a line end there is nothing
  // after the first line, and the result is empty.
  const std::size_t first_line = output.find('\n');
  return first_line == std::string::npos ? std::string() : output.substr(first_line + 1);
}

int status(const std::vector<std::string>& args) {
  if (args.size() != 1) return refuse("status takes no arguments", EXIT_USAGE);
  auto opened = open_manager("status", SC_MANAGER_CONNECT);
  if (const int* code = std::get_if<int>(&opened)) return *code;
  const ServiceHandle manager = std::move(std::get<ServiceHandle>(opened));
  auto found = open_service("status", manager.get(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  if (const int* code = std::get_if<int>(&found)) return *code;
  const ServiceHandle service = std::move(std::get<ServiceHandle>(found));

  // This single snapshot serves both the printed lines and the later decision to ping, so they
  // agree even if the service changes state in between.
  const auto state = query_status(service.get());
  if (!state) return report("querying the service's state", ::GetLastError());
  const auto config = registered_config(service.get());
  if (!config) return report("querying the service's configuration", ::GetLastError());
  // Wine, for one, does not answer this query; a plain automatic start is then shown.
  const bool delayed = delayed_auto_start(service.get()).value_or(false);

  std::printf("state: %s\n", state_name(state->dwCurrentState));
  std::printf("process id: %lu\n", state->dwProcessId);
  std::printf("exit code: %lu\n", state->dwWin32ExitCode);
  std::printf("service exit code: %lu\n", state->dwServiceSpecificExitCode);
  std::printf("start type: %s\n", start_type_name(config->start_type, delayed).c_str());
  // The rules bring their own line ends, so the format adds none. They are passed as an argument
  // to "%s", so that a percent sign in them is printed as it stands.
  const std::string rules = built_caller_rules(config->binary_path);
  std::printf(
      "%s", rules.empty() ? "caller rules: unknown (the executable did not say)\n" : rules.c_str());
  if (state->dwCurrentState == SERVICE_RUNNING) {
    const auto answer = exchange(false, "/ping");
    // reply stays in scope in the else branches: non-null there means an answer other than 200,
    // null means no answer at all. Neither changes the exit code, which tells whether the status
    // could be read and not whether the service is well.
    if (const auto* reply = std::get_if<Reply>(&answer); reply && reply->status == 200) {
      std::printf("digest: %s\n", reply->body.c_str());
    } else if (reply) {
      std::printf("digest: none (the service answered %u %s)\n", reply->status,
                  reply->reason.c_str());
    } else {
      std::printf("digest: none (%s)\n", std::get<NoReply>(answer).reason.c_str());
    }
  }
  return EXIT_OK;
}

}  // namespace

// The match is exact, so "Auto" gives nothing. auto and delayed-auto share one start type and
// differ in the flag that configure acts on. The names are literals and outlive the returned copy.
std::optional<StartType> parse_start_type(std::string_view name) {
  static constexpr StartType TYPES[] = {
      {SERVICE_DEMAND_START, false, "demand"},
      {SERVICE_AUTO_START, false, "auto"},
      {SERVICE_AUTO_START, true, "delayed-auto"},
  };
  for (const StartType& type : TYPES) {
    if (name == type.name) return type;
  }
  return std::nullopt;
}

// The flag matters only for SERVICE_AUTO_START. The names for demand, auto and delayed-auto are
// the ones parse_start_type accepts, so a change to one belongs in the other.
std::string start_type_name(DWORD start_type, bool delayed) {
  switch (start_type) {
    case SERVICE_BOOT_START:
      return "boot";
    case SERVICE_SYSTEM_START:
      return "system";
    case SERVICE_AUTO_START:
      return delayed ? "delayed-auto" : "auto";
    case SERVICE_DEMAND_START:
      return "demand";
    case SERVICE_DISABLED:
      return "disabled";
    default:
      return "unknown (" + std::to_string(start_type) + ")";
  }
}

bool refused_for_elevation(std::optional<bool> token_elevated, std::optional<DWORD> manager_error) {
  // An empty optional equals no value, so an unknown elevation or an absent error makes its
  // comparison false. (nullopt, nullopt) gives false, (false, nullopt) gives true, and (true,
  // ERROR_ACCESS_DENIED) gives true.
  return token_elevated == false || manager_error == DWORD{ERROR_ACCESS_DENIED};
}

namespace {

// Falls back in steps: account name with SID, the SID alone when no account is found, a fixed
// phrase when even that cannot be written out. An example is BUILTIN\Users (S-1-5-32-545).
std::string sid_text(PSID sid) {
  LPWSTR raw = nullptr;
  if (!::ConvertSidToStringSidW(sid, &raw)) return "an unreadable SID";
  const LocalMemory<LPWSTR> text(raw);
  std::string described = to_utf8(text.get());
  std::array<wchar_t, 256> name{};
  std::array<wchar_t, 256> domain{};
  auto name_size = static_cast<DWORD>(name.size());
  auto domain_size = static_cast<DWORD>(domain.size());
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid, name.data(), &name_size, domain.data(), &domain_size,
                          &use)) {
    // After a successful lookup domain_size is the length without the terminator. It is 0 for
    // accounts without a domain, such as Everyone, which then appear without a leading backslash.
    const std::wstring account =
        domain_size > 0 ? std::wstring(domain.data()) + L"\\" + name.data() : name.data();
    described = to_utf8(account) + " (" + described + ")";
  }
  return described;
}

// SYSTEM, Administrators, TrustedInstaller, and CREATOR OWNER, which is in nobody's token (an
// entry for it that is not inherit-only grants nothing).
bool well_known_trusted(PSID sid) {
  for (WELL_KNOWN_SID_TYPE type :
       {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinCreatorOwnerSid}) {
    if (::IsWellKnownSid(sid, type)) return true;
  }
  // Converted once, on first use, and kept for the life of the process. If the conversion fails
  // the pointer is null and TrustedInstaller is not recognised, which makes the check stricter.
  static const LocalMemory<PSID> trusted_installer = [] {
    PSID raw = nullptr;
    ::ConvertStringSidToSidW(L"S-1-5-80-956008885-3425870976-2464297131-3549549720-1717458226",
                             &raw);
    return LocalMemory<PSID>(raw);
  }();
  return trusted_installer && ::EqualSid(sid, trusted_installer.get());
}

}  // namespace

std::optional<std::string> untrusted_writer(PSECURITY_DESCRIPTOR security,
                                            std::span<const PSID> also_trusted) {
  // Null entries in also_trusted are skipped, because EqualSid needs two valid SIDs and writer_of
  // passes null when the user is unknown.
  auto trusted = [also_trusted](PSID sid) {
    if (well_known_trusted(sid)) return true;
    for (PSID other : also_trusted) {
      if (other != nullptr && ::EqualSid(sid, other)) return true;
    }
    return false;
  };
  if (security == nullptr || !::IsValidSecurityDescriptor(security)) {
    return "no readable security descriptor";
  }
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(security, &owner, &defaulted) || owner == nullptr) {
    return "no owner";
  }
  // The owner is judged before the entries, and the loop depends on it: an entry for OWNER RIGHTS
  // may be passed over only because the owner has been found trusted here.
  if (!trusted(owner)) return "its owner " + sid_text(owner);

  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(security, &present, &dacl, &defaulted)) {
    return "no readable access list";
  }
  // A missing or null list grants everyone full access. A list that is present but has no entries
  // is the opposite and grants nothing: the loop below then does not run, and no writer is
  // reported.
  if (!present || dacl == nullptr) return "everyone (it has no access list)";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return "an unreadable access entry";
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // for what is created inside
    // A continue inside this switch moves on to the next entry of the list. Denying and auditing
    // entries grant nothing and are passed over.
    switch (header->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case SYSTEM_AUDIT_ACE_TYPE:
      case SYSTEM_ALARM_ACE_TYPE:
        continue;
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        // The same layout up to the SID.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        // One common bit is enough. Read and execute, 0x1200A9, shares none with
        // CODE_CHANGING_ACCESS and is skipped; modify, 0x1301BF, shares 0x10006 (write, append and
        // delete) and goes on to the SID check.
        if ((allowed->Mask & CODE_CHANGING_ACCESS) == 0) continue;
        // The SID is stored inside the entry, starting at this member, so the pointer is valid
        // only while the descriptor is. sid_text turns it into a string before the caller frees
        // that memory.
        PSID sid = &allowed->SidStart;
        // OWNER RIGHTS stands for the owner, who was judged above.
        if (trusted(sid) || ::IsWellKnownSid(sid, WinCreatorOwnerRightsSid)) continue;
        return sid_text(sid);
      }
      default:
        // An allowing entry of a kind not read here (object, conditional): assume the worst.
        return "an access entry of type " + std::to_string(header->AceType);
    }
  }
  return std::nullopt;
}

std::wstring service_executable(std::wstring_view tool_path) {
  // C:\Tools\tallowenctl.exe gives C:\Tools\TallowenHelperService.exe. A path without a separator
  // gives the bare file name, which is then relative to the current directory.
  const std::size_t slash = tool_path.find_last_of(L"\\/");
  const std::wstring_view folder =
      slash == std::wstring_view::npos ? std::wstring_view() : tool_path.substr(0, slash + 1);
  return std::wstring(folder) + SERVICE_FILE_NAME;
}

std::wstring service_binary_path(std::wstring_view executable) {
  // Unquoted, C:\Program Files\T\x.exe could be read as the program C:\Program with arguments. A
  // Windows file name cannot contain a quote, so nothing needs escaping.
  return L"\"" + std::wstring(executable) + L"\"";
}

const char* state_name(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

// The parameters are ignored because argv holds the arguments in the process's code page, where
// some characters may already be lost. The UTF-16 command line is split again instead and
// converted to UTF-8.
std::vector<std::string> command_line(int, char**) {
  // Binary: the service's bytes, not a text-mode "\r\n" for each "\n".
  _setmode(_fileno(stdout), _O_BINARY);
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  // Starts at 1 to leave out the program name, so that args[0] is the verb run_service_verb looks
  // at.
  for (int i = 1; i < count; ++i) args.push_back(to_utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

// The options listed here are the ones install parses, so a new option has to be added in both
// places. The view refers to a literal and stays valid for the life of the program.
std::string_view service_verbs_usage() {
  return "\n"
         "Service manager verbs (run elevated):\n"
         "  install [--start demand|auto|delayed-auto] [--allow-writable-folder]\n"
         "                    register TallowenHelperService.exe from this tool's folder as the\n"
         "                    service TallowenHelperService (demand start by default), with its\n"
         "                    event source and a restart after each failure; refused when\n"
         "                    non-administrators can change the folder or the executable\n"
         "  uninstall         stop the service, wait until it has stopped, and remove it and its\n"
         "                    event source\n"
         "  status            the service's state, process id, exit codes and start type, the\n"
         "                    caller rules its executable was built with, and while it runs\n"
         "                    the digest it answers ping with\n";
}

std::optional<int> run_service_verb(const std::vector<std::string>& args) {
  // args must not be empty: at(0) throws std::out_of_range otherwise. The verbs get the whole
  // list, verb included, which is why uninstall and status expect a size of exactly 1.
  const std::string& verb = args.at(0);
  if (verb == "install") return install(args);
  if (verb == "uninstall") return uninstall(args);
  if (verb == "status") return status(args);
  return std::nullopt;
}

}  // namespace tallowen::ctl

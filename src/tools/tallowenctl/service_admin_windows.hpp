// The decisions of the Windows service manager verbs, apart from the calls that carry them out.
#pragma once

#include <windows.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallowen::ctl {

inline constexpr wchar_t SERVICE_NAME[] = L"TallowenHelperService";
inline constexpr wchar_t SERVICE_FILE_NAME[] = L"TallowenHelperService.exe";
inline constexpr wchar_t EVENT_SOURCE_KEY[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\TallowenHelperService";

// Restart after a failure: 5 s after the first, 10 s after the second, 60 s after any later one;
// the count goes back to zero after a day without failures.
inline constexpr DWORD FAILURE_RESET_SECONDS = 24 * 60 * 60;
inline constexpr DWORD RESTART_DELAYS_MS[] = {5'000, 10'000, 60'000};

struct StartType {
  DWORD start_type;  // SERVICE_DEMAND_START or SERVICE_AUTO_START
  bool delayed;      // automatic, delayed after the other automatic services
  const char* name;  // as --start takes it
};

// The start type --start names: demand, auto or delayed-auto.
std::optional<StartType> parse_start_type(std::string_view name);

// The name of a start type as the manager reports it (delayed: whether delayed auto-start is set).
std::string start_type_name(DWORD start_type, bool delayed);

// Whether to refuse for want of elevation: the token says it is not elevated, or the service
// manager refused to open with ERROR_ACCESS_DENIED. An unknown elevation (the token could not be
// read) leaves the decision to the manager.
bool refused_for_elevation(std::optional<bool> token_elevated, std::optional<DWORD> manager_error);

// The service executable beside the tool (in the folder of tool_path).
std::wstring service_executable(std::wstring_view tool_path);

// The binary path to register for executable: quoted, so that a path with spaces is one name.
std::wstring service_binary_path(std::wstring_view executable);

// The access that lets a trustee change what the service runs from a folder or file: create or
// replace files in it (planting a DLL beside the executable is enough), write or append, delete,
// or rewrite its owner or permissions.
inline constexpr ACCESS_MASK CODE_CHANGING_ACCESS = FILE_WRITE_DATA | FILE_APPEND_DATA |
                                                    FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                                    WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Who, besides SYSTEM, Administrators and TrustedInstaller (and the SIDs in also_trusted: the
// administrator who installs), could change the folder or file that security describes: an owner
// outside them (an owner can always rewrite the permissions), an allowing entry with
// CODE_CHANGING_ACCESS for anyone else (Users, Authenticated Users, Everyone, INTERACTIVE, a user),
// or no access list at all. The first such writer, described for a message; none when there is
// none. Denying entries are not weighed against allowing ones: the answer errs towards refusing.
std::optional<std::string> untrusted_writer(PSECURITY_DESCRIPTOR security,
                                            std::span<const PSID> also_trusted);

// SERVICE_STOPPED and the like as their names.
const char* state_name(DWORD state);

}  // namespace tallowen::ctl

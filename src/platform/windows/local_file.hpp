// Whether an open handle is a regular file that a local volume serves: decided from the handle,
// not from the text of the path that was opened.
#pragma once

#include <windows.h>

namespace tallowen::platform::win {

// True only for a regular file (no directory, no reparse point, no pipe or device) on a volume
// that the system reports as local, both by its device and by the drive of its final path.
// Whatever links or junctions the path went through, the bytes come from where the handle is.
bool is_local_regular_file(HANDLE file) noexcept;

// Turns on the redirection-trust mitigation (Windows 11 22H2, Server 2022 and later): from then on
// this process follows no junction that a non-administrator created. False where the system does
// not have it; nothing else changes then.
bool enforce_redirection_trust() noexcept;

}  // namespace tallowen::platform::win

#include "platform/windows/local_file.hpp"

#include <winioctl.h>
#include <winternl.h>

#include <array>
#include <string>

namespace tallowen::platform::win {
namespace {

// From the driver kit's headers, which winternl.h leaves out.
constexpr ULONG FILE_REMOTE_DEVICE = 0x10;

// Device types of a volume whose bytes this machine's own disks serve (NTFS files report
// FILE_DEVICE_DISK on Windows, wine reports FILE_DEVICE_DISK_FILE_SYSTEM); a share reports
// FILE_DEVICE_NETWORK_FILE_SYSTEM, a pipe or a device something else again.
bool is_local_volume_device(DEVICE_TYPE type) {
  switch (type) {
    case FILE_DEVICE_DISK:
    case FILE_DEVICE_DISK_FILE_SYSTEM:
    case FILE_DEVICE_CD_ROM:
    case FILE_DEVICE_CD_ROM_FILE_SYSTEM:
    case FILE_DEVICE_DVD:
    case FILE_DEVICE_VIRTUAL_DISK:
      return true;
    default:
      return false;
  }
}

bool on_local_device(HANDLE file) {
  IO_STATUS_BLOCK status{};
  FILE_FS_DEVICE_INFORMATION device{};
  if (!NT_SUCCESS(::NtQueryVolumeInformationFile(file, &status, &device, sizeof device,
                                                 FileFsDeviceInformation))) {
    return false;
  }
  return (device.Characteristics & FILE_REMOTE_DEVICE) == 0 &&
         is_local_volume_device(device.DeviceType);
}

// The final path as \\?\X:\..., and X: not a network drive. A file reached through a link or a
// junction on a local drive has the final path of where it really is (\\?\UNC\host\... for a
// share, which has no drive letter).
bool final_path_on_local_drive(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(
        file, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return false;
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(length);
  }
  if (path.size() < 7 || !path.starts_with(L"\\\\?\\") || path.compare(5, 2, L":\\") != 0) {
    return false;
  }
  const wchar_t letter = path[4];
  if (!((letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z'))) return false;
  const std::array<wchar_t, 4> root = {letter, L':', L'\\', L'\0'};
  switch (::GetDriveTypeW(root.data())) {
    case DRIVE_REMOTE:
    case DRIVE_UNKNOWN:
    case DRIVE_NO_ROOT_DIR:
      return false;
    default:
      return true;
  }
}

}  // namespace

bool is_local_regular_file(HANDLE file) noexcept {
  if (file == nullptr || file == INVALID_HANDLE_VALUE) return false;
  if (::GetFileType(file) != FILE_TYPE_DISK) return false;
  // Opened with FILE_FLAG_OPEN_REPARSE_POINT, a link or a junction is the handle's own file: it
  // is refused whatever it points to (creating a symbolic link takes a privilege, or developer
  // mode, that any user may have been given; where it leads is for the path's owner to decide).
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) ||
      (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return false;
  }
  // Only a file served over a remote protocol (SMB, WebDAV, ...) has this information.
  FILE_REMOTE_PROTOCOL_INFO remote{};
  if (::GetFileInformationByHandleEx(file, FileRemoteProtocolInfo, &remote, sizeof remote)) {
    return false;
  }
  return on_local_device(file) && final_path_on_local_drive(file);
}

bool enforce_redirection_trust() noexcept {
  PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY policy{};
  policy.EnforceRedirectionTrust = 1;
  return ::SetProcessMitigationPolicy(ProcessRedirectionTrustPolicy, &policy, sizeof policy) != 0;
}

}  // namespace tallowen::platform::win

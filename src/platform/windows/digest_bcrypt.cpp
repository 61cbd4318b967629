// File digests through the system's SHA-256 (BCrypt), read in HASH_CHUNK_SIZE pieces.
#include <windows.h>

#include <bcrypt.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/hex.hpp"
#include "core/platform.hpp"
#include "platform/windows/digest_bcrypt.hpp"
#include "platform/windows/local_file.hpp"
#include "platform/windows/system_windows.hpp"
#include "platform/windows/unique_handle.hpp"

namespace tallowen::platform {
namespace {

constexpr std::size_t SHA256_SIZE = 32;

// Opened on first use and kept for the life of the process; null if the system refused it.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(
            ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      return BCRYPT_ALG_HANDLE{nullptr};
    }
    return handle;
  }();
  return provider;
}

struct HashDestroyer {
  void operator()(void* hash) const noexcept { ::BCryptDestroyHash(hash); }
};
using UniqueHash = std::unique_ptr<std::remove_pointer_t<BCRYPT_HASH_HANDLE>, HashDestroyer>;

// The path in full (a relative one against the current directory) when it names something on a
// local drive: X:\..., also spelled \\?\X:\... or \\.\X:\.... Anything else is refused before it is
// opened: a UNC path in any spelling or a path on a network drive would make the service
// authenticate, with its machine account, to a host the caller names; other device paths (pipes,
// raw volumes and disks, \\?\GLOBALROOT\...) name nothing that is an executable file.
std::optional<std::wstring> local_full_path(std::string_view path) {
  std::optional<std::wstring> wide = win::to_wide(path);
  if (!wide || wide->empty()) return std::nullopt;
  const DWORD size = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (size == 0) return std::nullopt;
  std::wstring full(size, L'\0');
  const DWORD length = ::GetFullPathNameW(wide->c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return std::nullopt;  // the current directory changed
  full.resize(length);

  std::wstring_view rest = full;
  if (rest.starts_with(L"\\\\?\\") || rest.starts_with(L"\\\\.\\")) rest.remove_prefix(4);
  const wchar_t letter = rest.empty() ? L'\0' : rest[0];
  const bool on_drive =
      ((letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z')) &&
      rest.substr(1, 2) == L":\\";
  if (!on_drive) return std::nullopt;
  const wchar_t root[] = {letter, L':', L'\\', L'\0'};
  if (::GetDriveTypeW(root) == DRIVE_REMOTE) return std::nullopt;
  return full;
}

}  // namespace

namespace win {

// Reads the file from its current position to the end; empty on any failure.
std::string sha256_hex_of(HANDLE file, HashPacer* pacer) {
  BCRYPT_ALG_HANDLE provider = sha256_provider();
  if (provider == nullptr) return {};
  BCRYPT_HASH_HANDLE raw_hash = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(provider, &raw_hash, nullptr, 0, nullptr, 0, 0))) {
    return {};
  }
  UniqueHash hash(raw_hash);

  // What is left to read: the pacer serves the hashing with the least left first.
  std::uint64_t left = 0;
  LARGE_INTEGER size{};
  LARGE_INTEGER position{};
  if (::GetFileSizeEx(file, &size) &&
      ::SetFilePointerEx(file, LARGE_INTEGER{}, &position, FILE_CURRENT) &&
      size.QuadPart > position.QuadPart) {
    left = static_cast<std::uint64_t>(size.QuadPart - position.QuadPart);
  }
  if (pacer != nullptr && !pacer->go_on(left)) return {};
  std::uint64_t total = 0;
  std::uint64_t sliced = 0;
  std::array<UCHAR, HASH_CHUNK_SIZE> buffer;
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
      return {};
    }
    if (read == 0) break;
    total += read;
    if (total > MAX_EXECUTABLE_BYTES) return {};  // grown past the bound while read
    sliced += read;
    if (pacer != nullptr && sliced >= HASH_SLICE_BYTES) {
      sliced = 0;
      if (!pacer->go_on(left > total ? left - total : 0)) return {};
    }
    if (!BCRYPT_SUCCESS(::BCryptHashData(hash.get(), buffer.data(), read, 0))) return {};
  }

  std::array<UCHAR, SHA256_SIZE> digest{};
  if (!BCRYPT_SUCCESS(
          ::BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    return {};
  }
  return lower_hex(digest);
}

// A regular file on a local disk, opened for reading; none for anything else.
win::UniqueHandle open_for_hashing(std::string_view path, DWORD share_mode) {
  std::optional<std::wstring> full = local_full_path(path);
  if (!full) return {};
  // Identification level only: if the path still reaches a pipe, its server can learn who the
  // service is but cannot act as it. A link or junction as the last component is opened itself,
  // to be refused.
  win::UniqueHandle file(::CreateFileW(full->c_str(), GENERIC_READ, share_mode, nullptr,
                                       OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT |
                                           SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                       nullptr));
  // The path's text said local; what was opened decides: links and junctions in the directories
  // may have led anywhere, a share included.
  if (!file || !win::is_local_regular_file(file.get())) return {};
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file.get(), &size) ||
      static_cast<std::uint64_t>(size.QuadPart) > MAX_EXECUTABLE_BYTES) {
    return {};
  }
  return file;
}

}  // namespace win

// The first start opens CNG's provider itself: not measured to be worth readying beforehand.
void prepare_digest() noexcept {}

std::string file_sha256_hex(std::string_view path) {
  win::UniqueHandle file =
      win::open_for_hashing(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (!file) return {};
  return win::sha256_hex_of(file.get());
}

}  // namespace tallowen::platform

// File digests through the system's SHA-256 (BCrypt), read in HASH_CHUNK_SIZE pieces.
#include <windows.h>

#include <bcrypt.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/platform.hpp"
#include "platform/windows/process_windows.hpp"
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

std::string to_hex(const std::array<UCHAR, SHA256_SIZE>& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (UCHAR byte : digest) {
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0f];
  }
  return hex;
}

// Reads the file from its current position to the end; empty on any failure.
std::string sha256_hex_of(HANDLE file) {
  BCRYPT_ALG_HANDLE provider = sha256_provider();
  if (provider == nullptr) return {};
  BCRYPT_HASH_HANDLE raw_hash = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(provider, &raw_hash, nullptr, 0, nullptr, 0, 0))) {
    return {};
  }
  UniqueHash hash(raw_hash);

  std::array<UCHAR, HASH_CHUNK_SIZE> buffer;
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
      return {};
    }
    if (read == 0) break;
    if (!BCRYPT_SUCCESS(::BCryptHashData(hash.get(), buffer.data(), read, 0))) return {};
  }

  std::array<UCHAR, SHA256_SIZE> digest{};
  if (!BCRYPT_SUCCESS(
          ::BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    return {};
  }
  return to_hex(digest);
}

win::UniqueHandle open_for_hashing(std::string_view path, DWORD share_mode) {
  if (path.empty()) return {};
  std::optional<std::wstring> wide = win::to_wide(path);
  if (!wide) return {};
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened, so it counts as unreadable.
  return win::UniqueHandle(::CreateFileW(wide->c_str(), GENERIC_READ, share_mode, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

std::string file_sha256_hex(std::string_view path) {
  win::UniqueHandle file =
      open_for_hashing(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (!file) return {};
  return sha256_hex_of(file.get());
}

// The pin is the open handle itself, so every file is pinned in the one pass.
HashedExecutable hash_and_pin(std::string_view path, std::string_view) {
  // Read sharing only: writers, deleters and renamers are locked out from here until the pin is
  // dropped, and a file someone already holds open for writing cannot be opened at all.
  win::UniqueHandle file = open_for_hashing(path, FILE_SHARE_READ);
  if (!file) return {};
  std::string digest = sha256_hex_of(file.get());
  if (digest.empty()) return {};
  return HashedExecutable{std::move(digest), std::make_unique<win::PinnedFile>(std::move(file))};
}

}  // namespace tallowen::platform

// Pinning on Windows: the file is hashed through a handle that shares reading only, and that handle
// is the pin.
#include "platform/windows/pin_windows.hpp"

#include <memory>
#include <optional>
#include <string>

#include "platform/windows/digest_bcrypt.hpp"

namespace tallowen::platform {

void PinnedExecutableDeleter::operator()(PinnedExecutable* pinned) const noexcept {
  std::default_delete<PinnedExecutable>()(pinned);
}

// The pin is the open handle itself, so every file is pinned in the one pass.
HashedExecutable hash_and_pin(std::string_view path, std::string_view, HashPacer* pacer) {
  // Read sharing only: writers, deleters and renamers are locked out from here until the pin is
  // dropped, and a file someone already holds open for writing cannot be opened at all.
  win::UniqueHandle file = win::open_for_hashing(path, FILE_SHARE_READ);
  if (!file) return {};
  std::string digest = win::sha256_hex_of(file.get(), pacer);
  if (digest.empty()) return {};
  return HashedExecutable{
      std::move(digest),
      PinnedExecutablePtr(std::make_unique<PinnedExecutable>(std::move(file)).release()),
      std::nullopt};
}

}  // namespace tallowen::platform

// The pin of the POSIX layer: a sealed in-memory copy of the hashed bytes, launched with fexecve.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/platform.hpp"
#include "platform/posix/digest_openssl.hpp"
#include "platform/posix/unique_fd.hpp"

namespace tallowen::platform::posix {

// A sealed memory file hashed again from its first byte after it was sealed, so it holds the bytes
// of digest() and nothing else, for good. Only seal_and_verify makes one: whatever a copy pass
// computed, no copy is kept or launched unless its own bytes have the digest it is kept for.
class VerifiedCopy {
 public:
  // Only seal_and_verify can make the key that the constructor asks for.
  class Key {
    Key() = default;
    friend std::variant<std::shared_ptr<const VerifiedCopy>, HashedExecutable> seal_and_verify(
        UniqueFd memfd, std::string_view wanted_digest, HashPacer* pacer);
  };

  VerifiedCopy(Key, UniqueFd memfd, std::string digest) noexcept
      : memfd_(std::move(memfd)), digest_(std::move(digest)) {}
  int fd() const noexcept { return memfd_.get(); }
  const std::string& digest() const noexcept { return digest_; }

 private:
  UniqueFd memfd_;
  std::string digest_;
};

// Seals memfd and hashes it from its start: the verified copy if that digest is wanted_digest (or
// whatever it is, when wanted_digest is empty), otherwise the outcome to report (the refusal naming
// the copy's digest, or a pin failure).
std::variant<std::shared_ptr<const VerifiedCopy>, HashedExecutable> seal_and_verify(
    UniqueFd memfd, std::string_view wanted_digest, HashPacer* pacer = nullptr);

// Files up to this size are copied in one pass and only the sealed copy is hashed; larger ones are
// hashed plainly first, so a refused one is never copied.
inline constexpr off_t ONE_PASS_MAX_BYTES = 64 << 20;

struct PinOptions {
  off_t one_pass_max_bytes = ONE_PASS_MAX_BYTES;
  ReadFunction read = ::read;  // how the file (never the copy) is read
};

// hash_and_pin with its size bound and its reads of the file chosen by the caller (tests).
HashedExecutable hash_and_pin(std::string_view path, std::string_view expected_digest,
                              const PinOptions& options, HashPacer* pacer = nullptr);

}  // namespace tallowen::platform::posix

namespace tallowen::platform {

// The POSIX pin: a verified copy, run with fexecve.
class PinnedExecutable {
 public:
  explicit PinnedExecutable(std::shared_ptr<const posix::VerifiedCopy> copy) noexcept
      : copy_(std::move(copy)) {}
  int fd() const noexcept { return copy_->fd(); }

 private:
  std::shared_ptr<const posix::VerifiedCopy> copy_;
};

}  // namespace tallowen::platform

// Pinning on Linux: the file is copied into a memory file that is then sealed and hashed, so the
// digest is of the bytes that run, and a later write to or replacement of the file on disk cannot
// change them. The copy of the allowed
// program is kept: a later file with the same digest holds the same bytes, so it is hashed but not
// copied.
#include "platform/posix/pin_posix.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>

namespace tallowen::platform {
namespace posix {
namespace {

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // Linux 6.3+: executable even where the system defaults memfds to no-exec
#endif

constexpr int PIN_SEALS = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
// memfd_create takes names of up to 249 bytes; the name only shows in /proc/<pid>/exe.
constexpr std::size_t MEMFD_NAME_MAX = 200;

using SharedCopy = std::shared_ptr<const VerifiedCopy>;

// The verified copy of the last expected digest that a file matched.
class AllowedCopy {
 public:
  SharedCopy find(std::string_view digest) const {
    std::lock_guard lock(mutex_);
    return copy_ && copy_->digest() == digest ? copy_ : nullptr;
  }
  void keep(SharedCopy copy) {
    std::lock_guard lock(mutex_);
    copy_ = std::move(copy);
  }

 private:
  mutable std::mutex mutex_;
  SharedCopy copy_;
};

AllowedCopy& allowed_copy() {
  static AllowedCopy copy;
  return copy;
}

UniqueFd create_memfd(std::string_view path) {
  std::string name(path.substr(path.rfind('/') + 1).substr(0, MEMFD_NAME_MAX));
  const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  UniqueFd memfd(::memfd_create(name.c_str(), flags | MFD_EXEC));
  if (!memfd && errno == EINVAL) memfd.reset(::memfd_create(name.c_str(), flags));
  // The child's descriptor 2 is the error pipe: the program must not be found there.
  if (memfd && memfd.get() < 3) memfd.reset(::fcntl(memfd.get(), F_DUPFD_CLOEXEC, 3));
  return memfd;
}

HashedExecutable refused(std::string digest) { return HashedExecutable{std::move(digest), {}, {}}; }

// A file with the expected digest whose bytes could not be pinned: its start fails with the error.
HashedExecutable not_pinned(std::string digest, int error) {
  return HashedExecutable{std::move(digest), {}, LaunchFailure{os_error_text(error)}};
}

// After the copy failed: the file's own digest decides between a refusal and a pin failure.
HashedExecutable copy_failed(int file, std::string_view expected, int error, ReadFunction read,
                             HashPacer* pacer) {
  if (::lseek(file, 0, SEEK_SET) != 0) return {};
  std::string digest = sha256_hex_of(file, read, pacer);
  if (digest.empty() || (!expected.empty() && digest != expected))
    return refused(std::move(digest));
  return not_pinned(std::move(digest), error);
}

HashedExecutable pinned(std::variant<SharedCopy, HashedExecutable> sealed, bool keep) {
  auto* copy = std::get_if<SharedCopy>(&sealed);
  if (copy == nullptr) return std::move(std::get<HashedExecutable>(sealed));
  if (keep) allowed_copy().keep(*copy);
  return HashedExecutable{(*copy)->digest(),
                          PinnedExecutablePtr(std::make_unique<PinnedExecutable>(*copy).release()),
                          {}};
}

}  // namespace

std::variant<SharedCopy, HashedExecutable> seal_and_verify(UniqueFd memfd,
                                                           std::string_view wanted_digest,
                                                           HashPacer* pacer) {
  if (::fcntl(memfd.get(), F_ADD_SEALS, PIN_SEALS) != 0 || ::lseek(memfd.get(), 0, SEEK_SET) != 0) {
    return not_pinned(std::string(wanted_digest), errno);
  }
  // From here on the copy can neither change nor be unsealed: these are the bytes that would run,
  // and the only digest that counts is theirs.
  std::string digest = sha256_hex_of_sealed(memfd.get(), pacer);
  if (digest.empty()) return not_pinned(std::string(wanted_digest), EIO);
  if (!wanted_digest.empty() && digest != wanted_digest) return refused(std::move(digest));
  return std::make_shared<const VerifiedCopy>(VerifiedCopy::Key{}, std::move(memfd),
                                              std::move(digest));
}

HashedExecutable hash_and_pin(std::string_view path, std::string_view expected_digest,
                              const PinOptions& options, HashPacer* pacer) {
  UniqueFd file = open_for_hashing(path);
  if (!file) return {};
  // Without an expected digest every readable file is pinned, whatever its size.
  const bool keep = !expected_digest.empty();
  if (keep) {
    // The kept copy's own bytes were hashed once it was sealed: a file with the same digest holds
    // the same bytes, so this file is hashed (it may have been rewritten since) but not copied.
    if (SharedCopy kept = allowed_copy().find(expected_digest)) {
      std::string digest = sha256_hex_of(file.get(), options.read, pacer);
      if (digest != expected_digest) return refused(std::move(digest));
      return pinned(std::move(kept), false);
    }
  }
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return {};
  if (!keep || info.st_size <= options.one_pass_max_bytes) {
    // A program-sized file is copied as it is read, sealed, and only the sealed copy is hashed:
    // the one pass over the file and the one digest, of the very bytes that would run. A refused
    // copy is dropped at once. A file that grows past the bound while it is read gets the two
    // passes.
    UniqueFd memfd = create_memfd(path);
    if (!memfd) return copy_failed(file.get(), expected_digest, errno, options.read, pacer);
    const std::uint64_t limit = keep ? static_cast<std::uint64_t>(options.one_pass_max_bytes)
                                     : std::numeric_limits<std::uint64_t>::max();
    CopiedDigest copied = copy_file(file.get(), memfd.get(), limit, options.read, pacer);
    switch (copied.end) {
      case CopiedDigest::End::Done:
        return pinned(seal_and_verify(std::move(memfd), expected_digest, pacer), keep);
      case CopiedDigest::End::ReadFailed:
        return {};
      case CopiedDigest::End::CopyFailed:
        return copy_failed(file.get(), expected_digest, copied.error, options.read, pacer);
      case CopiedDigest::End::OverLimit:
        if (::lseek(file.get(), 0, SEEK_SET) != 0) return {};
        break;
    }
  }
  // A plain pass first, so that a large file that is refused is never copied. The file may change
  // before the copy: the copy's own digest is the one that counts.
  std::string first = sha256_hex_of(file.get(), options.read, pacer);
  if (first != expected_digest) return refused(std::move(first));
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return not_pinned(std::move(first), errno);
  UniqueFd memfd = create_memfd(path);
  if (!memfd) return not_pinned(std::move(first), errno);
  CopiedDigest copied = copy_file(file.get(), memfd.get(),
                                  std::numeric_limits<std::uint64_t>::max(), options.read, pacer);
  if (copied.end == CopiedDigest::End::CopyFailed)
    return not_pinned(std::move(first), copied.error);
  if (copied.end != CopiedDigest::End::Done) return {};
  return pinned(seal_and_verify(std::move(memfd), expected_digest, pacer), keep);
}

}  // namespace posix

void PinnedExecutableDeleter::operator()(PinnedExecutable* pinned) const noexcept {
  std::default_delete<PinnedExecutable>()(pinned);
}

HashedExecutable hash_and_pin(std::string_view path, std::string_view expected_digest,
                              HashPacer* pacer) {
  return posix::hash_and_pin(path, expected_digest, posix::PinOptions{}, pacer);
}

}  // namespace tallowen::platform

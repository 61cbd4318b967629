// File digests through OpenSSL's SHA-256, read in HASH_CHUNK_SIZE pieces.
#include "platform/posix/digest_openssl.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "core/hex.hpp"
#include "core/platform.hpp"
#include "platform/posix/write_all.hpp"

namespace tallowen::platform {
namespace posix {
namespace {

// Fetched once: OpenSSL 3 looks EVP_sha256() up in its provider store on every initialisation.
const EVP_MD* sha256_method() noexcept {
  static const EVP_MD* const method = [] {
    const EVP_MD* fetched = ::EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched != nullptr ? fetched : ::EVP_sha256();
  }();
  return method;
}

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const noexcept { ::EVP_MD_CTX_free(context); }
};
using UniqueContext = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// One pass over a file: its pacer asked before the first read and after every slice, and the
// bytes read held to MAX_EXECUTABLE_BYTES (a file may grow while it is read).
class PassPacing {
 public:
  PassPacing(int source, HashPacer* pacer) noexcept : pacer_(pacer) {
    struct stat info;
    const off_t position = ::lseek(source, 0, SEEK_CUR);
    if (position >= 0 && ::fstat(source, &info) == 0 && info.st_size > position) {
      left_ = static_cast<std::uint64_t>(info.st_size - position);
    }
  }
  bool begin() noexcept { return pacer_ == nullptr || pacer_->go_on(left_); }
  // After `bytes` more were read: false when the pass must end here.
  bool advance(std::size_t bytes) noexcept {
    total_ += bytes;
    if (total_ > MAX_EXECUTABLE_BYTES) return false;
    sliced_ += bytes;
    if (pacer_ == nullptr || sliced_ < HASH_SLICE_BYTES) return true;
    sliced_ = 0;
    return pacer_->go_on(left_ > total_ ? left_ - total_ : 0);
  }

 private:
  HashPacer* pacer_;
  std::uint64_t left_ = 0;  // at the start of the pass
  std::uint64_t total_ = 0;
  std::uint64_t sliced_ = 0;
};

// Reads HASH_CHUNK_SIZE at a time into buffer and hashes each piece as it arrives (unless Hash is
// false: a copy alone); with copy_to, a full buffer (and the rest at the end) is written there. A
// buffer of several chunks saves write calls: at 4096 bytes each, they cost as much as the hashing.
template <std::size_t Capacity, bool Hash = true>
CopiedDigest stream_sha256_hex(int source, int copy_to, std::uint64_t copy_limit,
                               ReadFunction read_chunk, HashPacer* pacer) {
  static_assert(Capacity % HASH_CHUNK_SIZE == 0);
  using End = CopiedDigest::End;
  auto copy_failed = [](int error) { return CopiedDigest{End::CopyFailed, {}, error}; };
  UniqueContext context;
  if constexpr (Hash) {
    context.reset(::EVP_MD_CTX_new());
    if (!context || ::EVP_DigestInit_ex(context.get(), sha256_method(), nullptr) != 1) return {};
  }
  PassPacing pacing(source, pacer);
  if (!pacing.begin()) return {};

  std::array<unsigned char, Capacity> buffer;
  std::size_t filled = 0;
  std::uint64_t total = 0;
  // A copy alone lets the kernel move the bytes from page to page (sendfile), which takes about
  // half as long as bringing them through the buffer. Whatever it cannot do, reads and writes do
  // from where it stopped: they tell a failed read from a failed write. A stand-in read under test
  // always reads.
  bool kernel_copies = false;
  if constexpr (!Hash) kernel_copies = copy_to >= 0 && read_chunk == &::read;
  for (;;) {
    if (kernel_copies) {
      const ssize_t sent = ::sendfile(copy_to, source, nullptr, Capacity);
      if (sent < 0 && errno == EINTR) continue;
      if (sent == 0) break;
      if (sent > 0) {
        total += static_cast<std::uint64_t>(sent);
        if (total > copy_limit) return {End::OverLimit, {}, 0};
        if (!pacing.advance(static_cast<std::size_t>(sent))) return {};
        continue;
      }
      kernel_copies = false;
    }
    // A pass that only copies reads in the buffer's whole size: its bytes are hashed later, from
    // the sealed copy, so the reads need not be the hashing's own.
    const std::size_t want = Hash ? HASH_CHUNK_SIZE : Capacity - filled;
    ssize_t read = read_chunk(source, buffer.data() + filled, want);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return {};
    if (read == 0) break;
    const auto size = static_cast<std::size_t>(read);
    total += size;
    if (copy_to >= 0 && total > copy_limit) return {End::OverLimit, {}, 0};
    if (!pacing.advance(size)) return {};
    if constexpr (Hash) {
      if (::EVP_DigestUpdate(context.get(), buffer.data() + filled, size) != 1) return {};
    }
    filled += size;
    if (Capacity - filled < HASH_CHUNK_SIZE) {
      // The very bytes just hashed, from the same buffer: nothing can come between the two.
      if (copy_to >= 0 && !write_all(copy_to, buffer.data(), filled)) return copy_failed(errno);
      filled = 0;
    }
  }
  if (copy_to >= 0 && !write_all(copy_to, buffer.data(), filled)) return copy_failed(errno);
  if constexpr (!Hash) return {End::Done, {}, 0};

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned size = 0;
  if (::EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) return {};
  return {End::Done, lower_hex(std::span(digest.data(), size)), 0};
}

constexpr std::size_t COPY_BUFFER_SIZE = 16 * HASH_CHUNK_SIZE;

// A 4096-byte read costs a system call about as long as hashing the bytes it brings, so a large
// file is read on a helper thread, up to a ring of chunks ahead of the hashing, and the two
// overlap. The reads are the same HASH_CHUNK_SIZE reads in the same order, every byte read is
// hashed once, in order, and the memory is the ring's whatever the file's size. Below this size
// the thread's start costs more than the overlap saves.
constexpr off_t READ_AHEAD_MIN_BYTES = 4 * 1024 * 1024;

class ReadAheadRing {
 public:
  ReadAheadRing(int source, ReadFunction read) : source_(source), read_(read) {}

  // On the helper thread: reads until the end of the file, an error, or abandon().
  void read_all() noexcept {
    for (std::uint32_t i = 0;; ++i) {
      // Counters wrap; their difference (at most SLOTS) does not.
      std::uint32_t hashed = hashed_.load(std::memory_order_acquire);
      while (i - hashed >= SLOTS && !abandoned_.load(std::memory_order_acquire)) {
        hashed_.wait(hashed, std::memory_order_acquire);
        hashed = hashed_.load(std::memory_order_acquire);
      }
      if (abandoned_.load(std::memory_order_acquire)) return;
      Slot& slot = slots_[i % SLOTS];
      do {
        slot.size = read_(source_, slot.bytes.data(), HASH_CHUNK_SIZE);
      } while (slot.size < 0 && errno == EINTR);
      chunks_read_.store(i + 1, std::memory_order_release);
      chunks_read_.notify_one();
      if (slot.size <= 0) return;
    }
  }

  // The digest's side: hashes chunk after chunk as they are read. False on a read or digest error,
  // or when the pacing ends the pass.
  bool hash_all(EVP_MD_CTX* context, PassPacing& pacing) noexcept {
    for (std::uint32_t i = 0;; ++i) {
      std::uint32_t read = chunks_read_.load(std::memory_order_acquire);
      while (read == i) {
        chunks_read_.wait(read, std::memory_order_acquire);
        read = chunks_read_.load(std::memory_order_acquire);
      }
      const Slot& slot = slots_[i % SLOTS];
      if (slot.size < 0) return false;
      if (slot.size == 0) return true;
      if (!pacing.advance(static_cast<std::size_t>(slot.size))) return false;
      if (::EVP_DigestUpdate(context, slot.bytes.data(), static_cast<std::size_t>(slot.size)) !=
          1) {
        return false;
      }
      hashed_.store(i + 1, std::memory_order_release);
      // The reader, when it waits, has a full ring: waking it every half ring lets it read a run
      // of chunks instead of being woken for each one.
      if ((i + 1) % (SLOTS / 2) == 0) hashed_.notify_one();
    }
  }

  // Stops the reader (if still reading) once the digest has ended early.
  void abandon() noexcept {
    abandoned_.store(true, std::memory_order_release);
    hashed_.fetch_add(1, std::memory_order_acq_rel);
    hashed_.notify_one();
  }

 private:
  static constexpr std::uint32_t SLOTS = 32;
  struct Slot {
    std::array<unsigned char, HASH_CHUNK_SIZE> bytes;
    ssize_t size = 0;
  };
  int source_;
  ReadFunction read_;
  std::array<Slot, SLOTS> slots_;
  std::atomic<std::uint32_t> chunks_read_{0};  // chunks read (or the read that ended the file)
  std::atomic<std::uint32_t> hashed_{0};       // chunks hashed; their slots are free again
  std::atomic<bool> abandoned_{false};
};

// The digest with reads on a helper thread; no value when that thread cannot be started.
std::optional<std::string> sha256_hex_read_ahead(int source, ReadFunction read, HashPacer* pacer) {
  UniqueContext context(::EVP_MD_CTX_new());
  if (!context || ::EVP_DigestInit_ex(context.get(), sha256_method(), nullptr) != 1) {
    return std::string();
  }
  PassPacing pacing(source, pacer);  // before the reader moves the file's position
  // The reader starts once this pass has its turn: hashers waiting for theirs start no thread and
  // read nothing.
  if (!pacing.begin()) return std::string();
  auto ring =
      std::make_unique<ReadAheadRing>(source, read);  // 128 KiB: kept off the caller's stack
  std::thread reader;
  try {
    reader = std::thread([&ring] { ring->read_all(); });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  const bool hashed = ring->hash_all(context.get(), pacing);
  ring->abandon();
  reader.join();
  if (!hashed) return std::string();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned size = 0;
  if (::EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) return std::string();
  return lower_hex(std::span(digest.data(), size));
}

}  // namespace

UniqueFd open_for_hashing(std::string_view path) noexcept {
  // A NUL-terminated copy on the stack; longer paths fail in open() anyway (ENAMETOOLONG).
  std::array<char, PATH_MAX> name;
  if (path.empty() || path.size() >= name.size() || path.find('\0') != std::string_view::npos) {
    return {};
  }
  std::memcpy(name.data(), path.data(), path.size());
  name[path.size()] = '\0';
  // O_NONBLOCK keeps a FIFO from blocking the open; it changes nothing for a regular file.
  UniqueFd file(::open(name.data(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat info;
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  if (static_cast<std::uint64_t>(info.st_size) > MAX_EXECUTABLE_BYTES) return {};
  return file;
}

std::string sha256_hex_of(int source, ReadFunction read, HashPacer* pacer) {
  struct stat info;
  const off_t position = ::lseek(source, 0, SEEK_CUR);
  if (position >= 0 && ::fstat(source, &info) == 0 && S_ISREG(info.st_mode) &&
      info.st_size - position >= READ_AHEAD_MIN_BYTES) {
    if (std::optional<std::string> digest = sha256_hex_read_ahead(source, read, pacer)) {
      return *digest;
    }
  }
  return stream_sha256_hex<HASH_CHUNK_SIZE>(source, -1, 0, read, pacer).hex;
}

CopiedDigest copy_file(int source, int copy_to, std::uint64_t copy_limit, ReadFunction read,
                       HashPacer* pacer) {
  return stream_sha256_hex<COPY_BUFFER_SIZE, false>(source, copy_to, copy_limit, read, pacer);
}

std::string sha256_hex_of_sealed(int memfd, HashPacer* pacer) {
  struct stat info;
  if (::fstat(memfd, &info) != 0 || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > MAX_EXECUTABLE_BYTES) {
    return {};
  }
  // Hashing the copy is only hashing the bytes that run while nobody can change them.
  constexpr int NEEDED = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;
  const int seals = ::fcntl(memfd, F_GET_SEALS);
  if (seals < 0 || (seals & NEEDED) != NEEDED) return {};
  const auto size = static_cast<std::size_t>(info.st_size);
  UniqueContext context(::EVP_MD_CTX_new());
  if (!context || ::EVP_DigestInit_ex(context.get(), sha256_method(), nullptr) != 1) return {};
  // Read back in large pieces rather than mapped: for a program-sized copy, setting up and tearing
  // down a mapping costs more than copying the bytes out (paced starts: about 0.35 against
  // 0.7 ms for 400 KiB). Paced as a pass of reads is.
  PassPacing pacing(memfd, pacer);
  if (!pacing.begin()) return {};
  std::array<unsigned char, COPY_BUFFER_SIZE> buffer;
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = ::pread(memfd, buffer.data(), std::min(size - done, buffer.size()),
                                static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};  // sealed against shrinking: nothing can end it early
    if (!pacing.advance(static_cast<std::size_t>(got)) ||
        ::EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
      return {};
    }
    done += static_cast<std::size_t>(got);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned length = 0;
  if (::EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return {};
  return lower_hex(std::span(digest.data(), length));
}

}  // namespace posix

void prepare_digest() noexcept {
  // One digest of nothing: the method's lookup and a context's first initialisation.
  posix::UniqueContext context(::EVP_MD_CTX_new());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned size = 0;
  if (context && ::EVP_DigestInit_ex(context.get(), posix::sha256_method(), nullptr) == 1) {
    ::EVP_DigestFinal_ex(context.get(), digest.data(), &size);
  }
}

std::string file_sha256_hex(std::string_view path) {
  posix::UniqueFd file = posix::open_for_hashing(path);
  if (!file) return {};
  return posix::sha256_hex_of(file.get());
}

}  // namespace tallowen::platform

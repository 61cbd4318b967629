// The streaming SHA-256 of the POSIX layer, shared by the plain file digest and the pinning copy.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/platform.hpp"
#include "platform/posix/unique_fd.hpp"

namespace tallowen::platform::posix {

// How the bytes of a file are read while hashing: read(2), or a stand-in under test.
using ReadFunction = ssize_t (*)(int fd, void* buffer, std::size_t size);

// The file at path, opened read-only and close-on-exec; none when path is empty, holds a NUL
// character, names anything but a regular file (a directory, a FIFO, a device) or a file larger
// than MAX_EXECUTABLE_BYTES.
UniqueFd open_for_hashing(std::string_view path) noexcept;

// Lowercase hex SHA-256 of what source yields from its current position to its end, read
// HASH_CHUNK_SIZE bytes at a time, paced by pacer when given. Empty on any read or digest failure,
// even part-way, when the pacer stops it, or past MAX_EXECUTABLE_BYTES.
std::string sha256_hex_of(int source, ReadFunction read = ::read, HashPacer* pacer = nullptr);

// How a copy ended.
struct CopiedDigest {
  enum class End { Done, ReadFailed, CopyFailed, OverLimit };
  End end = End::ReadFailed;
  std::string hex;
  int error = 0;  // errno of a failed copy
};

// Copies what source yields from its current position to copy_to, in pieces of 64 KiB paced like a
// digest's reads (the kernel's copy where it can, else reads and writes), without hashing it (hex
// stays empty): the copy is hashed once it is sealed. OverLimit as soon as the copy would pass
// copy_limit bytes; ReadFailed on a read error or when the pacer stops it.
CopiedDigest copy_file(int source, int copy_to, std::uint64_t copy_limit,
                       ReadFunction read = ::read, HashPacer* pacer = nullptr);

// Lowercase hex SHA-256 of a sealed memory file's whole content, read back in large pieces; the
// pacer is asked as for a pass of reads. Empty on failure or past MAX_EXECUTABLE_BYTES. Only for a
// file sealed against writes, growing and shrinking, so that its bytes cannot change while they
// are hashed.
std::string sha256_hex_of_sealed(int memfd, HashPacer* pacer = nullptr);

}  // namespace tallowen::platform::posix

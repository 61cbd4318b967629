// The streaming SHA-256 of the POSIX layer, shared by the plain file digest and the pinning copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/posix/unique_fd.hpp"

namespace tallowen::platform::posix {

// The file at path, opened read-only and close-on-exec; none when path is empty, holds a NUL
// character or names anything but a regular file (a directory, a FIFO, a device).
UniqueFd open_for_hashing(std::string_view path) noexcept;

// Lowercase hex SHA-256 of what source yields from its current position to its end, read
// HASH_CHUNK_SIZE bytes at a time through one buffer of that size. Empty on any read or digest
// failure.
std::string sha256_hex_of(int source);

// The same digest, the hashed bytes also written to copy_to from the buffer they were hashed in.
// Empty on any failure; no value once the copy would pass copy_limit bytes.
std::optional<std::string> sha256_hex_copy(int source, int copy_to, std::uint64_t copy_limit);

}  // namespace tallowen::platform::posix

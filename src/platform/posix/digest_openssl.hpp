// The streaming SHA-256 of the POSIX layer, shared by the plain file digest and the pinning copy.
#pragma once

#include <string>
#include <string_view>

#include "platform/posix/unique_fd.hpp"

namespace tallowen::platform::posix {

// The file at path, opened read-only and close-on-exec; none when path is empty, holds a NUL
// character or names anything but a regular file (a directory, a FIFO, a device).
UniqueFd open_for_hashing(std::string_view path) noexcept;

// Lowercase hex SHA-256 of what source yields from its current position to its end, read
// HASH_CHUNK_SIZE bytes at a time. Alone it uses one HASH_CHUNK_SIZE buffer; when copy_to is a
// descriptor, the hashed bytes are also written there from the buffer they were hashed in.
// Empty on any read, write or digest failure.
std::string sha256_hex_of(int source, int copy_to = -1);

}  // namespace tallowen::platform::posix

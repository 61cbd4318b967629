// The digest of the Windows layer, shared by the plain file digest and the pin.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/platform.hpp"
#include "platform/windows/unique_handle.hpp"

namespace tallowen::platform::win {

// A regular file on a local drive, opened for reading with the given sharing; none for anything
// else (a remote path, a pipe, a device, a directory) or a file larger than MAX_EXECUTABLE_BYTES,
// before any byte is read.
UniqueHandle open_for_hashing(std::string_view path, DWORD share_mode);

// Lowercase hex SHA-256 of the file from its current position to its end, read HASH_CHUNK_SIZE
// bytes at a time and paced by pacer when given; empty on any failure, when the pacer stops it, or
// past MAX_EXECUTABLE_BYTES.
std::string sha256_hex_of(HANDLE file, HashPacer* pacer = nullptr);

}  // namespace tallowen::platform::win

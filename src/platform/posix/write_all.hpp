// Writes everything, going on after short writes and interrupted calls.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tallowen::platform::posix {

// False with errno set when the bytes could not all be written.
inline bool write_all(int fd, const void* data, std::size_t size) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) errno = ENOSPC;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace tallowen::platform::posix

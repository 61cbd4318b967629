#include <fcntl.h>

#include "core/platform.hpp"

namespace tallowen::platform {

void make_uninheritable(std::uintptr_t native_socket) noexcept {
  int fd = static_cast<int>(native_socket);
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace tallowen::platform

/*
 * Makes a socket close-on-exec and its address reusable; failures are ignored.
 */
#include <fcntl.h>
#include <sys/socket.h>

#include "core/platform.hpp"

namespace tallowen::platform {

void prepare_listener(std::uintptr_t native_socket) noexcept {
  int fd = static_cast<int>(native_socket);
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  // Lets a restarted service bind while old connections linger in TIME_WAIT.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

}  // namespace tallowen::platform

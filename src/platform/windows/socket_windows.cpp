#include <windows.h>
#include <winsock2.h>

#include "core/platform.hpp"

namespace tallowen::platform {

// No SO_REUSEADDR here: on Windows it would let another process take over the port.
void prepare_listener(std::uintptr_t native_socket) noexcept {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(native_socket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace tallowen::platform

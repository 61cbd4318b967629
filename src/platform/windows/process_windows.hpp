// The Windows form of the launched child.
#pragma once

#include <windows.h>

#include <utility>

#include "core/platform.hpp"
#include "platform/windows/unique_handle.hpp"

namespace tallowen::platform::win {

// Destroying this object only closes its two handles and leaves the child running; ending the
// child takes terminate_and_wait().
class WindowsChildProcess final : public ChildProcess {
 public:
  WindowsChildProcess(UniqueHandle process, UniqueHandle thread) noexcept
      : process_(std::move(process)), thread_(std::move(thread)) {}
  // Kills with exit code 1, then waits without a timeout; does nothing when the process handle is
  // null.
  void terminate_and_wait() noexcept override;
  HANDLE process_handle() const noexcept { return process_.get(); }

 private:
  UniqueHandle process_;
  UniqueHandle thread_;
};

}  // namespace tallowen::platform::win

// The Windows forms of the pinned executable and the launched child.
#pragma once

#include <windows.h>

#include <utility>

#include "core/platform.hpp"
#include "platform/windows/unique_handle.hpp"

namespace tallowen::platform::win {

// The hashed file, open for reading and shared for reading only: while it lives nobody can write,
// delete or rename the file, and the child is launched from the path this handle resolves to.
class PinnedFile final : public PinnedExecutable {
 public:
  explicit PinnedFile(UniqueHandle file) noexcept : file_(std::move(file)) {}
  HANDLE handle() const noexcept { return file_.get(); }

 private:
  UniqueHandle file_;
};

class WindowsChildProcess final : public ChildProcess {
 public:
  WindowsChildProcess(UniqueHandle process, UniqueHandle thread) noexcept
      : process_(std::move(process)), thread_(std::move(thread)) {}
  void terminate_and_wait() noexcept override;
  HANDLE process_handle() const noexcept { return process_.get(); }

 private:
  UniqueHandle process_;
  UniqueHandle thread_;
};

}  // namespace tallowen::platform::win

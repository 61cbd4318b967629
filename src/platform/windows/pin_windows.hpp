// The Windows pin: the hashed file itself, held open.
#pragma once

#include <windows.h>

#include <utility>

#include "core/platform.hpp"
#include "platform/windows/unique_handle.hpp"

namespace tallowen::platform {

// The hashed file, open for reading and shared for reading only: while it lives nobody can write,
// delete or rename the file, and the child is launched from the path this handle resolves to.
class PinnedExecutable {
 public:
  explicit PinnedExecutable(win::UniqueHandle file) noexcept : file_(std::move(file)) {}
  HANDLE handle() const noexcept { return file_.get(); }

 private:
  win::UniqueHandle file_;
};

}  // namespace tallowen::platform

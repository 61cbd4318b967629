// Sole owner of a Windows kernel object handle; closes it on destruction.
#pragma once

#include <windows.h>

namespace tallowen::platform::win {

class UniqueHandle {
 public:
  UniqueHandle() noexcept = default;
  // Takes over handle; INVALID_HANDLE_VALUE (the failure value of CreateFileW) counts as none.
  explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
  ~UniqueHandle() { reset(); }

  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const noexcept { return valid(handle_) ? handle_ : nullptr; }
  explicit operator bool() const noexcept { return valid(handle_); }

  HANDLE release() noexcept {
    HANDLE handle = get();
    handle_ = nullptr;
    return handle;
  }

  void reset(HANDLE handle = nullptr) noexcept {
    if (valid(handle_)) ::CloseHandle(handle_);
    handle_ = handle;
  }

  // For out-parameters: closes the current handle and exposes the slot.
  HANDLE* put() noexcept {
    reset();
    return &handle_;
  }

 private:
  static bool valid(HANDLE handle) noexcept {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
  }

  HANDLE handle_ = nullptr;
};

}  // namespace tallowen::platform::win

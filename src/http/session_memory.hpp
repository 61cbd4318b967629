// Memory for one HTTP/2 session, handed to nghttp2 in place of the C heap.
#pragma once

#include <array>
#include <cstddef>

#include <nghttp2/nghttp2.h>

#if defined(__SANITIZE_ADDRESS__)
#define TALLOWEN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALLOWEN_ADDRESS_SANITIZER 1
#endif
#endif

namespace tallowen::http {

// A session allocates and frees a handful of small blocks for every stream it serves: the stream,
// its queued frames, the copy of the reply's header fields. The C library's per-thread cache keeps
// only a few blocks of each size, so with ten streams ending in one read most of those frees and
// mallocs went the long way through the heap. Freed blocks of the common sizes are kept here, a
// bounded number of each, and handed out again. Like the session, it is used by one thread at a
// time. Under AddressSanitizer a kept block is poisoned until it is handed out again, so that the
// sanitizers and the fuzzers see the reuse that production runs, and any use of a freed block.
class SessionMemory {
 public:
  SessionMemory();
  ~SessionMemory();
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;

  nghttp2_mem* nghttp2() { return &mem_; }

  void* allocate(std::size_t size);
  void release(void* pointer);
  void* reallocate(void* pointer, std::size_t size);

  // The bytes of the blocks kept for reuse.
  std::size_t kept_bytes() const;
  // Frees every kept block: an idle connection holds none.
  void release_kept();

 private:
  static constexpr std::size_t CLASSES = 6;  // 64 bytes to 2 KiB, doubling
  static constexpr std::size_t KEPT_BYTES_PER_CLASS = 64 * 1024;
  struct FreeBlock {
    FreeBlock* next;
  };
  struct Class {
    FreeBlock* head = nullptr;
    std::size_t kept = 0;
  };

  nghttp2_mem mem_;
  std::array<Class, CLASSES> classes_{};
};

}  // namespace tallowen::http

/*
 * Serves nghttp2's malloc, free, calloc and realloc calls from per-session free lists, one for
 * each power-of-two size class. Every block carries its capacity in a header before the pointer
 * handed out, so a release can find the block's class from the pointer alone. A freed block goes
 * to the head of its class's list, and the next allocation of that class takes it from there.
 * Larger blocks, and those beyond a class's bound, go straight back to the C heap.
 */
#include "http/session_memory.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

#ifdef TALLOWEN_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace tallowen::http {

namespace {

// Each block starts with its capacity, padded so that what follows keeps malloc's alignment.
constexpr std::size_t HEADER = alignof(std::max_align_t);
constexpr std::size_t SMALLEST = 64;

// The class whose blocks hold `size` bytes, or `count` when none does.
std::size_t class_of(std::size_t size, std::size_t count) {
  // With six classes, 100 bytes give index 1 (128), 0 bytes give index 0, and 2049 bytes give 6,
  // which is no class.
  std::size_t index = 0;
  for (std::size_t capacity = SMALLEST; index < count; ++index, capacity <<= 1) {
    if (size <= capacity) return index;
  }
  return count;
}

// Valid only for pointers that allocate() returned; the header is never poisoned, only what
// follows it.
std::size_t& capacity_of(void* pointer) {
  return *reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) - HEADER);
}

// A kept block is out of bounds until it is handed out again; its link to the next kept block is
// reachable only while it is unpoisoned.
void poison(void* block, std::size_t size) {
#ifdef TALLOWEN_ADDRESS_SANITIZER
  ASAN_POISON_MEMORY_REGION(block, size);
#else
  (void)block, (void)size;
#endif
}

void unpoison(void* block, std::size_t size) {
#ifdef TALLOWEN_ADDRESS_SANITIZER
  ASAN_UNPOISON_MEMORY_REGION(block, size);
#else
  (void)block, (void)size;
#endif
}

}  // namespace

// The callbacks reach this object through the stored `this`, so it must stay at its address while
// nghttp2 uses mem_.
SessionMemory::SessionMemory()
    : mem_{this,
           [](std::size_t size, void* self) {
             return static_cast<SessionMemory*>(self)->allocate(size);
           },
           [](void* pointer, void* self) { static_cast<SessionMemory*>(self)->release(pointer); },
           [](std::size_t count, std::size_t size, void* self) -> void* {
             if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) {
               return nullptr;
             }
             void* pointer = static_cast<SessionMemory*>(self)->allocate(count * size);
             // A reused block still holds its former contents, so zeroing cannot be left to the
             // heap.
             if (pointer) std::memset(pointer, 0, count * size);
             return pointer;
           },
           [](void* pointer, std::size_t size, void* self) {
             return static_cast<SessionMemory*>(self)->reallocate(pointer, size);
           }} {}

SessionMemory::~SessionMemory() { release_kept(); }

std::size_t SessionMemory::kept_bytes() const {
  std::size_t bytes = 0;
  for (std::size_t index = 0; index < CLASSES; ++index) {
    bytes += classes_[index].kept * (SMALLEST << index);
  }
  return bytes;
}

void SessionMemory::release_kept() {
  for (Class& kept : classes_) {
    while (FreeBlock* block = kept.head) {
      // The link must be read before the block is freed, and only the link needs unpoisoning for
      // that.
      unpoison(block, sizeof(FreeBlock));
      kept.head = block->next;
      std::free(reinterpret_cast<char*>(block) - HEADER);
    }
    kept.kept = 0;
  }
}

void* SessionMemory::allocate(std::size_t size) {
  const std::size_t index = class_of(size, CLASSES);
  if (index < CLASSES) {
    Class& kept = classes_[index];
    if (FreeBlock* block = kept.head) {
      unpoison(block, SMALLEST << index);
      kept.head = block->next;
      --kept.kept;
      return block;
    }
    // The whole class capacity is allocated and recorded, so the block can later serve any request
    // of its class.
    size = SMALLEST << index;
  }
  if (size > std::numeric_limits<std::size_t>::max() - HEADER) return nullptr;
  char* raw = static_cast<char*>(std::malloc(HEADER + size));
  if (!raw) return nullptr;
  *reinterpret_cast<std::size_t*>(raw) = size;
  return raw + HEADER;
}

void SessionMemory::release(void* pointer) {
  if (!pointer) return;
  const std::size_t capacity = capacity_of(pointer);
  const std::size_t index = class_of(capacity, CLASSES);
  if (index < CLASSES) {
    Class& kept = classes_[index];
    // The bound is in bytes: 1024 blocks of 64, but only 32 of 2048.
    if (kept.kept < KEPT_BYTES_PER_CLASS / capacity) {
      auto* block = static_cast<FreeBlock*>(pointer);
      // The link is written before poisoning, which covers it too.
      block->next = kept.head;
      kept.head = block;
      ++kept.kept;
      poison(block, capacity);
      return;
    }
  }
  std::free(static_cast<char*>(pointer) - HEADER);
}

void* SessionMemory::reallocate(void* pointer, std::size_t size) {
  if (!pointer) return allocate(size);
  const std::size_t capacity = capacity_of(pointer);
  // A shrinking block stays where it is and keeps its capacity.
  if (size <= capacity) return pointer;
  void* grown = allocate(size);
  if (!grown) return nullptr;
  // The size once asked for isn't recorded, so the full old capacity is copied; it fits, since the
  // new block is larger.
  std::memcpy(grown, pointer, capacity);
  release(pointer);
  return grown;
}

}  // namespace tallowen::http

// The memory nghttp2 gets for a session: blocks of every size hold what was written to them,
// growing keeps the contents, calloc zeroes and refuses a size that overflows, and a freed block
// of a common size is handed out again (poisoned meanwhile under AddressSanitizer), and an idle
// session's kept blocks can be given back.
#include "http/session_memory.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#ifdef TALLOWEN_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace tallowen::http {
namespace {

TEST(SessionMemory, BlocksOfEverySizeKeepWhatIsWritten) {
  SessionMemory memory;
  nghttp2_mem& mem = *memory.nghttp2();
  std::vector<std::pair<void*, std::size_t>> blocks;
  for (std::size_t size : {1u, 63u, 64u, 65u, 200u, 1024u, 2048u, 2049u, 100000u}) {
    void* block = mem.malloc(size, mem.mem_user_data);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
    std::memset(block, static_cast<int>(size % 251), size);
    blocks.emplace_back(block, size);
  }
  for (auto [block, size] : blocks) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    EXPECT_EQ(bytes[0], size % 251);
    EXPECT_EQ(bytes[size - 1], size % 251);
    mem.free(block, mem.mem_user_data);
  }
  mem.free(nullptr, mem.mem_user_data);
}

TEST(SessionMemory, GrowingKeepsTheContents) {
  SessionMemory memory;
  nghttp2_mem& mem = *memory.nghttp2();
  auto* block = static_cast<char*>(mem.realloc(nullptr, 10, mem.mem_user_data));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "0123456789", 10);
  for (std::size_t size : {60u, 500u, 5000u, 50000u, 30u}) {
    block = static_cast<char*>(mem.realloc(block, size, mem.mem_user_data));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(block, 10), "0123456789") << size;
  }
  mem.free(block, mem.mem_user_data);
}

TEST(SessionMemory, CallocZeroesAndRefusesAnOverflowingSize) {
  SessionMemory memory;
  nghttp2_mem& mem = *memory.nghttp2();
  // A block that held other bytes comes back zeroed.
  void* dirty = mem.malloc(128, mem.mem_user_data);
  std::memset(dirty, 0xff, 128);
  mem.free(dirty, mem.mem_user_data);
  auto* zeroed = static_cast<unsigned char*>(mem.calloc(16, 8, mem.mem_user_data));
  ASSERT_NE(zeroed, nullptr);
  for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  mem.free(zeroed, mem.mem_user_data);
  EXPECT_EQ(mem.calloc(std::numeric_limits<std::size_t>::max() / 2, 3, mem.mem_user_data), nullptr);
}

// The same path under every build: the sanitizers see the reuse that production runs.
TEST(SessionMemory, AFreedBlockOfACommonSizeIsHandedOutAgain) {
  SessionMemory memory;
  nghttp2_mem& mem = *memory.nghttp2();
  void* first = mem.malloc(300, mem.mem_user_data);
  mem.free(first, mem.mem_user_data);
  EXPECT_EQ(memory.kept_bytes(), 512u);
  EXPECT_EQ(mem.malloc(400, mem.mem_user_data), first);  // the same 512-byte class
  EXPECT_EQ(memory.kept_bytes(), 0u);
  mem.free(first, mem.mem_user_data);
}

#ifdef TALLOWEN_ADDRESS_SANITIZER
// A kept block is out of bounds from its first to its last byte until it is handed out again.
TEST(SessionMemory, AKeptBlockIsPoisonedUntilHandedOutAgain) {
  SessionMemory memory;
  nghttp2_mem& mem = *memory.nghttp2();
  auto* block = static_cast<char*>(mem.malloc(100, mem.mem_user_data));
  EXPECT_EQ(__asan_region_is_poisoned(block, 128), nullptr);
  mem.free(block, mem.mem_user_data);
  EXPECT_TRUE(__asan_address_is_poisoned(block));
  EXPECT_TRUE(__asan_address_is_poisoned(block + 127));
  EXPECT_EQ(mem.malloc(128, mem.mem_user_data), block);
  EXPECT_EQ(__asan_region_is_poisoned(block, 128), nullptr);
  mem.free(block, mem.mem_user_data);
}
#endif

TEST(SessionMemory, GivesBackEveryKeptBlock) {
  SessionMemory memory;
  nghttp2_mem& mem = *memory.nghttp2();
  std::vector<void*> blocks;
  for (std::size_t size : {10u, 100u, 100u, 1000u, 2048u, 5000u}) {
    blocks.push_back(mem.malloc(size, mem.mem_user_data));
  }
  for (void* block : blocks) mem.free(block, mem.mem_user_data);
  EXPECT_EQ(memory.kept_bytes(), 64u + 128u + 128u + 1024u + 2048u);  // not the 5000 bytes
  memory.release_kept();
  EXPECT_EQ(memory.kept_bytes(), 0u);
  void* again = mem.malloc(100, mem.mem_user_data);  // a fresh block, and no kept one reused
  EXPECT_EQ(memory.kept_bytes(), 0u);
  mem.free(again, mem.mem_user_data);
}

}  // namespace
}  // namespace tallowen::http

// File digests: known answers, reads across the chunk boundaries checked against independent
// digests, the digest of the pinned copy, and files that cannot be read.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/platform.hpp"
#include "platform_test_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#endif

namespace tallowen::platform::test {
namespace {

#ifndef _WIN32
// sha256sum's digest of the file: a second, separate implementation.
std::string sha256sum_hex(const std::string& path) {
  struct PipeClose {
    void operator()(FILE* pipe) const { ::pclose(pipe); }
  };
  std::unique_ptr<FILE, PipeClose> pipe(::popen(("sha256sum -- '" + path + "'").c_str(), "r"));
  if (!pipe) return "popen failed";
  std::array<char, 65> digest{};
  if (std::fread(digest.data(), 1, 64, pipe.get()) != 64) return "no output";
  return digest.data();
}
#endif

// Every way of hashing a file must give the same digest; a pin is made for an expected digest
// (or none) and, where pinning copies, not for another.
void expect_file_digest(const std::string& path, const std::string& expected) {
  EXPECT_EQ(file_sha256_hex(path), expected);
  HashedExecutable hashed = hash_and_pin(path);
  EXPECT_EQ(hashed.digest_hex, expected);
  EXPECT_TRUE(hashed.pinned);
  HashedExecutable matched = hash_and_pin(path, expected);
  EXPECT_EQ(matched.digest_hex, expected);
  EXPECT_TRUE(matched.pinned);
  HashedExecutable other = hash_and_pin(path, std::string(64, '0'));
  EXPECT_EQ(other.digest_hex, expected);
#ifndef _WIN32
  EXPECT_FALSE(other.pinned) << "a refused file is not copied";
#endif
}

TEST(FileDigest, KnownAnswers) {
  struct Case {
    std::string content;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 16) + " (" + std::to_string(c.content.size()) + " bytes)");
    // The independent digest the other tests rely on is checked here too.
    EXPECT_EQ(reference_sha256_hex(c.content), c.digest);
    const std::string path = dir.file("vector");
    ASSERT_TRUE(write_file(path, c.content));
    expect_file_digest(path, c.digest);
  }
}

TEST(FileDigest, ReadsAcrossChunkBoundariesAgreeWithIndependentDigests) {
  const std::vector<std::size_t> sizes = {0, 1, HASH_CHUNK_SIZE - 1, HASH_CHUNK_SIZE,
                                          HASH_CHUNK_SIZE + 1, 2 * HASH_CHUNK_SIZE,
                                          3 * 1024 * 1024 + 7,
                                          // Large enough for the POSIX layer to read ahead on a
                                          // second thread while it hashes.
                                          (4 << 20) + 1,
                                          // Past the size that the POSIX layer hashes and copies
                                          // in one pass: a plain pass, then the copy.
                                          (64 << 20) + HASH_CHUNK_SIZE + 1};
  ScratchDir dir;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string content = random_bytes(size, static_cast<std::uint32_t>(size));
    const std::string path = dir.file("sized");
    ASSERT_TRUE(write_file(path, content));
    const std::string expected = reference_sha256_hex(content);
    expect_file_digest(path, expected);
#ifndef _WIN32
    EXPECT_EQ(sha256sum_hex(path), expected);
#endif
  }
}

// A file that differs in one byte, wherever it is, has another digest.
TEST(FileDigest, OneChangedByteChangesTheDigest) {
  ScratchDir dir;
  const std::string original = random_bytes(2 * HASH_CHUNK_SIZE + 10, 7);
  const std::string path = dir.file("original");
  ASSERT_TRUE(write_file(path, original));
  const std::string digest = file_sha256_hex(path);
  ASSERT_EQ(digest.size(), 64u);
  for (std::size_t at :
       {std::size_t{0}, HASH_CHUNK_SIZE - 1, HASH_CHUNK_SIZE, original.size() - 1}) {
    SCOPED_TRACE(at);
    std::string changed = original;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    const std::string changed_path = dir.file("changed");
    ASSERT_TRUE(write_file(changed_path, changed));
    EXPECT_NE(file_sha256_hex(changed_path), digest);
    EXPECT_EQ(file_sha256_hex(changed_path), reference_sha256_hex(changed));
  }
}

TEST(FileDigest, UnreadablePathsGiveTheEmptyText) {
  ScratchDir dir;
  const std::string existing = dir.file("existing");
  ASSERT_TRUE(write_file(existing, "content"));
  struct Case {
    const char* what;
    std::string path;
  };
  std::vector<Case> cases = {
      {"missing file", dir.file("missing")},
      {"file in a missing directory", dir.file("missing") + "/file"},
      {"empty path", ""},
      {"directory", dir.path()},
      // Cut at the NUL the path would name a readable file.
      {"NUL character", existing + std::string(1, '\0') + "tail"},
  };
#ifndef _WIN32
  // Neither may block the caller or be read without end.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({"FIFO without a writer", fifo});
  cases.push_back({"character device", "/dev/zero"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HangGuard guard(c.what);
    EXPECT_EQ(file_sha256_hex(c.path), "");
    HashedExecutable hashed = hash_and_pin(c.path);
    EXPECT_EQ(hashed.digest_hex, "");
    EXPECT_FALSE(hashed.pinned);
  }
}

// A pacer that answers "go on" until its ask number stop_at (1: the first, before any read; 0:
// never stops), and records what each ask said was left.
struct RecordingPacer final : HashPacer {
  explicit RecordingPacer(std::size_t stop_at = 0) : stop_at(stop_at) {}
  bool go_on(std::uint64_t bytes_left) noexcept override {
    left.push_back(bytes_left);
    return left.size() != stop_at;
  }
  std::size_t stop_at;
  std::vector<std::uint64_t> left;
};

// A file larger than any executable may be is refused like an unreadable one, from its size alone:
// sparse, it holds no data, and a read of it would take seconds per GiB. Its pacer is never asked.
TEST(FileDigest, AFileOverTheSizeBoundIsRefusedUnread) {
  ScratchDir dir;
  const std::string over = dir.file("over-the-bound");
  ASSERT_TRUE(write_file(over, ""));
  std::filesystem::resize_file(fs_path(over), MAX_EXECUTABLE_BYTES + 1);
  HangGuard guard("a file over the bound");
  EXPECT_EQ(file_sha256_hex(over), "");
  for (const std::string& expected : {std::string(), std::string(64, '0')}) {
    RecordingPacer pacer;
    HashedExecutable hashed = hash_and_pin(over, expected, &pacer);
    EXPECT_EQ(hashed.digest_hex, "");
    EXPECT_FALSE(hashed.pinned);
    EXPECT_FALSE(hashed.pin_failure);
    EXPECT_TRUE(pacer.left.empty()) << "refused before hashing began";
  }
}

// The pacer is asked before the first read and after every slice with what is left; once it says
// stop, the hashing ends there, with the empty digest and no pin, like a file that cannot be read.
TEST(FileDigest, APacerThatSaysStopEndsTheHashing) {
  ScratchDir dir;
  const std::string path = dir.file("three-slices-and-a-bit");
  const std::string bytes = random_bytes(3 * HASH_SLICE_BYTES + 5, 21);
  ASSERT_TRUE(write_file(path, bytes));
  const std::string digest = reference_sha256_hex(bytes);
  {
    RecordingPacer pacer;
    HashedExecutable hashed = hash_and_pin(path, {}, &pacer);
    EXPECT_EQ(hashed.digest_hex, digest);
    EXPECT_TRUE(hashed.pinned);
    ASSERT_GE(pacer.left.size(), 4u);
    EXPECT_EQ(pacer.left[0], bytes.size()) << "the first ask, before any read";
    EXPECT_EQ(pacer.left[1], bytes.size() - HASH_SLICE_BYTES);
    EXPECT_EQ(pacer.left[3], 5u);
  }
  for (std::size_t stop_at : {1, 2, 4}) {
    for (const std::string& expected : {std::string(), digest}) {
      SCOPED_TRACE("stopped at ask " + std::to_string(stop_at) +
                   (expected.empty() ? "" : " with the expected digest"));
      RecordingPacer pacer(stop_at);
      HashedExecutable hashed = hash_and_pin(path, expected, &pacer);
      EXPECT_EQ(hashed.digest_hex, "");
      EXPECT_FALSE(hashed.pinned);
      EXPECT_FALSE(hashed.pin_failure);
      EXPECT_EQ(pacer.left.size(), stop_at) << "not asked again once told to stop";
    }
  }
}

}  // namespace
}  // namespace tallowen::platform::test

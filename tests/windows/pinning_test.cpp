// Digests through BCrypt and the pinned executable: what it reads and whom it locks out.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/platform.hpp"
#include "platform/windows/unique_handle.hpp"
#include "windows_test_support.hpp"

namespace tallowen::platform::test {
namespace {

struct DigestCase {
  const char* name;
  std::string content;
  const char* sha256;
};

TEST(FileDigest, MatchesReferenceDigestsAcrossChunkBoundaries) {
  const std::vector<DigestCase> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"one short of a chunk", std::string(HASH_CHUNK_SIZE - 1, 'a'),
       "e2e8bab8dad4a3879ffed30a624fee2310f39141d454c57f89e908e527dfd8cd"},
      {"one chunk", std::string(HASH_CHUNK_SIZE, 'a'),
       "c93eee2d0db02f10acc7460d9576e122dcf8cd53c4bf8dfcae1b3e74ebcfff5a"},
      {"one past a chunk", std::string(HASH_CHUNK_SIZE + 1, 'a'),
       "4e369b5618643c3abddd027b650bfa54810be3b418028a7c9d82299a59d008e8"},
      {"a million", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  ScratchDir dir;
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring path = dir.file(L"content.bin");
    write_file(path, c.content);
    EXPECT_EQ(file_sha256_hex(utf8(path)), c.sha256);
    HashedExecutable hashed = hash_and_pin(utf8(path));
    EXPECT_EQ(hashed.digest_hex, c.sha256);
    EXPECT_TRUE(hashed.pinned);
  }
}

TEST(FileDigest, ReadsNonAsciiAndRelativePaths) {
  ScratchDir dir;
  const std::wstring name = L"\u00fcn\u00efcode-\u540d\u524d.bin";
  write_file(dir.file(name), "abc");
  const char* abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(file_sha256_hex(utf8(dir.file(name))), abc);
  EXPECT_EQ(hash_and_pin(utf8(dir.file(name))).digest_hex, abc);

  std::array<wchar_t, MAX_PATH> previous{};
  ASSERT_NE(::GetCurrentDirectoryW(static_cast<DWORD>(previous.size()), previous.data()), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(dir.path().c_str()));
  std::string relative = file_sha256_hex(utf8(name));
  HashedExecutable relative_pin = hash_and_pin(utf8(name));
  ::SetCurrentDirectoryW(previous.data());
  EXPECT_EQ(relative, abc);
  EXPECT_EQ(relative_pin.digest_hex, abc);
}

TEST(FileDigest, UnreadablePathsGiveTheEmptyDigest) {
  ScratchDir dir;
  write_file(dir.file(L"real.bin"), "abc");
  const std::string real = utf8(dir.file(L"real.bin"));
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty path", ""},
      {"missing file", utf8(dir.file(L"missing.bin"))},
      {"directory", utf8(dir.path())},
      {"NUL after a real file's name", real + std::string(1, '\0') + "x"},
      {"invalid UTF-8", utf8(dir.path()) + "\\\xff.bin"},
  };
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(file_sha256_hex(path), "");
    HashedExecutable hashed = hash_and_pin(path);
    EXPECT_EQ(hashed.digest_hex, "");
    EXPECT_FALSE(hashed.pinned);
  }
}

// One way of changing the file at a path; returns 0 on success, else the error code.
struct Change {
  const char* name;
  std::function<DWORD(const std::wstring& path, const ScratchDir& dir)> apply;
  // Replacing an open file may be refused as access denied (wine does so) instead.
  DWORD other_refusal = ERROR_SHARING_VIOLATION;
};

DWORD last_error_unless(bool ok) { return ok ? 0 : ::GetLastError(); }

DWORD open_and_close(const std::wstring& path, DWORD access) {
  win::UniqueHandle file(::CreateFileW(path.c_str(), access,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return last_error_unless(static_cast<bool>(file));
}

const std::vector<Change>& changes() {
  static const std::vector<Change> list = {
      {"open for writing", [](const std::wstring& path,
                              const ScratchDir&) { return open_and_close(path, GENERIC_WRITE); }},
      {"open for appending",
       [](const std::wstring& path, const ScratchDir&) {
         return open_and_close(path, FILE_APPEND_DATA);
       }},
      {"open for deletion",
       [](const std::wstring& path, const ScratchDir&) { return open_and_close(path, DELETE); }},
      {"rename away",
       [](const std::wstring& path, const ScratchDir& dir) {
         std::wstring away = dir.file(L"renamed.exe");
         DWORD error = last_error_unless(::MoveFileExW(path.c_str(), away.c_str(), 0));
         if (error == 0) ::MoveFileExW(away.c_str(), path.c_str(), 0);
         return error;
       }},
      {"replace by another file",
       [](const std::wstring& path, const ScratchDir& dir) {
         std::wstring other = dir.file(L"other.exe");
         write_file(other, "other bytes");
         DWORD error = last_error_unless(
             ::MoveFileExW(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
         if (error == 0) write_file(path, "pinned bytes");
         return error;
       },
       ERROR_ACCESS_DENIED},
      {"delete",
       [](const std::wstring& path, const ScratchDir&) {
         DWORD error = last_error_unless(::DeleteFileW(path.c_str()));
         if (error == 0) write_file(path, "pinned bytes");
         return error;
       }},
  };
  return list;
}

TEST(PinnedExecutable, LocksOutWritersDeletersAndRenamersUntilReleased) {
  ScratchDir dir;
  const std::wstring path = dir.file(L"pinned.exe");
  write_file(path, "pinned bytes");
  HashedExecutable hashed = hash_and_pin(utf8(path));
  ASSERT_TRUE(hashed.pinned);

  for (const Change& change : changes()) {
    const DWORD error = change.apply(path, dir);
    EXPECT_TRUE(error == ERROR_SHARING_VIOLATION || error == change.other_refusal)
        << change.name << ": error " << error;
  }
  // Readers are still welcome, a second pin included.
  EXPECT_EQ(file_sha256_hex(utf8(path)), hashed.digest_hex);
  HashedExecutable second = hash_and_pin(utf8(path));
  EXPECT_EQ(second.digest_hex, hashed.digest_hex);
  EXPECT_TRUE(second.pinned);

  hashed.pinned.reset();
  second.pinned.reset();
  for (const Change& change : changes()) {
    EXPECT_EQ(change.apply(path, dir), 0u) << change.name;
  }
}

TEST(PinnedExecutable, RefusesAFileHeldOpenForWriting) {
  ScratchDir dir;
  const std::wstring path = dir.file(L"busy.exe");
  write_file(path, "abc");
  win::UniqueHandle writer(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(writer);

  HashedExecutable hashed = hash_and_pin(utf8(path));
  EXPECT_EQ(hashed.digest_hex, "");
  EXPECT_FALSE(hashed.pinned);
  // The plain digest shares everything and still reads it.
  EXPECT_EQ(file_sha256_hex(utf8(path)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  writer.reset();
  EXPECT_TRUE(hash_and_pin(utf8(path)).pinned);
}

}  // namespace
}  // namespace tallowen::platform::test

// Digests through BCrypt and the pinned executable: what it reads and whom it locks out.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform.hpp"
#include "platform/windows/local_file.hpp"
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
  ASSERT_TRUE(::SetCurrentDirectoryW(dir.wide_path().c_str()));
  std::string relative = file_sha256_hex(utf8(name));
  HashedExecutable relative_pin = hash_and_pin(utf8(name));
  ::SetCurrentDirectoryW(previous.data());
  EXPECT_EQ(relative, abc);
  EXPECT_EQ(relative_pin.digest_hex, abc);
}

bool running_under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::wstring unique_name() {
  return L"tallowen-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(::GetTickCount64());
}

// A named pipe that takes clients and whose server never writes: a client's open succeeds at once
// and its first read waits for ever. Two instances: one for the test to show that the pipe takes
// clients, one left free for the code under test.
class SilentPipe {
 public:
  SilentPipe() : name_(L"\\\\.\\pipe\\" + unique_name()) {
    for (win::UniqueHandle& instance : instances_) {
      instance.reset(::CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                        PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
      EXPECT_TRUE(instance) << "error " << ::GetLastError();
    }
  }
  const std::wstring& name() const { return name_; }

 private:
  std::wstring name_;
  std::array<win::UniqueHandle, 2> instances_;
};

// Under wine, \\host\share\... names the prefix's dosdevices\unc\host\share\...: a file planted
// there makes a UNC path name a real, readable file, so that its refusal is more than a failed
// open. Elsewhere nothing is planted and the UNC paths name nothing.
class UncShare {
 public:
  UncShare() : share_(unique_name()) {
    std::array<wchar_t, MAX_PATH> prefix{};
    const DWORD length =
        ::GetEnvironmentVariableW(L"WINEPREFIX", prefix.data(), static_cast<DWORD>(prefix.size()));
    if (!running_under_wine() || length == 0 || length >= prefix.size()) return;
    std::wstring dir = L"Z:" + std::wstring(prefix.data(), length);
    std::replace(dir.begin(), dir.end(), L'/', L'\\');
    for (const std::wstring& part : std::initializer_list<std::wstring>{
             L"\\dosdevices\\unc", L"\\127.0.0.1", L"\\" + share_}) {
      dir += part;
      ::CreateDirectoryW(dir.c_str(), nullptr);
    }
    write_file(dir + L"\\x.exe", "abc");
    planted_ = dir;
  }
  ~UncShare() {
    if (planted_.empty()) return;
    ::DeleteFileW((planted_ + L"\\x.exe").c_str());
    ::RemoveDirectoryW(planted_.c_str());
  }
  UncShare(const UncShare&) = delete;
  UncShare& operator=(const UncShare&) = delete;

  bool planted() const { return !planted_.empty(); }
  // The planted file, after one of the UNC prefixes \\, \\?\UNC\ or \\.\UNC\.
  std::string file(std::string_view unc_prefix) const {
    return std::string(unc_prefix) + "127.0.0.1\\" + utf8(share_) + "\\x.exe";
  }

 private:
  std::wstring share_;
  std::wstring planted_;
};

bool opens(const std::string& path) {
  return static_cast<bool>(
      win::UniqueHandle(::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
}

// Nothing but a regular file on a local disk is read, and nothing else may hold up the caller: a
// pipe or a device might never answer or never end, and a remote path would make the service
// authenticate to a host the caller names.
TEST(FileDigest, OnlyLocalRegularFilesAreRead) {
  ScratchDir dir;
  write_file(dir.file(L"real.bin"), "abc");
  const std::string real = utf8(dir.file(L"real.bin"));
  const char* abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  SilentPipe pipe;
  win::UniqueHandle client(::CreateFileW(pipe.name().c_str(), GENERIC_READ, 0, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(client) << "the pipe takes no client, error " << ::GetLastError();
  UncShare share;
  if (share.planted()) {
    ASSERT_TRUE(opens(share.file("\\\\"))) << "the planted share is not reachable";
  }

  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty path", ""},
      {"missing file", utf8(dir.file(L"missing.bin"))},
      {"directory", dir.path()},
      {"NUL after a real file's name", real + std::string(1, '\0') + "x"},
      {"invalid UTF-8", dir.path() + "\\\xff.bin"},
      {"named pipe whose server never writes", utf8(pipe.name())},
      {"the same pipe through \\\\?\\", "\\\\?\\pipe\\" + utf8(pipe.name()).substr(9)},
      // Wine maps Z: to the host's root: a character device that never ends on a drive path.
      {"character device on a drive", "Z:\\dev\\zero"},
      {"raw volume", "\\\\.\\C:"},
      {"physical disk", "\\\\.\\PhysicalDrive0"},
      {"UNC path", share.file("\\\\")},
      {"UNC path with slashes", "//127.0.0.1/" + share.file("\\\\").substr(12)},
      {"long UNC path", share.file("\\\\?\\UNC\\")},
      {"device UNC path", share.file("\\\\.\\UNC\\")},
  };
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    HangGuard guard(name, std::chrono::seconds(20));
    EXPECT_EQ(file_sha256_hex(path), "");
    HashedExecutable hashed = hash_and_pin(path);
    EXPECT_EQ(hashed.digest_hex, "");
    EXPECT_FALSE(hashed.pinned);
  }

  // A local file is read under each spelling of its path.
  for (const std::string& path : {real, "\\\\?\\" + real, "\\\\.\\" + real}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(file_sha256_hex(path), abc);
    EXPECT_EQ(hash_and_pin(path).digest_hex, abc);
  }
}

// The decision on what was opened, whatever path led there: only a regular file on a local drive
// passes. (Under wine a file on a drive declared remote, reached through links from C:, is what
// run_wine_e2e.sh shows; a share behind a junction or an object-manager link needs Windows.)
TEST(LocalFile, DecidedFromTheOpenedHandle) {
  ScratchDir dir;
  write_file(dir.file(L"real.bin"), "abc");
  SilentPipe pipe;
  auto open = [](const std::wstring& path, DWORD flags) {
    return win::UniqueHandle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, flags, nullptr));
  };
  struct Case {
    const char* name;
    win::UniqueHandle handle;
    bool local;
  };
  Case cases[] = {
      {"regular file", open(dir.file(L"real.bin"), FILE_ATTRIBUTE_NORMAL), true},
      {"regular file by its long path", open(L"\\\\?\\" + dir.file(L"real.bin"), 0), true},
      {"directory", open(dir.wide_path(), FILE_FLAG_BACKUP_SEMANTICS), false},
      {"named pipe", open(pipe.name(), 0), false},
      {"console input", open(L"CONIN$", 0), false},
      {"no handle", win::UniqueHandle(), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.handle || std::string_view(c.name) == "no handle") {
      EXPECT_EQ(win::is_local_regular_file(c.handle.get()), c.local);
    }
  }
  // Wine maps Z: to the host's root: a character device on a drive path.
  if (running_under_wine()) {
    win::UniqueHandle zero = open(L"Z:\\dev\\zero", 0);
    ASSERT_TRUE(zero);
    EXPECT_FALSE(win::is_local_regular_file(zero.get()));
  }
}

// A symbolic link as the last component is refused, wherever it points (here: to a local file),
// where the system makes one that is a reparse point; wine 8 makes none.
TEST(LocalFile, ASymbolicLinkIsRefused) {
  ScratchDir dir;
  write_file(dir.file(L"target.bin"), "abc");
  const std::wstring link = dir.file(L"link.bin");
  if (!::CreateSymbolicLinkW(link.c_str(), dir.file(L"target.bin").c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no symbolic link here (error " << ::GetLastError() << ")";
  }
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "the link is no reparse point here";
  }
  EXPECT_EQ(file_sha256_hex(utf8(link)), "");
  EXPECT_FALSE(hash_and_pin(utf8(link)).pinned);
  EXPECT_EQ(file_sha256_hex(utf8(dir.file(L"target.bin"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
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

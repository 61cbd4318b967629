// Launching the pinned demo child: its standard error bytes, its one argument, the descriptors it
// inherits, launch failures, termination, and that the pinned bytes run whatever happens to the
// file afterwards.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/platform.hpp"
#include "platform_test_support.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/unique_fd.hpp"
#endif

namespace tallowen::platform::test {
namespace {

std::string echoed(std::string_view arg) { return "argc=2 arg=" + hex(arg) + "\n"; }

TEST(LaunchChild, StandardErrorBytesComeThroughExactly) {
  struct Case {
    std::string arg;
    std::string error_output;
    unsigned exit_code;  // checked where the platform gives it (Windows)
  };
  const std::vector<Case> cases = {
      {"err:a;errcrlf:b", "a\nb\r\n", 0},
      {"errcrlf:one;err:two;errraw:three", "one\r\ntwo\nthree", 0},
      {"errraw:no newline", "no newline", 0},
      {"errhex:00ff0d0a0a41c3a9", std::string("\x00\xff\r\n\nA\xc3\xa9", 8), 0},
      {"lines:3;exit:5", "line 1\nline 2\nline 3\n", 5},
      {"long:20000", std::string(20000, 'x') + "\n", 0},
      {"long:100000", std::string(100000, 'x') + "\n", 0},
      {"out:only standard output", "", 0},
      {"", "", 0},  // the demo child with an empty argument says nothing and exits 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    ChildRun run = run_child(demo_child_path(), c.arg);
    EXPECT_TRUE(run.launched) << run.error_output;
    EXPECT_EQ(run.error_output, c.error_output);
#ifdef _WIN32
    EXPECT_EQ(run.exit_code, c.exit_code);
#endif
  }
}

TEST(LaunchChild, ArgumentReachesTheChildAsOneArgumentUnchanged) {
  const std::vector<std::string> tails = {
      "",
      " spaces  between and after ",
      "\ttabs\tinside\t",
      R"(say "hi" and "")",
      R"(")",
      R"(')",
      R"(trailing\)",
      R"(trailing\\)",
      R"(trailing with space\)",
      R"(trailing with space\\)",
      R"(trailing with space\\\)",
      R"(a\"b)",
      R"(a\\"b)",
      R"(a\"b a\\"b)",
      R"(x y\"z\\ "q" \)",
      R"(\\server\share\dir)",
      "line\nbreak",
      "&|<>^%!",
      "$HOME `id` * ? ~ &|<>^%!",
      "\xc3\xa9t\xc3\xa9",
  };
  for (const std::string& tail : tails) {
    const std::string arg = "echo-arg;" + tail;
    SCOPED_TRACE(arg);
    ChildRun run = run_child(demo_child_path(), arg);
    EXPECT_TRUE(run.launched) << run.error_output;
    EXPECT_EQ(run.error_output, echoed(arg));
#ifdef _WIN32
    EXPECT_EQ(run.exit_code, 0u);
#endif
  }
}

#ifndef _WIN32
// ls complains about an empty operand it cannot find; given no operand at all it would list the
// current directory on standard output and say nothing on standard error.
TEST(LaunchChild, EmptyArgumentIsPassedAsOneArgument) {
  ChildRun run = run_child("/bin/ls", "");
  EXPECT_TRUE(run.launched) << run.error_output;
  EXPECT_NE(run.error_output, "");
}
#endif

// The path is only the program's name: what runs is the pinned file.
TEST(LaunchChild, PathIsOnlyTheProgramName) {
  for (const char* name : {"no such directory/other", "C:\\no such dir\\other.exe"}) {
    SCOPED_TRACE(name);
    auto child = pin_and_launch(demo_child_path(), name, "echo-arg;x");
    ASSERT_TRUE(child);
    EXPECT_EQ(read_all(*child->stderr_source), echoed("echo-arg;x"));
#ifdef _WIN32
    EXPECT_EQ(exit_code_of(*child->child), 0u);
#endif
    child->child->terminate_and_wait();
  }
}

TEST(LaunchChild, FailureGivesTheSystemText) {
  ScratchDir dir;
  const std::string not_a_program = dir.file(executable_name("random"));
  ASSERT_TRUE(write_file(not_a_program, random_bytes(5000, 42)));
  struct Case {
    const char* what;
    std::string path;
    std::string arg;
  };
  const std::vector<Case> cases = {
      {"random bytes", not_a_program, "echo-arg"},
      {"NUL in the argument", demo_child_path(), std::string("echo-arg;a\0b", 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HashedExecutable hashed = hash_and_pin(c.path);
    ASSERT_TRUE(hashed.pinned);
    auto launched = launch_child(*hashed.pinned, c.path, c.arg);
    ASSERT_TRUE(std::holds_alternative<LaunchFailure>(launched));
    const std::string& text = std::get<LaunchFailure>(launched).text;
    EXPECT_TRUE(std::regex_match(text, std::regex(R"([^\s]([\s\S]*[^\s])? \(os error [0-9]+\))")))
        << text;
  }
#ifndef _WIN32
  HashedExecutable hashed = hash_and_pin(not_a_program);
  ASSERT_TRUE(hashed.pinned);
  auto launched = launch_child(*hashed.pinned, not_a_program, "echo-arg");
  ASSERT_TRUE(std::holds_alternative<LaunchFailure>(launched));
  EXPECT_EQ(std::get<LaunchFailure>(launched).text, "Exec format error (os error 8)");
#endif
}

TEST(ChildProcess, TerminateAndWaitEndsARunningChild) {
  auto child = pin_and_launch(demo_child_path(), demo_child_path(), "pid;wait");
  ASSERT_TRUE(child);

  std::string rest;
  const std::string line = read_line(*child->stderr_source, rest);
  ASSERT_EQ(line.rfind("pid=", 0), 0u) << line;
  const long pid = std::stol(line.substr(4));
  EXPECT_FALSE(process_has_ended(pid));

  {
    HangGuard guard("terminate_and_wait");
    child->child->terminate_and_wait();
  }
  EXPECT_TRUE(process_has_ended(pid));
  // The child held the only write end: its standard error has ended with it.
  EXPECT_EQ(rest + read_all(*child->stderr_source), "");
#ifdef _WIN32
  EXPECT_EQ(exit_code_of(*child->child), 1u);
#endif
  // A second call finds nothing left to do.
  child->child->terminate_and_wait();
#ifdef _WIN32
  EXPECT_EQ(exit_code_of(*child->child), 1u);
#endif
}

TEST(ChildProcess, TerminateAndWaitReturnsForAChildThatHasExited) {
  auto child = pin_and_launch(demo_child_path(), demo_child_path(), "pid;exit:3");
  ASSERT_TRUE(child);
  const std::string output = read_all(*child->stderr_source);
  ASSERT_EQ(output.rfind("pid=", 0), 0u) << output;
#ifdef _WIN32
  EXPECT_EQ(exit_code_of(*child->child), 3u);
#endif
  HangGuard guard("terminate_and_wait after the child's exit");
  child->child->terminate_and_wait();
  EXPECT_TRUE(process_has_ended(std::stol(output.substr(4))));
#ifdef _WIN32
  // It leaves the exit code the child ended with.
  EXPECT_EQ(exit_code_of(*child->child), 3u);
#endif
}

#ifndef _WIN32
// A child that ends by itself is reaped by the reader of its stream, whose end comes only after
// the reaping: no zombie waits for the next start or stop, and a later stop of the record finds
// nothing to do. (On Windows the record's process handle keeps nothing of the child running.)
TEST(ChildProcess, AChildThatEndsByItselfIsReapedWhenItsStreamEnds) {
  for (const std::string arg : {"pid", "pid;exit:7", "pid;lines:5000;exit:2"}) {
    SCOPED_TRACE(arg);
    auto child = pin_and_launch(demo_child_path(), demo_child_path(), arg);
    ASSERT_TRUE(child);
    const std::string output = read_all(*child->stderr_source);
    ASSERT_EQ(output.rfind("pid=", 0), 0u) << output;
    const long pid = std::stol(output.substr(4));
    EXPECT_TRUE(process_has_ended(pid)) << "the child is left a zombie";
    HangGuard guard("terminate_and_wait after the reader reaped the child");
    child->child->terminate_and_wait();
  }
}
#endif

// The child's descriptors are standard input and output as this process has them, and the error
// pipe: nothing this process opened without close-on-exec leaks into it.
TEST(LaunchChild, ChildInheritsOnlyItsStandardDescriptors) {
#ifdef _WIN32
  const std::string expected = "fds=n/a\n";
#else
  std::array<int, 2> ends;
  ASSERT_EQ(::pipe(ends.data()), 0);
  const posix::UniqueFd leaky_read(ends[0]);
  const posix::UniqueFd leaky_write(ends[1]);
  const posix::UniqueFd leaky_copy(::dup(ends[1]));
  ASSERT_TRUE(leaky_copy);
  auto inheritable = [](int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) == 0;
  };
  std::string expected = "fds=";
  for (int fd : {0, 1}) {
    if (inheritable(fd)) expected += std::to_string(fd) + " ";
  }
  expected += "2\n";
#endif
  ChildRun run = run_child(demo_child_path(), "fds");
  EXPECT_TRUE(run.launched) << run.error_output;
  EXPECT_EQ(run.error_output, expected);
}

// Whatever happens to the file after it was hashed, the launched child is the hashed one: random
// bytes in its place could not run at all.
TEST(PinnedExecutable, LaunchRunsTheHashedBytesAfterTheFileChanged) {
  struct Case {
    const char* what;
    void (*change)(const std::string& path, const std::string& scratch);
  };
  const std::vector<Case> cases = {
      {"overwritten in place",
       [](const std::string& path, const std::string&) {
         std::ofstream out(fs_path(path), std::ios::binary | std::ios::in | std::ios::out);
         const std::string other = random_bytes(64 * 1024, 1);
         out.write(other.data(), static_cast<std::streamsize>(other.size()));
       }},
      {"replaced by rename",
       [](const std::string& path, const std::string& scratch) {
         const std::string other = scratch + "/other";
         ASSERT_TRUE(write_file(other, random_bytes(64 * 1024, 2)));
         std::error_code error;
         std::filesystem::rename(fs_path(other), fs_path(path), error);
       }},
      {"deleted",
       [](const std::string& path, const std::string&) {
         std::error_code error;
         std::filesystem::remove(fs_path(path), error);
       }},
  };
  const std::string original_digest = file_sha256_hex(demo_child_path());
  ASSERT_EQ(original_digest.size(), 64u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = dir.file(executable_name("child"));
    std::filesystem::copy_file(fs_path(demo_child_path()), fs_path(path));
    HashedExecutable hashed = hash_and_pin(path);
    ASSERT_TRUE(hashed.pinned);
    EXPECT_EQ(hashed.digest_hex, original_digest);

    // Windows refuses every change while the file is pinned; elsewhere each one must happen.
    c.change(path, dir.path());
#ifndef _WIN32
    ASSERT_NE(file_sha256_hex(path), original_digest);
#endif

    for (int launch = 0; launch < 2; ++launch) {
      auto launched = launch_child(*hashed.pinned, path, "echo-arg;pinned");
      ASSERT_TRUE(std::holds_alternative<Launched>(launched))
          << std::get<LaunchFailure>(launched).text;
      auto& child = std::get<Launched>(launched);
      EXPECT_EQ(read_all(*child.stderr_source), echoed("echo-arg;pinned"));
      child.child->terminate_and_wait();
    }
  }
}

#ifdef __linux__
// The pin on Linux is an in-memory copy: it holds exactly the hashed bytes, sealed so that nothing
// can write to it, and it is closed with the pin.
TEST(PinnedExecutable, LinuxCopyIsExactAndSealed) {
  ScratchDir dir;
  const std::string path = dir.file("sealed-probe");
  const std::string content = random_bytes(50 * HASH_CHUNK_SIZE + 5, 3);
  ASSERT_TRUE(write_file(path, content));
  auto find_copy = [] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path(), error)
              .string()
              .starts_with("/memfd:sealed-probe")) {
        return std::stoi(entry.path().filename().string());
      }
    }
    return -1;
  };

  HashedExecutable hashed = hash_and_pin(path);
  ASSERT_TRUE(hashed.pinned);
  const int copy = find_copy();
  ASSERT_GE(copy, 0);
  EXPECT_EQ(::fcntl(copy, F_GET_SEALS), F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  std::string held(content.size() + 1, '\0');
  ASSERT_EQ(::pread(copy, held.data(), held.size(), 0), static_cast<ssize_t>(content.size()));
  held.resize(content.size());
  EXPECT_EQ(held, content);
  EXPECT_EQ(::pwrite(copy, "x", 1, 0), -1);
  EXPECT_EQ(::ftruncate(copy, 0), -1);
  EXPECT_NE(::fcntl(copy, F_GETFD) & FD_CLOEXEC, 0);

  hashed.pinned.reset();
  EXPECT_EQ(find_copy(), -1);
}

// The copy made for the expected digest outlives its pin and serves every later file with that
// digest, whatever its name; a file that no longer has the digest is refused and never served.
TEST(PinnedExecutable, LinuxKeepsTheCopyOfTheAllowedProgram) {
  ScratchDir dir;
  const std::string first = dir.file("kept-probe-first");
  const std::string second = dir.file("kept-probe-second");
  std::filesystem::copy_file(fs_path(demo_child_path()), fs_path(first));
  std::filesystem::copy_file(fs_path(demo_child_path()), fs_path(second));
  const std::string digest = file_sha256_hex(first);
  ASSERT_EQ(digest.size(), 64u);

  ASSERT_TRUE(hash_and_pin(first, digest).pinned);
  EXPECT_EQ(memfds_named("kept-probe"), 1) << "kept after its pin is gone";

  HashedExecutable again = hash_and_pin(second, digest);
  ASSERT_TRUE(again.pinned);
  EXPECT_EQ(again.digest_hex, digest);
  EXPECT_EQ(memfds_named("kept-probe"), 1);
  EXPECT_EQ(memfds_named("kept-probe-second"), 0) << "no second copy";
  auto launched = launch_child(*again.pinned, second, "echo-arg;kept");
  ASSERT_TRUE(std::holds_alternative<Launched>(launched)) << std::get<LaunchFailure>(launched).text;
  auto& child = std::get<Launched>(launched);
  EXPECT_EQ(read_all(*child.stderr_source), echoed("echo-arg;kept"));
  child.child->terminate_and_wait();

  ASSERT_TRUE(write_file(second, random_bytes(4 * HASH_CHUNK_SIZE, 4)));
  HashedExecutable changed = hash_and_pin(second, digest);
  EXPECT_EQ(changed.digest_hex, file_sha256_hex(second));
  EXPECT_NE(changed.digest_hex, digest);
  EXPECT_FALSE(changed.pinned);
  EXPECT_FALSE(hash_and_pin(dir.file("missing"), digest).pinned);
}
#endif

}  // namespace
}  // namespace tallowen::platform::test

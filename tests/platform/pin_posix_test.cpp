// The Linux pin and launch against hostile files: bytes that change between the two passes, reads
// that fail part-way, pins that cannot be made, and the signal state a child starts with.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/digest_openssl.hpp"
#include "platform/posix/pin_posix.hpp"
#include "platform/posix/sched_attr.hpp"
#include "platform_test_support.hpp"

namespace tallowen::platform::test {
namespace {

// A program of its own digest, which no other test keeps a copy of: the demo child with a tail
// that the loader ignores.
std::string unique_program(const ScratchDir& dir, const std::string& name) {
  std::ifstream in(TALLOWEN_DEMO_CHILD, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes += "\n" + name + "\n";
  const std::string path = dir.file(name);
  EXPECT_TRUE(write_file(path, bytes));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Reads of the file under test, counted by pass (a read at offset 0 starts one); from the pass
// given, the first byte of what a read brings is changed, as by a writer racing the service, and
// the offset noted.
std::atomic<int> passes{0};
std::atomic<int> tamper_from_pass{0};
std::atomic<int> fail_after_reads{-1};
std::atomic<int> reads{0};
std::mutex tampered_mutex;
std::vector<off_t> tampered_at;  // guarded by tampered_mutex

ssize_t test_read(int fd, void* buffer, std::size_t size) {
  ++reads;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at == 0) ++passes;
  if (fail_after_reads.load() == 0) {
    errno = EIO;
    return -1;
  }
  if (fail_after_reads.load() > 0) --fail_after_reads;
  const ssize_t n = ::read(fd, buffer, size);
  if (n > 0 && tamper_from_pass.load() > 0 && passes.load() >= tamper_from_pass.load()) {
    static_cast<char*>(buffer)[0] ^= 0x01;
    std::lock_guard lock(tampered_mutex);
    tampered_at.push_back(at);
  }
  return n;
}

struct TestReads {
  explicit TestReads(int tamper_from = 0, int fail_after = -1) {
    passes = 0;
    reads = 0;
    std::lock_guard lock(tampered_mutex);
    tampered_at.clear();
    tamper_from_pass = tamper_from;
    fail_after_reads = fail_after;
  }
  ~TestReads() {
    tamper_from_pass = 0;
    fail_after_reads = -1;
  }
};

posix::PinOptions two_passes() { return {/*one_pass_max_bytes=*/0, &test_read}; }

std::string echo_of(PinnedExecutable& pinned, const std::string& path, std::string_view arg) {
  auto launched = launch_child(pinned, path, arg);
  if (auto* failure = std::get_if<LaunchFailure>(&launched)) return failure->text;
  auto& child = std::get<Launched>(launched);
  std::string out = read_all(*child.stderr_source);
  child.child->terminate_and_wait();
  return out;
}

// A file whose bytes change between the plain pass and the copy is refused with the digest of
// what was copied, and its copy never serves a later start: the next genuine file is copied anew.
TEST(LinuxPin, BytesChangedBetweenThePassesAreRefusedAndNeverKept) {
  ScratchDir dir;
  const std::string path = unique_program(dir, "racy-program");
  const std::string digest = file_sha256_hex(path);
  ASSERT_EQ(digest.size(), 64u);
  {
    TestReads reads(/*tamper_from=*/2);
    HashedExecutable hashed = posix::hash_and_pin(path, digest, two_passes());
    EXPECT_EQ(passes.load(), 2) << "the plain pass, then the copy";
    EXPECT_FALSE(hashed.pinned);
    EXPECT_FALSE(hashed.pin_failure);
    EXPECT_EQ(hashed.digest_hex.size(), 64u);
    EXPECT_NE(hashed.digest_hex, digest);
  }
  EXPECT_EQ(memfds_named("racy-program"), 0) << "nothing kept";

  // Without interference the two passes pin and keep the genuine bytes.
  {
    TestReads reads;
    HashedExecutable genuine = posix::hash_and_pin(path, digest, two_passes());
    EXPECT_EQ(passes.load(), 2);
    ASSERT_TRUE(genuine.pinned);
    EXPECT_EQ(genuine.digest_hex, digest);
  }
  EXPECT_EQ(memfds_named("racy-program"), 1);
  HashedExecutable later = hash_and_pin(path, digest);
  ASSERT_TRUE(later.pinned);
  EXPECT_EQ(echo_of(*later.pinned, path, "echo-arg;x"), "argc=2 arg=" + hex("echo-arg;x") + "\n");
}

// A copy is pinned only once the sealed bytes themselves have been hashed to the wanted digest.
TEST(LinuxPin, ACopyIsVerifiedAfterItIsSealed) {
  posix::UniqueFd memfd(::memfd_create("verify-probe", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_TRUE(memfd);
  ASSERT_EQ(::write(memfd.get(), "abc", 3), 3);
  const std::string abc = reference_sha256_hex("abc");
  auto wrong = posix::seal_and_verify(std::move(memfd), std::string(64, '0'));
  ASSERT_TRUE(std::holds_alternative<HashedExecutable>(wrong));
  EXPECT_EQ(std::get<HashedExecutable>(wrong).digest_hex, abc);
  EXPECT_FALSE(std::get<HashedExecutable>(wrong).pinned);

  posix::UniqueFd again(::memfd_create("verify-probe", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_EQ(::write(again.get(), "abc", 3), 3);
  auto right = posix::seal_and_verify(std::move(again), abc);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const posix::VerifiedCopy>>(right));
  const int fd = std::get<std::shared_ptr<const posix::VerifiedCopy>>(right)->fd();
  EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1) << "sealed";
}

// A read that fails, at the first read or part-way, on either route, leaves the empty digest and
// no pin: the start is refused like any unreadable file.
TEST(LinuxPin, AReadThatFailsGivesTheEmptyDigest) {
  ScratchDir dir;
  const std::string small = dir.file("small");
  ASSERT_TRUE(write_file(small, random_bytes(10 * HASH_CHUNK_SIZE, 11)));
  const std::string large = dir.file("large");  // read ahead on a second thread
  ASSERT_TRUE(write_file(large, random_bytes((4 << 20) + 5, 12)));
  for (const std::string& path : {small, large}) {
    const std::string digest = file_sha256_hex(path);
    for (int fail_after : {0, 1}) {
      SCOPED_TRACE(path + " failing after " + std::to_string(fail_after) + " reads");
      {
        TestReads reads(0, fail_after);
        posix::UniqueFd file = posix::open_for_hashing(path);
        EXPECT_EQ(posix::sha256_hex_of(file.get(), &test_read), "");
      }
      for (posix::PinOptions options :
           {posix::PinOptions{posix::ONE_PASS_MAX_BYTES, &test_read}, two_passes()}) {
        for (const std::string& expected : {digest, std::string()}) {
          TestReads reads(0, fail_after);
          HashedExecutable hashed = posix::hash_and_pin(path, expected, options);
          EXPECT_EQ(hashed.digest_hex, "");
          EXPECT_FALSE(hashed.pinned);
          EXPECT_FALSE(hashed.pin_failure);
        }
      }
    }
  }
  // A real read error: the kernel answers EIO for the first page of the process's own memory.
  EXPECT_EQ(file_sha256_hex("/proc/self/mem"), "");
  EXPECT_FALSE(hash_and_pin("/proc/self/mem", std::string(64, '0')).pinned);
}

// A file over the size bound is refused before its first read on every route, and hashing stops
// at the bound if the file grows past it; a file at the bound is opened.
TEST(LinuxPin, AFileOverTheSizeBoundIsNeverRead) {
  ScratchDir dir;
  const std::string path = dir.file("sparse");
  ASSERT_TRUE(write_file(path, ""));
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(MAX_EXECUTABLE_BYTES)), 0);
  EXPECT_TRUE(posix::open_for_hashing(path)) << "at the bound";
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(MAX_EXECUTABLE_BYTES + 1)), 0);
  EXPECT_FALSE(posix::open_for_hashing(path));
  for (posix::PinOptions options :
       {posix::PinOptions{posix::ONE_PASS_MAX_BYTES, &test_read}, two_passes()}) {
    for (const std::string& expected : {std::string(64, '0'), std::string()}) {
      TestReads counted;
      HashedExecutable hashed = posix::hash_and_pin(path, expected, options);
      EXPECT_EQ(hashed.digest_hex, "");
      EXPECT_FALSE(hashed.pinned);
      EXPECT_FALSE(hashed.pin_failure);
      EXPECT_EQ(reads.load(), 0);
    }
  }
}

// Stops at its second ask, after the first slice: the hashing ends within a slice (and the
// read-ahead ring) of reads, with the empty digest.
struct StopAfterOneSlice final : HashPacer {
  bool go_on(std::uint64_t) noexcept override { return ++asked < 2; }
  int asked = 0;
};

// A stopped pacer ends every pass between reads: plain (both the small and the read-ahead route),
// the one-pass copy and the two passes, with or without an expected digest; nothing is kept.
TEST(LinuxPin, AStoppedPacerEndsEveryPassBetweenReads) {
  ScratchDir dir;
  const std::string small = dir.file("stopped-small");  // under the read-ahead size
  ASSERT_TRUE(write_file(small, random_bytes(3 << 20, 31)));
  const std::string large = dir.file("stopped-large");  // read ahead on a second thread
  ASSERT_TRUE(write_file(large, random_bytes(12 << 20, 32)));
  constexpr int SLICE_READS = static_cast<int>(HASH_SLICE_BYTES / HASH_CHUNK_SIZE);
  constexpr int READ_AHEAD_SLOTS = 32;
  for (const std::string& path : {small, large}) {
    const std::string digest = file_sha256_hex(path);
    {
      SCOPED_TRACE(path + ", plain");
      TestReads counted;
      StopAfterOneSlice pacer;
      posix::UniqueFd file = posix::open_for_hashing(path);
      EXPECT_EQ(posix::sha256_hex_of(file.get(), &test_read, &pacer), "");
      EXPECT_EQ(pacer.asked, 2);
      EXPECT_LE(reads.load(), SLICE_READS + READ_AHEAD_SLOTS + 1);
    }
    for (posix::PinOptions options :
         {posix::PinOptions{posix::ONE_PASS_MAX_BYTES, &test_read}, two_passes()}) {
      for (const std::string& expected : {digest, std::string()}) {
        SCOPED_TRACE(path + (options.one_pass_max_bytes == 0 ? ", two passes" : ", one pass") +
                     (expected.empty() ? "" : ", expected"));
        TestReads counted;
        StopAfterOneSlice pacer;
        HashedExecutable hashed = posix::hash_and_pin(path, expected, options, &pacer);
        EXPECT_EQ(hashed.digest_hex, "");
        EXPECT_FALSE(hashed.pinned);
        EXPECT_EQ(pacer.asked, 2);
        EXPECT_LE(reads.load(), SLICE_READS + READ_AHEAD_SLOTS + 1);
      }
    }
    EXPECT_EQ(memfds_named("stopped-"), 0) << "no copy kept";
  }
}

// A file that matches but cannot be pinned (here: no descriptor left for the memory file) is a
// launch failure with the system's text, not a refusal with an empty digest; another file is
// still refused with its digest.
TEST(LinuxPin, AMatchThatCannotBePinnedIsAPinFailure) {
  ScratchDir dir;
  const std::string path = unique_program(dir, "unpinnable");
  const std::string other = dir.file("other");
  ASSERT_TRUE(write_file(other, "other"));
  const std::string digest = file_sha256_hex(path);
  HashedExecutable matched, refused;
  {
    OneDescriptorLeft limit;  // for the file itself, not for its copy
    ASSERT_TRUE(limit.set());
    matched = hash_and_pin(path, digest);
    refused = hash_and_pin(other, digest);
  }

  EXPECT_EQ(matched.digest_hex, digest);
  EXPECT_FALSE(matched.pinned);
  ASSERT_TRUE(matched.pin_failure);
  EXPECT_EQ(matched.pin_failure->text, os_error_text(EMFILE));
  EXPECT_EQ(refused.digest_hex, reference_sha256_hex("other"));
  EXPECT_FALSE(refused.pin_failure);
}

// Counts the pacer's asks and never stops.
struct CountingPacer final : HashPacer {
  bool go_on(std::uint64_t) noexcept override {
    ++asked;
    return true;
  }
  int asked = 0;
};

// The sealed copy is hashed where it lies: its digest is the reference one for every size (none,
// under a chunk, across slices), the pacer is asked slice by slice and can stop it, and a memory
// file not sealed against writes, growth and shrinking is never hashed that way.
TEST(LinuxPin, TheSealedCopyIsHashedOnlyOnceItIsSealed) {
  const std::size_t slice = static_cast<std::size_t>(HASH_SLICE_BYTES);
  for (std::size_t size : {std::size_t{0}, std::size_t{100}, 2 * slice + 7}) {
    SCOPED_TRACE(size);
    const std::string bytes = random_bytes(size, 41);
    auto make = [&](int seals) {
      posix::UniqueFd memfd(::memfd_create("sealed-probe", MFD_CLOEXEC | MFD_ALLOW_SEALING));
      EXPECT_TRUE(memfd);
      EXPECT_TRUE(bytes.empty() ||
                  ::write(memfd.get(), bytes.data(), bytes.size()) == ssize_t(bytes.size()));
      if (seals != 0) {
        EXPECT_EQ(::fcntl(memfd.get(), F_ADD_SEALS, seals), 0);
      }
      return memfd;
    };
    CountingPacer counted;
    posix::UniqueFd sealed = make(F_SEAL_SEAL | F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK);
    EXPECT_EQ(posix::sha256_hex_of_sealed(sealed.get(), &counted), reference_sha256_hex(bytes));
    if (size > slice) {
      EXPECT_EQ(counted.asked, 3);
      StopAfterOneSlice stopping;
      EXPECT_EQ(posix::sha256_hex_of_sealed(sealed.get(), &stopping), "");
      EXPECT_EQ(stopping.asked, 2);
    }
    for (int seals : {0, F_SEAL_GROW | F_SEAL_SHRINK, F_SEAL_WRITE | F_SEAL_GROW}) {
      SCOPED_TRACE(seals);
      posix::UniqueFd open = make(seals);
      EXPECT_EQ(posix::sha256_hex_of_sealed(open.get()), "");
    }
  }
}

// A file rewritten while it is copied (one pass: every read after the first brings a changed byte)
// is refused with the digest of the bytes copied, and nothing is kept; read as it is, the same
// file is pinned with its own digest.
TEST(LinuxPin, BytesChangedDuringTheCopyAreRefusedWithTheCopysDigest) {
  ScratchDir dir;
  const std::string path = unique_program(dir, "rewritten-program");
  const std::string digest = file_sha256_hex(path);
  const posix::PinOptions one_pass{posix::ONE_PASS_MAX_BYTES, &test_read};
  {
    TestReads reads(/*tamper_from=*/1);
    HashedExecutable hashed = posix::hash_and_pin(path, digest, one_pass);
    EXPECT_EQ(passes.load(), 1) << "the file is read once";
    EXPECT_FALSE(hashed.pinned);
    EXPECT_FALSE(hashed.pin_failure);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(tampered_at.empty());
    for (off_t at : tampered_at) bytes[static_cast<std::size_t>(at)] ^= 0x01;
    EXPECT_EQ(hashed.digest_hex, reference_sha256_hex(bytes));
  }
  EXPECT_EQ(memfds_named("rewritten-program"), 0) << "nothing kept";
  TestReads reads;
  HashedExecutable genuine = posix::hash_and_pin(path, digest, one_pass);
  EXPECT_EQ(passes.load(), 1);
  ASSERT_TRUE(genuine.pinned);
  EXPECT_EQ(genuine.digest_hex, digest);
}

using posix::SchedAttr;

std::optional<SchedAttr> sched_attr_of(pid_t tid) {
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, tid, &attr, sizeof attr, 0) != 0) return std::nullopt;
  return attr;
}

// The children of this process, from every thread's list.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) children.push_back(pid);
  }
  return children;
}

// Launches the demo child from the calling thread and hands its pid to look_at while it runs; the
// error text when it could not be launched.
std::string launch_and_look(const std::function<void(pid_t)>& look_at) {
  auto pinned = hash_and_pin(TALLOWEN_DEMO_CHILD);
  if (!pinned.pinned) return "not pinned";
  auto launched = launch_child(*pinned.pinned, TALLOWEN_DEMO_CHILD, "sleep:5000");
  if (auto* failure = std::get_if<LaunchFailure>(&launched)) return failure->text;
  auto& child = std::get<Launched>(launched);
  for (pid_t pid : children_of_this_process()) look_at(pid);
  child.child->terminate_and_wait();
  return "";
}

// A thread that prefers prompt wake-ups asks for the short turn for itself alone: a child it
// launches starts with the scheduling a child of the service had before, as does a thread it makes.
TEST(LinuxLaunch, AChildDoesNotInheritTheServiceThreadsTurns) {
  // What a new thread has (this one may still have a launch's turns from an earlier test).
  std::optional<SchedAttr> before;
  std::thread([&] { before = sched_attr_of(0); }).join();
  ASSERT_TRUE(before);
  std::optional<SchedAttr> seen_by_child, seen_by_thread, seen_by_launcher;
  std::string error;
  std::thread launcher([&] {
    prefer_prompt_wakeups();
    seen_by_launcher = sched_attr_of(0);
    std::thread([&] { seen_by_thread = sched_attr_of(0); }).join();
    error = launch_and_look([&](pid_t pid) { seen_by_child = sched_attr_of(pid); });
  });
  launcher.join();
  ASSERT_EQ(error, "");
  ASSERT_TRUE(seen_by_launcher && seen_by_thread && seen_by_child);
  EXPECT_EQ(seen_by_launcher->sched_policy, before->sched_policy);
  EXPECT_EQ(seen_by_launcher->sched_nice, before->sched_nice);
  EXPECT_NE(seen_by_launcher->sched_flags & 0x01, 0u) << "reset on fork";
  for (const SchedAttr& fresh : {*seen_by_thread, *seen_by_child}) {
    EXPECT_EQ(fresh.sched_policy, before->sched_policy);
    EXPECT_EQ(fresh.sched_nice, before->sched_nice);
    EXPECT_EQ(fresh.sched_flags, before->sched_flags);
    EXPECT_EQ(fresh.sched_runtime, before->sched_runtime);
  }
  if (seen_by_launcher->sched_runtime == before->sched_runtime) {
    GTEST_SKIP() << "this kernel has no turns of a thread's own (Linux 6.12)";
  }
}

// A launch leaves its thread with short turns until the thread ends its launch turns (once its
// reply is on its way); the child starts with what it inherited before, at each nice value a
// service may run at (a thread at a negative nice is left alone, so that its child keeps that
// nice).
TEST(LinuxLaunch, TheLaunchersShortTurnsLastUntilItEndsThemAndTheChildKeepsItsOwn) {
  for (int nice : {0, 4, -3}) {
    SCOPED_TRACE(nice);
    std::optional<SchedAttr> before, after_launch, after_end, seen_by_child;
    std::string error;
    bool niced = true;
    std::thread launcher([&] {
      niced = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice) == 0;
      if (!niced) return;
      before = sched_attr_of(0);
      error = launch_and_look([&](pid_t pid) { seen_by_child = sched_attr_of(pid); });
      after_launch = sched_attr_of(0);
      end_launch_turns();
      after_end = sched_attr_of(0);
    });
    launcher.join();
    if (!niced) continue;  // a negative nice needs CAP_SYS_NICE
    ASSERT_EQ(error, "");
    ASSERT_TRUE(before && after_launch && after_end && seen_by_child);
    for (const SchedAttr& seen : {*after_end, *seen_by_child}) {
      EXPECT_EQ(seen.sched_policy, before->sched_policy);
      EXPECT_EQ(seen.sched_nice, nice);
      EXPECT_EQ(seen.sched_flags, before->sched_flags);
      EXPECT_EQ(seen.sched_runtime, before->sched_runtime);
    }
    EXPECT_EQ(after_launch->sched_nice, nice);
    if (nice < 0 || before->sched_runtime == 0) {
      EXPECT_EQ(after_launch->sched_runtime, before->sched_runtime);
    } else {
      EXPECT_LT(after_launch->sched_runtime, before->sched_runtime);
    }
  }
}

int nice_of(pid_t tid) {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return errno == 0 ? nice : -100;
}

bool drop_effective_sys_nice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return false;
  data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
  return ::syscall(SYS_capset, &header, data.data()) == 0;
}

// Hashing runs lower than the I/O loops, and a child launched after it starts at the nice value
// the thread had before, as it did without. A thread that could not get back is not lowered.
TEST(LinuxLaunch, BulkWorkRunsLowerAndAChildDoesNotInheritIt) {
  const int before = nice_of(0);
  int during = 0, after = 0, child_nice = 0;
  std::string error;
  std::thread([&] {
    {
      BulkWorkPriority bulk;
      during = nice_of(0);
    }
    after = nice_of(0);
    error = launch_and_look([&](pid_t pid) { child_nice = nice_of(pid); });
  }).join();
  ASSERT_EQ(error, "");
  EXPECT_EQ(after, before);
  EXPECT_EQ(child_nice, before);
  if (during == before) GTEST_SKIP() << "this thread may not get its nice value back";
  EXPECT_EQ(during, std::min(19, before + 5));

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NICE, &saved), 0);
  const rlimit none{0, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NICE, &none), 0);
  bool dropped = false;
  std::thread([&] {
    dropped = drop_effective_sys_nice();
    BulkWorkPriority bulk;
    during = nice_of(0);
  }).join();
  ::setrlimit(RLIMIT_NICE, &saved);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(during, before) << "lowered though it could not get back";
}

// The service blocks SIGTERM on every thread and may ignore signals; none of that reaches a child.
TEST(LinuxLaunch, ChildStartsWithNoSignalBlockedOrIgnored) {
  sigset_t term, saved_mask;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &saved_mask), 0);
  struct sigaction ignore {
  }, saved_usr1{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &saved_usr1), 0);

  ChildRun run = run_child(TALLOWEN_DEMO_CHILD, "signals");

  ::sigaction(SIGUSR1, &saved_usr1, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ASSERT_TRUE(run.launched) << run.error_output;
  EXPECT_NE(run.error_output.find("SigBlk:\t0000000000000000\n"), std::string::npos)
      << run.error_output;
  EXPECT_NE(run.error_output.find("SigIgn:\t0000000000000000\n"), std::string::npos)
      << run.error_output;
}

}  // namespace
}  // namespace tallowen::platform::test

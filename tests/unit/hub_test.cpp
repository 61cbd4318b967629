// The hub with the real platform layer and real children.
#include "core/hub.hpp"

#include <gtest/gtest.h>

#ifdef __linux__
#include <cerrno>
#include <iterator>

#include "../platform/platform_test_support.hpp"
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tallowen {
namespace {

namespace fs = std::filesystem;

std::string wait_for_logs(Hub& hub, const std::string& needle) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = hub.read_logs();
    if (text.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return text;
}

// The reply text of a start (empty once launched).
std::string start_text(Hub& hub, const StartParams& params, const ClientGone& gone = {}) {
  return outcome_text(hub.start_child(params, gone));
}
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hub-test-" + std::to_string(std::random_device{}()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path write_file(const std::string& name, const std::string& bytes) {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

TEST_F(HubTest, LaunchFailureIsTheReplyAndTheLastLogEntry) {
  std::string garbage(4096, '\0');
  std::mt19937 random(7);
  for (char& c : garbage) c = static_cast<char>(random());
  fs::path file = write_file("garbage.exe", garbage);
  const std::string digest = platform::file_sha256_hex(file.string());
  ASSERT_EQ(digest.size(), 64u);

  Hub hub(digest);
  hub.push_log("earlier");
  const std::string text = start_text(hub, {file.string(), "x"});
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(text.ends_with(")")) << text;
  EXPECT_NE(text.find(" (os error "), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << "trailing white space is removed";
  EXPECT_EQ(hub.read_logs(), "earlier\n\n" + text + "\n");
  const StartOutcome outcome = hub.start_child({file.string(), "again"});
  ASSERT_TRUE(std::holds_alternative<LaunchFailed>(outcome));
  EXPECT_EQ(std::get<LaunchFailed>(outcome).digest, digest) << "a failure names what matched";
  hub.stop_child();  // the slot stays empty
}

#ifdef __linux__
// A file with the allowed digest that cannot be pinned (here: no descriptor is left for its copy)
// fails like a launch, with the system's text in the reply and the ring; the next start works.
TEST_F(HubTest, AMatchThatCannotBePinnedIsALaunchFailure) {
  std::ifstream demo(TALLOWEN_DEMO_CHILD, std::ios::binary);
  std::string program((std::istreambuf_iterator<char>(demo)), std::istreambuf_iterator<char>());
  // A digest of its own, so that no copy of it is kept from another test.
  fs::path file = write_file("unpinnable", program + "\nunpinnable\n");
  fs::permissions(file, fs::perms::owner_all);
  Hub hub(platform::file_sha256_hex(file.string()));
  // UBSan checks a type's dynamic type through a pipe the first time it meets it: a refused start
  // meets the hashing's types here, before the descriptors run out.
  start_text(hub, {write_file("refused", "other bytes").string(), ""});

  std::string text;
  {
    platform::test::OneDescriptorLeft limit;  // for the file itself, not for its copy
    ASSERT_TRUE(limit.set());
    text = start_text(hub, {file.string(), "err:first"});
  }

  EXPECT_EQ(text, platform::os_error_text(EMFILE));
  EXPECT_EQ(hub.read_logs(), text + "\n");
  EXPECT_EQ(start_text(hub, {file.string(), "err:second"}), "");
  EXPECT_NE(wait_for_logs(hub, "second").find("second"), std::string::npos);
  hub.stop_child();
}
#endif

TEST_F(HubTest, RefusedStartTouchesNothingAndNamesBothDigests) {
  Hub hub(std::string(64, '0'));
  fs::path file = write_file("other", "other bytes");
  const std::string other =
      refusal_message(platform::file_sha256_hex(file.string()), hub.allowed_digest());
  const std::string unreadable = refusal_message("", hub.allowed_digest());
  EXPECT_EQ(start_text(hub, {file.string(), ""}), other);
  EXPECT_EQ(start_text(hub, {(dir_ / "missing").string(), ""}), unreadable);
  EXPECT_EQ(start_text(hub, {dir_.string(), ""}), unreadable);
  EXPECT_EQ(hub.read_logs(), "");
  const StartOutcome outcome = hub.start_child({file.string(), ""});
  ASSERT_TRUE(std::holds_alternative<DigestRefused>(outcome));
  EXPECT_EQ(std::get<DigestRefused>(outcome).computed, platform::file_sha256_hex(file.string()));
  EXPECT_EQ(std::get<DigestRefused>(outcome).allowed, hub.allowed_digest());
}

// A file larger than any program is refused like an unreadable one, with an empty computed digest,
// before its hashing begins (sparse here: a read of it would take seconds). A client already gone
// shows it: a start that began hashing would have stopped at its first ask, cancelled.
TEST_F(HubTest, AFileOverTheSizeBoundIsRefusedUnread) {
  Hub hub(platform::file_sha256_hex(TALLOWEN_DEMO_CHILD));
  fs::path file = write_file("huge", "");
  fs::resize_file(file, platform::MAX_EXECUTABLE_BYTES + 1);
  const std::string unreadable = refusal_message("", hub.allowed_digest());
  const std::atomic<bool> gone{true};
  EXPECT_EQ(start_text(hub, {file.string(), ""}, ClientGone(&gone)), unreadable);
  EXPECT_EQ(start_text(hub, {file.string(), ""}), unreadable);
}

// A start whose client is gone launches nothing and leaves the running child
// alone: its reply is for nobody.
TEST_F(HubTest, AStartWhoseClientIsGoneLaunchesNothing) {
  Hub hub(platform::file_sha256_hex(TALLOWEN_DEMO_CHILD));
  ASSERT_EQ(start_text(hub, {TALLOWEN_DEMO_CHILD, "err:running;sleep:300;err:still running"}), "");
  ASSERT_NE(wait_for_logs(hub, "running").find("running"), std::string::npos);
  const std::atomic<bool> gone{true};
  EXPECT_EQ(start_text(hub, {TALLOWEN_DEMO_CHILD, "err:cancelled"}, ClientGone(&gone)),
            CANCELLED_TEXT);
  EXPECT_NE(wait_for_logs(hub, "still running").find("still running"), std::string::npos)
      << "the running child was not stopped";
  EXPECT_EQ(hub.read_logs().find("cancelled"), std::string::npos);
  hub.stop_child();
}

TEST_F(HubTest, StartCapturesAndStopEndsTheChild) {
  Hub hub(platform::file_sha256_hex(TALLOWEN_DEMO_CHILD));
  ASSERT_EQ(start_text(hub, {TALLOWEN_DEMO_CHILD, "err:first;sleep:300;err:late"}), "");
  EXPECT_NE(wait_for_logs(hub, "first").find("first\n"), std::string::npos);
  hub.stop_child();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(hub.read_logs(), "first\n") << "the child was terminated before its second line";
  hub.stop_child();
}

#ifdef __linux__
// The pid the nth demo child of a test wrote ("pid;..." lines), once it is in the logs.
long logged_pid(Hub& hub, std::size_t nth) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  do {
    const std::string logs = hub.read_logs();
    std::size_t at = std::string::npos;
    for (std::size_t seen = 0; seen < nth; ++seen) {
      at = logs.find("pid=", at == std::string::npos ? 0 : at + 1);
      if (at == std::string::npos) break;
    }
    if (at != std::string::npos) return std::stol(logs.substr(at + 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

// A child that exits by itself is reaped at once, not at the next start or stop (polled with a
// stall bound: the reader thread reaps it); stopping afterwards, and stopping the next child,
// still work.
TEST_F(HubTest, AChildThatExitsByItselfLeavesNoZombie) {
  Hub hub(platform::file_sha256_hex(TALLOWEN_DEMO_CHILD));
  ASSERT_EQ(start_text(hub, {TALLOWEN_DEMO_CHILD, "pid;exit:0"}), "");
  const long exited = logged_pid(hub, 1);
  ASSERT_GT(exited, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!platform::test::process_has_ended(exited) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(platform::test::process_has_ended(exited)) << "the exited child is still a zombie";
  hub.stop_child();

  ASSERT_EQ(start_text(hub, {TALLOWEN_DEMO_CHILD, "pid;wait"}), "");
  const long waiting = logged_pid(hub, 2);
  ASSERT_GT(waiting, 0);
  ASSERT_NE(waiting, exited);
  EXPECT_FALSE(platform::test::process_has_ended(waiting));
  hub.stop_child();
  EXPECT_TRUE(platform::test::process_has_ended(waiting)) << "the stop left the child running";
}
#endif

// Many overlapping starts, stops and reads: the slot lock keeps exactly one child recorded.
TEST_F(HubTest, ConcurrentStartsAndStops) {
  Hub hub(platform::file_sha256_hex(TALLOWEN_DEMO_CHILD));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&hub, t] {
      for (int i = 0; i < 10; ++i) {
        if ((i + t) % 2 == 0) {
          EXPECT_EQ(start_text(hub, {TALLOWEN_DEMO_CHILD, "err:c;sleep:500;err:late"}), "");
        } else {
          hub.stop_child();
        }
        (void)hub.read_logs();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  hub.stop_child();
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(hub.read_logs().find("late"), std::string::npos)
      << "a child escaped its record and kept running";
}

}  // namespace
}  // namespace tallowen

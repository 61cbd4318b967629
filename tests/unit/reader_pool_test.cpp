// The reader threads: reused from one task to the next, never serialised behind a stream that
// stays open, and safe to leave running when the pool goes away.
#include "core/reader_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

namespace tallowen {
namespace {

using namespace std::chrono_literals;

unsigned wait_for_idle(const ReaderPool& pool, unsigned want) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.idle_threads() != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return pool.idle_threads();
}

TEST(ReaderPool, ATaskThatNeverEndsDoesNotHoldUpTheNext) {
  ReaderPool pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_started, second_ran;
  pool.run([&first_started, released] {
    first_started.set_value();
    released.wait();  // a stream a grandchild keeps open
  });
  ASSERT_EQ(first_started.get_future().wait_for(10s), std::future_status::ready);
  pool.run([&second_ran] { second_ran.set_value(); });
  EXPECT_EQ(second_ran.get_future().wait_for(10s), std::future_status::ready);
  release.set_value();
}

TEST(ReaderPool, OneThreadServesTasksThatComeOneAfterAnother) {
  ReaderPool pool;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 10; ++i) {
    std::promise<std::thread::id> ran;
    pool.run([&ran] { ran.set_value(std::this_thread::get_id()); });
    auto id = ran.get_future();
    ASSERT_EQ(id.wait_for(10s), std::future_status::ready);
    threads.insert(id.get());
    ASSERT_EQ(wait_for_idle(pool, 1), 1u);  // the thread is back waiting before the next task
  }
  EXPECT_EQ(threads.size(), 1u);
}

// Pool threads that ran a task of this test, counted by a thread-local object that lives as
// long as its thread.
std::atomic<int> counted_threads{0};
struct CountedThread {
  CountedThread() { ++counted_threads; }
  ~CountedThread() { --counted_threads; }
};
void count_this_thread() {
  thread_local CountedThread counted;
  (void)counted;
}

int wait_for_count(int want) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (counted_threads != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return counted_threads;
}

// The kept thread waits before the first task comes: the first child's reply never waits for a
// thread to be made.
TEST(ReaderPool, TheKeptThreadWaitsBeforeTheFirstTask) {
  ReaderPool pool;
  EXPECT_EQ(wait_for_idle(pool, 1), 1u);
  std::promise<std::thread::id> ran;
  pool.run([&ran] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
}

// A burst of open streams needs a thread each; once they end, one thread stays for the next.
TEST(ReaderPool, ThreadsBeyondOneWaitingEndAfterABurst) {
  ReaderPool pool;
  ASSERT_EQ(wait_for_idle(pool, 1), 1u) << "the kept thread, before the burst";
  constexpr int BURST = 4;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < BURST; ++i) {
    pool.run([released] {
      count_this_thread();
      released.wait();
    });
  }
  EXPECT_EQ(wait_for_count(BURST), BURST);
  release.set_value();
  EXPECT_EQ(wait_for_count(1), 1);

  std::promise<void> ran;
  pool.run([&ran] {
    count_this_thread();
    ran.set_value();
  });
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(counted_threads, 1) << "the kept thread took the next task";
}

TEST(ReaderPool, ARunningTaskOutlivesThePool) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started, finished;
  {
    ReaderPool pool;
    pool.run([&started, &finished, released] {
      started.set_value();
      released.wait();
      finished.set_value();
    });
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  }
  release.set_value();
  EXPECT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tallowen

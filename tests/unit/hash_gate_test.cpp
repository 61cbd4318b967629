// The gate hashing passes between slices, and the threads start jobs run on: the file with the
// fewest bytes left goes next, a hasher gives way to a smaller one between its slices, a waiter
// whose client is gone gives up, and a start never queues behind another until the cap.
#include "core/hash_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/elastic_pool.hpp"

namespace tallowen {
namespace {

using namespace std::chrono_literals;

// Waits (without a time bound that could fail a slow run) until the gate has `count` waiters.
void wait_for_waiters(const HashGate& gate, std::size_t count) {
  while (gate.waiting() != count) std::this_thread::sleep_for(1ms);
}

// Records in which order hashers got their seats.
struct Order {
  std::mutex mutex;
  std::vector<std::string> seen;
  void add(std::string name) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(name));
  }
};

// With one seat taken, waiters are seated by fewest bytes left, then by arrival, whatever the
// order they came in.
TEST(HashGate, AFreedSeatGoesToTheWaiterWithTheFewestBytesLeft) {
  struct Case {
    std::string name;
    std::uint64_t bytes_left;
  };
  const std::vector<Case> arrivals = {{"huge", 4ull << 30},
                                      {"program", 300 << 10},
                                      {"large", 64 << 20},
                                      {"second program of the same size", 300 << 10},
                                      {"empty", 0}};
  HashGate gate(1);
  auto holder = std::make_unique<HashGate::Hasher>(gate);
  ASSERT_TRUE(holder->pass(8ull << 30, {}));
  Order order;
  std::vector<std::thread> threads;
  for (const Case& c : arrivals) {
    threads.emplace_back([&gate, &order, c] {
      HashGate::Hasher hasher(gate);
      ASSERT_TRUE(hasher.pass(c.bytes_left, {}));
      order.add(c.name);
    });  // the seat goes on when the hasher ends
    wait_for_waiters(gate, threads.size());
  }
  holder.reset();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(order.seen,
            (std::vector<std::string>{"empty", "program", "second program of the same size",
                                      "large", "huge"}));
}

// A hasher that holds a seat keeps it from slice to slice while nobody with fewer bytes left
// waits, and gives it up at its next slice once someone does; it resumes when that one is done.
TEST(HashGate, AHasherGivesWayBetweenSlicesToASmallerOne) {
  HashGate gate(1);
  Order order;
  std::thread larger;
  std::thread small;
  {
    HashGate::Hasher big(gate);
    ASSERT_TRUE(big.pass(100, {}));
    ASSERT_TRUE(big.pass(99, {}));  // nobody waits: goes on at once
    larger = std::thread([&gate, &order] {
      HashGate::Hasher hasher(gate);
      ASSERT_TRUE(hasher.pass(1000, {}));
      order.add("larger");
    });
    wait_for_waiters(gate, 1);
    ASSERT_TRUE(big.pass(98, {}));  // a waiter with more bytes left does not take the seat
    order.add("big went on");
    small = std::thread([&gate, &order] {
      HashGate::Hasher hasher(gate);
      ASSERT_TRUE(hasher.pass(10, {}));
      order.add("small");
    });
    wait_for_waiters(gate, 2);
    ASSERT_TRUE(big.pass(97, {}));  // waits while the small one hashes, then has the seat again
    order.add("big resumed");
    EXPECT_EQ(gate.waiting(), 1u) << "the larger one still waits";
  }  // big ends: only now does the larger one get the seat
  small.join();
  larger.join();
  EXPECT_EQ(order.seen,
            (std::vector<std::string>{"big went on", "small", "big resumed", "larger"}));
}

// As many hashers as seats run at once; a waiter whose client is gone gives up without a seat and
// takes nothing from those after it.
TEST(HashGate, AWaiterThatIsStoppedGivesUp) {
  HashGate gate(2);
  HashGate::Hasher first(gate);
  HashGate::Hasher second(gate);
  ASSERT_TRUE(first.pass(1 << 30, {}));
  ASSERT_TRUE(second.pass(1 << 30, {}));
  std::atomic<bool> gone{false};
  std::promise<bool> result;
  std::thread waiter([&] {
    HashGate::Hasher hasher(gate);
    result.set_value(hasher.pass(10, [&gone] { return gone.load(); }));
  });
  wait_for_waiters(gate, 1);
  gone = true;
  auto passed = result.get_future();
  EXPECT_FALSE(passed.get());
  waiter.join();
  EXPECT_EQ(gate.waiting(), 0u);
  // The seats are still the two holders': a third comes in only once one of them ends.
  std::promise<void> seated;
  std::thread third([&] {
    HashGate::Hasher hasher(gate);
    ASSERT_TRUE(hasher.pass(5, {}));
    seated.set_value();
  });
  wait_for_waiters(gate, 1);
  // second gives its seat to the smaller third at its next slice and has it back after it.
  EXPECT_TRUE(second.pass(1 << 29, {}));
  EXPECT_EQ(seated.get_future().wait_for(0s), std::future_status::ready);
  third.join();
}

// Each start job runs at once on a thread of its own while the pool is under its cap, however long
// the others take; beyond the cap jobs queue, and no more threads are made.
TEST(ElasticPool, JobsDoNotWaitForEachOtherUnderTheCap) {
  constexpr unsigned CAP = 3;
  ElasticPool pool(CAP, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::vector<std::promise<void>> ran(CAP + 2);
  for (unsigned i = 0; i < CAP + 2; ++i) {
    pool.run([&started, released, &done = ran[i]] {
      ++started;
      done.set_value();
      released.wait();  // a start hashing a huge file
    });
  }
  for (unsigned i = 0; i < CAP; ++i) {
    EXPECT_EQ(ran[i].get_future().wait_for(10s), std::future_status::ready) << "job " << i;
  }
  EXPECT_EQ(pool.threads(), CAP);
  EXPECT_EQ(started.load(), static_cast<int>(CAP)) << "the rest queue at the cap";
  release.set_value();
  for (unsigned i = CAP; i < CAP + 2; ++i) {
    EXPECT_EQ(ran[i].get_future().wait_for(10s), std::future_status::ready) << "job " << i;
  }
}

// A move-only job (what a start holds: its lease) runs, and queued jobs that the pool drops when it
// goes are destroyed, not run.
TEST(ElasticPool, QueuedJobsAreDroppedWhenThePoolGoes) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_running;
  auto dropped = std::make_shared<int>(0);
  std::atomic<bool> second_ran{false};
  std::thread releaser;
  {
    ElasticPool pool(1, 0);
    pool.run([&first_running, released, owned = std::make_unique<int>(1)] {
      first_running.set_value();
      released.wait();
    });
    first_running.get_future().wait();
    pool.run([&second_ran, held = dropped] { second_ran = true; });
    EXPECT_EQ(dropped.use_count(), 2);
    // The running job ends only once the pool, going, has dropped the queued one.
    releaser = std::thread([&release, &dropped] {
      while (dropped.use_count() != 1) std::this_thread::sleep_for(1ms);
      release.set_value();
    });
  }  // waits for the running job
  releaser.join();
  EXPECT_EQ(dropped.use_count(), 1) << "the queued job was destroyed";
  EXPECT_FALSE(second_ran.load());
}

}  // namespace
}  // namespace tallowen

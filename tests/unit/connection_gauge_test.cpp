// The connection count's idle release: it runs once the last connection has closed and a quiet
// spell has passed, never while a connection is open, and a connection opened meanwhile puts it
// off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/connection_gauge.hpp"

namespace tallowen::http::test {
namespace {

using namespace std::chrono_literals;

class ConnectionGaugeTest : public ::testing::Test {
 protected:
  static constexpr auto DELAY = 50ms;

  // Runs the timer loop for a while, then waits until the job pool has run what it was given.
  int releases_after(std::chrono::milliseconds running) {
    loop.restart();
    loop.run_for(running);
    std::promise<void> drained;
    boost::asio::post(jobs, [&] { drained.set_value(); });
    drained.get_future().wait();
    return releases.load();
  }

  boost::asio::io_context loop;
  boost::asio::thread_pool jobs{1};
  std::atomic<int> releases{0};
  ConnectionGauge gauge{loop, jobs, [this] { ++releases; }, DELAY};
};

TEST_F(ConnectionGaugeTest, ReleasesOnceAfterTheLastConnectionHasClosed) {
  {
    ConnectionGauge::Held first(gauge);
    ConnectionGauge::Held second(gauge);
    EXPECT_EQ(gauge.open(), 2u);
    EXPECT_EQ(releases_after(3 * DELAY), 0) << "connections are open";
  }
  EXPECT_EQ(gauge.open(), 0u);
  EXPECT_EQ(releases_after(DELAY / 5), 0) << "before the quiet spell has passed";
  EXPECT_EQ(releases_after(3 * DELAY), 1);
  EXPECT_EQ(releases_after(3 * DELAY), 1) << "once per quiet spell";
}

TEST_F(ConnectionGaugeTest, AConnectionOpenedMeanwhilePutsTheReleaseOff) {
  std::optional<ConnectionGauge::Held> first(std::in_place, gauge);
  first.reset();
  EXPECT_EQ(releases_after(DELAY / 5), 0);
  std::optional<ConnectionGauge::Held> second(std::in_place, gauge);
  EXPECT_EQ(releases_after(3 * DELAY), 0) << "the earlier wait ended with a connection open";
  second.reset();
  EXPECT_EQ(releases_after(3 * DELAY), 1);
}

}  // namespace
}  // namespace tallowen::http::test

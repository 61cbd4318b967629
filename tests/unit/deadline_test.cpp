// The deadline a connection arms for a large reply's write, then for its linger: an expiry acts
// for the arming it was set for, never for a later one, even once its handler is already queued
// when the guarded event is handled.
#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/deadline.hpp"

namespace {

namespace asio = boost::asio;
using std::chrono::hours;
using std::chrono::steady_clock;
using Deadline = tallowen::http::Deadline<asio::io_context::executor_type>;

TEST(Deadline, ActsOnlyWhenItsArmingIsStillTheCurrentOne) {
  asio::io_context io;
  Deadline deadline(io.get_executor());
  int expired = 0;
  deadline.arm(hours(-1), [&] { ++expired; });
  io.run();
  EXPECT_EQ(expired, 1);

  io.restart();
  deadline.arm(hours(-1), [&] { ++expired; });
  deadline.disarm();
  deadline.arm(hours(-1), [&] { expired += 10; });
  io.run();
  EXPECT_EQ(expired, 11);
}

// The write that completes a reply and the reply's deadline come due in the same loop turn, the
// write first: by the time its handler disarms the deadline and the connection goes on to its next
// request, the deadline's own completion is queued with success behind it.
TEST(Deadline, AnExpiryQueuedBehindTheGuardedEventDoesNotEndWhatFollows) {
  asio::io_context io;
  Deadline deadline(io.get_executor());
  int expired = 0;
  int next_expired = 0;
  asio::steady_timer write_done(io);  // stands for the reply's write
  write_done.expires_at(steady_clock::now() - hours(2));
  deadline.arm(hours(-1), [&] { ++expired; });
  // A bare timer set up alike shows the completion is already queued: cancel() finds nothing.
  asio::steady_timer bare(io);
  bare.expires_after(hours(-1));
  bool bare_ran_with_success = false;
  bare.async_wait([&](const boost::system::error_code& error) { bare_ran_with_success = !error; });

  std::size_t bare_cancelled = 1;
  write_done.async_wait([&](const boost::system::error_code&) {
    deadline.disarm();
    bare_cancelled = bare.cancel();
    deadline.arm(hours(1), [&] { ++next_expired; });  // the next reply's
  });
  ASSERT_EQ(io.run_one(), 1u);  // the write's completion, the others queued behind it
  io.poll();

  EXPECT_EQ(bare_cancelled, 0u);
  EXPECT_TRUE(bare_ran_with_success);
  EXPECT_EQ(expired, 0);
  EXPECT_EQ(next_expired, 0);
}

}  // namespace

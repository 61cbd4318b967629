// The listener's decision after each accept: a failure of one connection, whether of the accept or
// of reading the accepted socket's local address, costs that connection only; failures that would
// repeat pause the loop; only the listener's own end stops it.
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "http/accept_step.hpp"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tallowen::http::AcceptStep;
using tallowen::http::MAX_QUICK_RETRIES;
using tallowen::http::next_accept_step;

TEST(AcceptStep, OneConnectionsFailureCostsThatConnectionOnly) {
  const error_code none;
  const struct {
    const char* name;
    error_code accept_error, local_error;
    AcceptStep step;
  } cases[] = {
      {"accepted", none, none, AcceptStep::Serve},
      {"reset before the accept", asio::error::connection_aborted, none, AcceptStep::AcceptNow},
      {"local address unreadable", none, asio::error::not_connected, AcceptStep::AcceptNow},
      {"local address unreadable, socket gone", none, asio::error::bad_descriptor,
       AcceptStep::AcceptNow},
      {"out of descriptors", asio::error::no_descriptors, none, AcceptStep::AcceptLater},
      {"out of memory reading the local address", none, asio::error::no_buffer_space,
       AcceptStep::AcceptLater},
      {"listener closed", asio::error::operation_aborted, none, AcceptStep::StopAccepting},
  };
  for (const auto& c : cases) {
    unsigned failures = 0;
    EXPECT_EQ(next_accept_step(c.accept_error, c.local_error, failures), c.step) << c.name;
  }
}

TEST(AcceptStep, FailuresInARowPauseTheLoopOnceAndAnAcceptedConnectionClearsThem) {
  const error_code none;
  const error_code local_failure = asio::error::not_connected;
  unsigned failures = 0;
  for (unsigned i = 1; i < MAX_QUICK_RETRIES; ++i) {
    ASSERT_EQ(next_accept_step(none, local_failure, failures), AcceptStep::AcceptNow) << i;
  }
  EXPECT_EQ(next_accept_step(asio::error::connection_reset, none, failures),
            AcceptStep::AcceptLater);
  EXPECT_EQ(next_accept_step(none, local_failure, failures), AcceptStep::AcceptNow);
  EXPECT_EQ(next_accept_step(none, none, failures), AcceptStep::Serve);
  EXPECT_EQ(failures, 0u);
}

}  // namespace

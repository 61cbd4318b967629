// What the listener does after each accept, apart from the sockets: the decision is kept here so
// that the failures a real socket seldom shows can be put to it directly.
#pragma once

#include <boost/system/error_code.hpp>

namespace tallowen::http {

enum class AcceptStep {
  Serve,          // hand the connection to its engine, then accept the next
  AcceptNow,      // close what was accepted, if anything, and accept the next at once
  AcceptLater,    // pause, then accept again: retrying at once would fail the same way
  StopAccepting,  // the listener was closed
};

// Accept failures in a row after which the loop pauses even for errors of single connections, so
// that a listener broken for good does not spin; well above a full backlog of reset connections.
inline constexpr unsigned MAX_QUICK_RETRIES = 8 * 128;

// `accept_error`: the accept's; `local_error`: reading the accepted socket's local address (only
// looked at once the accept succeeded). `failures_in_a_row` is the loop's own count.
AcceptStep next_accept_step(const boost::system::error_code& accept_error,
                            const boost::system::error_code& local_error,
                            unsigned& failures_in_a_row);

}  // namespace tallowen::http

#include "http/accept_step.hpp"

#include <boost/asio/error.hpp>

namespace tallowen::http {

namespace asio = boost::asio;

namespace {

// The system is out of descriptors or memory: accepting again at once would fail the same way.
bool is_resource_exhaustion(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory ||
         error == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

AcceptStep next_accept_step(const boost::system::error_code& accept_error,
                            const boost::system::error_code& local_error,
                            unsigned& failures_in_a_row) {
  if (accept_error == asio::error::operation_aborted) return AcceptStep::StopAccepting;
  // Most failures belong to the one connection: reset or aborted before it was accepted (wine
  // reports these as an unexpected network error), or gone before its local address was read.
  // The next one is accepted at once.
  const boost::system::error_code& error = accept_error ? accept_error : local_error;
  if (!error) {
    failures_in_a_row = 0;
    return AcceptStep::Serve;
  }
  if (!is_resource_exhaustion(error) && ++failures_in_a_row < MAX_QUICK_RETRIES) {
    return AcceptStep::AcceptNow;
  }
  failures_in_a_row = 0;
  return AcceptStep::AcceptLater;
}

}  // namespace tallowen::http

// What every connection of the control server shares: the lanes its hub jobs run in, the request
// side its requests go to, the connection count and the start budget; and the socket type both
// engines use.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/elastic_pool.hpp"
#include "core/request_handler.hpp"
#include "http/connection_gauge.hpp"
#include "http/reply_gauge.hpp"
#include "http/start_budget.hpp"

namespace tallowen::http {

struct ServerContext {
  // Starts: each on a thread of its own (up to a cap), never queued behind another's hashing.
  ElasticPool& starts;
  boost::asio::thread_pool& stops;  // stops only: never queued behind starts still hashing
  RequestHandler& requests;
  ConnectionGauge& connections;
  StartBudget& start_budget;
  ReplyGauge& replies;
};

// A connection's socket, bound to the executor of its I/O loop: no type-erased executor is copied
// or called on each operation.
using Socket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

}  // namespace tallowen::http

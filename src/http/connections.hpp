// Shared by the listener and the two engines.
#pragma once

#include <string_view>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/request.hpp"
#include "core/start_budget.hpp"
#include "http/connection_gauge.hpp"
#include "http/job_ticket.hpp"

namespace tallowen {
class Hub;
}

namespace tallowen::http {

struct ServerContext {
  boost::asio::thread_pool& jobs;   // starts, and other work that may wait
  boost::asio::thread_pool& stops;  // stops only: never queued behind starts still hashing
  Hub& hub;
  ConnectionGauge& connections;
  StartBudget& start_budget;
};

// A connection's socket, bound to the executor of its I/O loop: no type-erased executor is copied
// or called on each operation.
using Socket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// The HTTP/2 client connection preface; a connection that opens with it is served as h2c.
inline constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves a connection as HTTP/1.x; `received` holds the bytes already read from it.
void serve_http1(Socket socket, boost::beast::flat_buffer received, ServerContext& context);

// Serves a connection as cleartext HTTP/2; `received` holds the bytes already read from it.
void serve_http2(Socket socket, std::string_view received, ServerContext& context);

// Runs a hub job in its lane, then hands its reply to `deliver` on `executor`, the connection's I/O
// loop: the reply is posted there, never run on the job thread. The loop counts the job as work
// until the reply is posted (or the job is dropped), so it cannot run out of work and end
// meanwhile.
template <typename Executor, typename Deliver>
void run_job(ServerContext& context, HubJob job, JobTicket ticket, Executor executor,
             Deliver deliver) {
  auto& lane = job.kind == HubJob::Kind::Stop ? context.stops : context.jobs;
  boost::asio::post(lane, [job = std::move(job), ticket = std::move(ticket),
                           work = boost::asio::make_work_guard(executor),
                           deliver = std::move(deliver)]() mutable {
    if (ticket.abandoned && ticket.abandoned->load(std::memory_order_acquire)) return;
    Reply reply = job();
    ticket.lease.release();
    boost::asio::post(work.get_executor(),
                      [reply = std::move(reply), deliver = std::move(deliver)]() mutable {
                        deliver(std::move(reply));
                      });
  });
}

}  // namespace tallowen::http

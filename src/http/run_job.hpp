// How an engine hands a hub job to its lane and gets the reply back on the connection's loop.
#pragma once

#include <atomic>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "core/request.hpp"
#include "http/job_ticket.hpp"
#include "http/server_context.hpp"

namespace tallowen::http {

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

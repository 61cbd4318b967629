// How an engine hands a hub job to its lane and gets the reply back on the connection's loop.
#pragma once

#include <atomic>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "core/platform.hpp"
#include "core/request.hpp"
#include "http/job_ticket.hpp"
#include "http/server_context.hpp"

namespace tallowen::http {

// Runs a hub job in its lane, then hands its reply to `deliver` on `executor`, the connection's I/O
// loop: the reply is posted there, never run on the job thread. The loop counts the job as work
// until the reply is posted (or the job is dropped), so it cannot run out of work and end
// meanwhile. Once the ticket says nobody waits any more, a job that has not begun is dropped, a
// running one is told (a start stops hashing) and its reply is dropped.
template <typename Executor, typename Deliver>
void run_job(ServerContext& context, HubJob job, JobTicket ticket, Executor executor,
             Deliver deliver) {
  const HubJob::Kind kind = job.kind;
  auto task = [job = std::move(job), ticket = std::move(ticket),
               work = boost::asio::make_work_guard(executor),
               deliver = std::move(deliver)]() mutable {
    const ClientGone gone(ticket.abandoned.get());
    std::optional<Reply> reply;
    if (!gone()) reply = job(gone);
    ticket.lease.release();
    // deliver holds the connection, which must end on its own loop, never on this thread: it
    // goes back there even when the reply is for nobody.
    boost::asio::post(work.get_executor(),
                      [reply = std::move(reply), abandoned = std::move(ticket.abandoned),
                       deliver = std::move(deliver)]() mutable {
                        if (reply && !ClientGone(abandoned.get())()) deliver(std::move(*reply));
                      });
    // Only now, with the reply on its way, may the child a start launched take this processor.
    platform::end_launch_turns();
  };
  if (kind == HubJob::Kind::Stop) {
    boost::asio::post(context.stops, std::move(task));
  } else {
    context.starts.run(std::move(task));
  }
}

}  // namespace tallowen::http

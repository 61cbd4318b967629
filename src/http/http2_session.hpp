// The HTTP/2 server side of one connection, without the socket: bytes in, bytes out, and every
// complete request handed to the request side. The connection adapter drives it over Asio; the
// fuzzer drives it directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/request.hpp"
#include "core/request_handler.hpp"
#include "core/start_budget.hpp"
#include "http/job_ticket.hpp"
#include "http/session_memory.hpp"

struct nghttp2_session;

namespace tallowen::http {

class Http2Session {
 public:
  // Called for a request whose answer must wait; the owner runs the job and calls respond().
  using JobSink = std::function<void(std::int32_t stream_id, HubJob job, JobTicket ticket)>;

  // A start body is read only once the budget has admitted it; until then its stream's flow
  // control window is not given back. `wake` is handed to the budget when a body has to wait: the
  // owner then calls admit_waiting() (not from within the budget's call).
  Http2Session(RequestHandler& requests, StartBudget& budget, JobSink sink,
               std::function<void()> wake);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // False once the session cannot go on (set-up failure or a protocol error from the peer).
  bool ok() const { return session_ != nullptr && !failed_; }
  // Feeds bytes received from the peer; false on a protocol error (the connection should end).
  bool receive(std::string_view bytes);
  // Appends what the session wants to send, at most about `limit` bytes; false on an error.
  bool take_output(std::string& out, std::size_t limit);
  // True while the session still wants to read or write.
  bool wants_io() const;
  // Answers a stream whose job has finished; ignored if the stream has gone meanwhile.
  void respond(std::int32_t stream_id, Reply reply);
  // Tries again the start bodies that wait for the budget.
  void admit_waiting();
  // The connection has closed: jobs not yet begun are dropped.
  void abandon();

 private:
  struct Stream;
  struct Callbacks;
  using Streams = std::unordered_map<std::int32_t, std::unique_ptr<Stream>>;
  // Streams come and go by the thousand on a busy connection: the ended ones' map nodes and
  // stream objects are kept for the next, a bounded number of them.
  static constexpr std::size_t SPARE_STREAMS = 100;
  void open_stream(std::int32_t id);
  void recycle(Streams::iterator it);
  Stream* find(std::int32_t id);
  // The stream whose header block is being received: its fields arrive one callback each.
  Stream* receiving(std::int32_t id);
  bool admit(std::int32_t id, Stream& stream);
  void dispatch(std::int32_t id, Stream& stream);
  void submit(std::int32_t id, Stream& stream, Reply reply);

  RequestHandler& requests_;
  StartBudget& budget_;
  JobSink sink_;
  std::function<void()> wake_;
  bool waiting_for_budget_ = false;  // a wake is registered with the budget
  SessionMemory memory_;             // outlives session_, which frees into it
  nghttp2_session* session_ = nullptr;
  bool failed_ = false;
  Streams streams_;
  Stream* receiving_ = nullptr;
  std::int32_t receiving_id_ = 0;  // 0 is never a request stream
  std::vector<Streams::node_type> spare_;
};

}  // namespace tallowen::http

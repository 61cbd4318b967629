// The HTTP/2 server side of one connection, without the socket: bytes in, bytes out, and every
// complete request handed to the request side. The connection adapter drives it over Asio; the
// fuzzer drives it directly.
#pragma once

#include <chrono>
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
  static constexpr std::size_t WAITING_WINDOW = 1024;
  static constexpr std::size_t MAX_STREAMS = 100;
  // A third of what MAX_STREAMS windows could hold: many waiting start streams on one connection
  // are an attack's pattern, not a client's, and each connection counts against the service.
  static constexpr std::size_t WAITING_BYTES = 32 * WAITING_WINDOW;
  static constexpr std::size_t CONNECTION_SHARE =
      2 * (MAX_BODY_SIZE + 1 + StartBudget::JOB_OVERHEAD);
  // Called for a request whose answer must wait; the owner runs the job and calls respond().
  using JobSink = std::function<void(std::int32_t stream_id, HubJob job, JobTicket ticket)>;

  // A start body is read only once the budget has admitted it; until then its stream's flow
  // control window is not given back. `wake` is handed to the budget when a body has to wait: the
  // owner then calls admit_waiting() (not from within the budget's call).
  //
  // Every stream begins with a window of WAITING_WINDOW bytes, which a usual start body fits in
  // whole; the window is opened to NGHTTP2_INITIAL_WINDOW_SIZE once the stream's body may be read
  // (a start body admitted by the budget, or any other body). A start body that waits thus holds
  // at most WAITING_WINDOW bytes, and a connection at most WAITING_BYTES: a waiting stream whose
  // bytes would take it past that is refused (REFUSED_STREAM, so it may be sent again).
  // A body that has arrived whole while it waits is admitted from the budget's reserve for it.
  // The start bodies of one connection being read hold at most CONNECTION_SHARE of the budget, so
  // that one connection cannot take it all; and each must arrive within BODY_TIME_LIMIT of its
  // admission (the owner calls expire_bodies() at body_deadline()).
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
  // When the first admitted start body being read runs out of time, if any is.
  std::optional<std::chrono::steady_clock::time_point> body_deadline() const;
  // Answers the start bodies that have run out of time by `now` with a failed read (400), which
  // gives their leases back.
  void expire_bodies(std::chrono::steady_clock::time_point now);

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
  enum class Admission : std::uint8_t { Admitted, Waits, Blocked };
  Admission admit(std::int32_t id, Stream& stream, bool to_read_blocked);
  // Opens a stream's window for a body that may now be read.
  void open_window(std::int32_t id, Stream& stream);
  void refuse_waiting(std::int32_t id, Stream& stream);
  std::size_t share_in_use() const;
  std::size_t waiting_bytes() const;
  // Tries the waiting bodies again if one of this connection's leases went back.
  void settle();
  void settings_acked();
  void dispatch(std::int32_t id, Stream& stream);
  void submit(std::int32_t id, Stream& stream, Reply reply);

  RequestHandler& requests_;
  StartBudget& budget_;
  JobSink sink_;
  std::function<void()> wake_;
  StartBudget::Place to_read_place_;   // in line for a body still to be read
  StartBudget::Place received_place_;  // in line for a body received whole
  bool recheck_ = false;  // a lease of this connection went back, or a waiting stream left
  SessionMemory memory_;  // outlives session_, which frees into it
  nghttp2_session* session_ = nullptr;
  bool failed_ = false;
  Streams streams_;
  Stream* receiving_ = nullptr;
  std::int32_t receiving_id_ = 0;  // 0 is never a request stream
  std::vector<Streams::node_type> spare_;
};

}  // namespace tallowen::http

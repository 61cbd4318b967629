// The HTTP/2 server side of one connection, without the socket: bytes in, bytes out, and every
// complete request handed to the request side. The connection adapter drives it over Asio; the
// fuzzer drives it directly.
#pragma once

#include <array>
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
#include "http/job_ticket.hpp"
#include "http/reply_gauge.hpp"
#include "http/session_memory.hpp"
#include "http/start_budget.hpp"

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
  // `replies` counts what this session's unsent replies hold, with every other connection's: a
  // request for a large reply waits while the service's are at its ceiling.
  // `ends`: the connection's, passed on with every request.
  Http2Session(RequestHandler& requests, StartBudget& budget, ReplyGauge& replies, JobSink sink,
               std::function<void()> wake, ConnectionEnds ends = {});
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

  // A request's header list, counted as SETTINGS_MAX_HEADER_LIST_SIZE counts it (each field's
  // name and value and 32 bytes), is bounded as an HTTP/1.1 head is: past it nothing more is
  // copied, and the stream is answered 431 once its header block ends.
  static constexpr std::size_t MAX_HEADER_LIST_SIZE = 8 * 1024;
  // Reply bytes not yet handed to nghttp2, over all streams: once they reach this, further
  // requests wait, unanswered, until the client has read below it again (start bodies excepted:
  // their replies are a few hundred bytes, and they hold a share of the start budget meanwhile).
  // A connection so holds at most this and one more reply.
  static constexpr std::size_t PENDING_REPLY_LIMIT = 1024 * 1024;
  // While needs_sweep(), the owner calls sweep() every SWEEP_PERIOD. A reply that has not all gone
  // out after REPLY_STALL_SWEEPS sweeps (30 to 35 s, as HTTP/1.1 gives a stalled reply 30 s) is
  // given up: its stream is reset and its memory freed. A connection without streams from one
  // sweep to the next gives back what it keeps for the next streams.
  static constexpr auto SWEEP_PERIOD = std::chrono::seconds(5);
  static constexpr unsigned REPLY_STALL_SWEEPS = 7;
  bool needs_sweep() const;
  void sweep();

  // What the replies not yet handed to nghttp2 hold.
  std::size_t pending_reply_bytes() const { return pending_reply_bytes_; }
  // What is kept for the next streams: spare streams and the block cache.
  std::size_t kept_bytes() const;

 private:
  struct Stream;
  struct Callbacks;
  // Declining RFC 7540's priorities spares nghttp2 its dependency tree, and with it the closed
  // streams it would keep and its reading of PRIORITY frames. What those found is checked here,
  // on the frame headers before nghttp2 reads them: a PRIORITY frame on stream 0 or on which a
  // stream depends on itself, and DATA or HEADERS on a stream that has closed (unless we reset
  // it: frames the client sent before it saw the reset may still come).
  struct FrameWatch {
    std::size_t preface_left = 24;  // the client's connection preface
    std::array<std::uint8_t, 9> header{};
    std::size_t header_have = 0;
    std::size_t payload_left = 0;
    std::int32_t priority_of = 0;  // the stream of a PRIORITY frame whose payload is awaited
    std::array<std::uint8_t, 5> priority{};
    std::size_t priority_have = 0;
    std::int32_t last_opened = 0;  // the highest stream the client has opened
    // The streams we reset last, and the streams closed last (by whichever side): bounded
    // records, looked up only for a frame on a stream nghttp2 no longer has open.
    std::array<std::int32_t, 256> reset_{};
    std::size_t next_reset_ = 0;
    std::array<std::int32_t, 256> closed_{};
    std::size_t next_closed_ = 0;
    void reset_sent(std::int32_t id);
    void closed(std::int32_t id);
    enum class Past { ResetByUs, Closed, Unknown };
    Past past(std::int32_t id) const;
  };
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
  void dispatch_deferred();

  RequestHandler& requests_;
  const ConnectionEnds ends_;
  StartBudget& budget_;
  ReplyGauge& replies_;
  JobSink sink_;
  std::function<void()> wake_;
  StartBudget::Place to_read_place_;   // in line for a body still to be read
  StartBudget::Place received_place_;  // in line for a body received whole
  bool recheck_ = false;  // a lease of this connection went back, or a waiting stream left
  SessionMemory memory_;  // outlives session_, which frees into it
  nghttp2_session* session_ = nullptr;
  bool failed_ = false;
  bool ended_ = false;  // a connection error was sent: nothing more is read
  FrameWatch watch_;
  // A body was admitted since body_deadline() last found none being read.
  mutable bool bodies_to_read_ = false;
  Streams streams_;
  Stream* receiving_ = nullptr;
  std::int32_t receiving_id_ = 0;  // 0 is never a request stream
  std::vector<Streams::node_type> spare_;
  std::size_t pending_reply_bytes_ = 0;
  std::size_t deferred_ = 0;  // streams whose requests wait for PENDING_REPLY_LIMIT
  unsigned sweeps_ = 0;
  bool opened_since_sweep_ = false;
};

}  // namespace tallowen::http

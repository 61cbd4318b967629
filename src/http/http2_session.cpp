#include "http/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "http/exchange.hpp"

namespace tallowen::http {

namespace {

nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

constexpr std::string_view HEADERS_TOO_LARGE = "Request header fields too large";

bool is_request_headers(const nghttp2_frame* frame) {
  return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

}  // namespace

struct Http2Session::Stream {
  RouteFields<std::string> fields;
  std::optional<std::size_t> content_length;
  BodyUse use = BodyUse::Discard;
  bool dispatched = false;
  bool request_complete = false;
  // A start body waiting for the budget: what arrives is held, bounded by the stream's window,
  // which is not given back until the body is admitted.
  bool waiting = false;
  bool window_open = false;  // opened past WAITING_WINDOW
  std::size_t unconsumed = 0;
  std::chrono::steady_clock::time_point admitted_at;  // of a body still to be read
  StartBudget::Lease lease;
  GatheredBody body;
  std::shared_ptr<std::atomic<bool>> abandoned;  // once a job is out for this stream
  std::string reply_body;
  std::size_t reply_offset = 0;
  std::array<char, 4> status;    // the reply's :status, three digits
  std::array<char, 20> length;   // its content-length, in decimal
  std::size_t header_bytes = 0;  // of the request's header list, as MAX_HEADER_LIST_SIZE counts
  bool deferred = false;         // complete, waiting for room under PENDING_REPLY_LIMIT
  bool replying = false;         // part of the reply's body is not yet handed to nghttp2
  bool given_up = false;         // the reply stalled; the stream is being reset
  unsigned submitted_at = 0;     // the sweep count when the reply was submitted
};

// nghttp2's C callbacks, with the session as user data.
struct Http2Session::Callbacks {
  static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (is_request_headers(frame)) {
      self(user_data).open_stream(frame->hd.stream_id);
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t name_length, const uint8_t* value, size_t value_length, uint8_t,
                       void* user_data) {
    if (!is_request_headers(frame)) return 0;
    Stream* stream = self(user_data).receiving(frame->hd.stream_id);
    if (!stream) return 0;
    // Past the bound, nothing more is copied; the stream is refused once its block has ended.
    stream->header_bytes += name_length + value_length + 32;
    if (stream->header_bytes > MAX_HEADER_LIST_SIZE) return 0;
    std::string_view key(reinterpret_cast<const char*>(name), name_length);
    std::string_view text(reinterpret_cast<const char*>(value), value_length);
    if (key == ":method") {
      stream->fields.set_method(text);
    } else if (key == ":path") {
      stream->fields.set_target(text);
    } else if (auto field = route_field(key)) {
      stream->fields.keep_first(*field, text);
    } else if (key == "content-length" && !stream->content_length) {
      std::size_t length = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
      if (error == std::errc() && end == text.data() + text.size()) stream->content_length = length;
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& session = self(user_data);
    const int32_t id = frame->hd.stream_id;
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      session.settings_acked();
      return 0;
    }
    Stream* stream = session.find(id);
    if (!stream) return 0;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (is_request_headers(frame)) {
      if (end_stream) stream->request_complete = true;
      if (stream->header_bytes > MAX_HEADER_LIST_SIZE) {
        // Whatever body follows is dropped, and the rest of it cancelled once this has gone out.
        stream->dispatched = true;
        session.submit(id, *stream, Reply{431, TEXT_PLAIN_UTF8, std::string(HEADERS_TOO_LARGE)});
        return 0;
      }
      stream->use = session.requests_.body_use(stream->fields.head());
      if (end_stream || stream->use == BodyUse::Unread) {
        session.dispatch(id, *stream);
      } else if (stream->use == BodyUse::Gather) {
        stream->waiting = true;
        session.admit_waiting();
      } else {
        session.open_window(id, *stream);  // read and dropped
      }
    } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
               end_stream) {
      // The request ends with its last DATA frame, or with trailers (whose fields are ignored).
      stream->request_complete = true;
      if (stream->waiting) {
        session.admit_waiting();  // received whole: the reserve may take it
      } else {
        session.dispatch(id, *stream);
      }
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                                size_t length, void* user_data) {
    // The connection's window is always given back, so that a waiting body never holds up the
    // other streams; a stream's own window only once its bytes are taken.
    nghttp2_session_consume_connection(session, length);
    auto& self_ = self(user_data);
    Stream* stream = self_.find(id);
    if (!stream || stream->use != BodyUse::Gather || stream->dispatched) {
      // A stream refused while waiting may still have bytes in flight.
      nghttp2_session_consume_stream(session, id, length);
      return 0;
    }
    if (stream->waiting && stream->body.size() == 0) {
      // Held exactly: small pieces would otherwise grow it to twice its bytes.
      stream->body.reserve(
          std::min(stream->content_length.value_or(WAITING_WINDOW), WAITING_WINDOW));
    }
    if (!stream->body.append(std::string_view(reinterpret_cast<const char*>(data), length))) {
      nghttp2_session_consume_stream(session, id, length + std::exchange(stream->unconsumed, 0));
      stream->waiting = false;
      self_.dispatch(id, *stream);
      return 0;
    }
    if (stream->waiting) {
      stream->unconsumed += length;
      // What a connection holds waiting stays bounded, also for a client that sent before it saw
      // the settings (whose streams have 64 KiB windows until it acknowledges them).
      if (self_.waiting_bytes() > WAITING_BYTES) self_.refuse_waiting(id, *stream);
    } else {
      nghttp2_session_consume_stream(session, id, length);
    }
    return 0;
  }

  // Once the reply has gone out before the request ended (an oversized body, a refusal that
  // needed no body), the rest of the upload is not wanted.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      self(user_data).watch_.reset_sent(frame->hd.stream_id);
      return 0;
    }
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* stream = self(user_data).find(frame->hd.stream_id);
    if (stream && !stream->request_complete) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user_data) {
    auto& session = self(user_data);
    session.watch_.closed(id);
    auto it = session.streams_.find(id);
    if (it == session.streams_.end()) return 0;
    // Reset by the client, or answered: either way no job for it needs to begin any more.
    if (it->second->abandoned) it->second->abandoned->store(true, std::memory_order_release);
    if (it->second->lease.bytes() > 0 || it->second->waiting) session.recheck_ = true;
    session.recycle(it);
    return 0;
  }

  static ssize_t read_reply(nghttp2_session*, int32_t id, uint8_t* buffer, size_t length,
                            uint32_t* flags, nghttp2_data_source*, void* user_data) {
    auto& session = self(user_data);
    Stream* stream = session.find(id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (stream->given_up) return NGHTTP2_ERR_DEFERRED;  // its reset goes out instead
    const std::size_t n = std::min(stream->reply_body.size() - stream->reply_offset, length);
    std::memcpy(buffer, stream->reply_body.data() + stream->reply_offset, n);
    stream->reply_offset += n;
    session.pending_reply_bytes_ -= n;
    if (stream->reply_offset == stream->reply_body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      stream->replying = false;
      session.replies_.remove(stream->reply_body.size());
    }
    return static_cast<ssize_t>(n);
  }
};

Http2Session::Http2Session(RequestHandler& requests, StartBudget& budget, ReplyGauge& replies,
                           JobSink sink, std::function<void()> wake, ConnectionEnds ends)
    : requests_(requests),
      ends_(ends),
      budget_(budget),
      replies_(replies),
      sink_(std::move(sink)),
      wake_(std::move(wake)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            &Callbacks::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::on_stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) == 0) {
    // Windows are given back as bytes are taken, not as they arrive: that is how a start body
    // waiting for the budget stops the client from sending more of it.
    nghttp2_option_set_no_auto_window_update(option, 1);
    if (nghttp2_session_server_new3(&session_, callbacks, this, option, memory_.nghttp2()) != 0)
      session_ = nullptr;
    nghttp2_option_del(option);
  }
  nghttp2_session_callbacks_del(callbacks);
  if (!session_) return;
  // Every stream is answered as soon as it can be, whatever its priority: saying so spares
  // nghttp2 the upkeep of RFC 7540's dependency tree for every stream.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MAX_STREAMS},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, MAX_HEADER_LIST_SIZE},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, WAITING_WINDOW}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

Http2Session::~Http2Session() {
  abandon();
  for (const auto& [id, stream] : streams_) {
    if (stream->replying) replies_.remove(stream->reply_body.size());
  }
  if (session_) nghttp2_session_del(session_);
}

void Http2Session::abandon() {
  for (auto& [id, stream] : streams_) {
    if (stream->abandoned) stream->abandoned->store(true, std::memory_order_release);
  }
}

Http2Session::Admission Http2Session::admit(std::int32_t id, Stream& stream, bool to_read_blocked) {
  std::optional<StartBudget::Lease> lease;
  if (stream.request_complete) {
    lease = budget_.try_acquire(stream.body.size() + StartBudget::JOB_OVERHEAD,
                                StartBudget::Kind::Received, received_place_, wake_);
    if (!lease) return Admission::Waits;
  } else {
    if (to_read_blocked) return Admission::Blocked;
    const std::size_t allowance = start_allowance(stream.content_length);
    if (share_in_use() + allowance > CONNECTION_SHARE) return Admission::Blocked;
    lease = budget_.try_acquire(allowance, StartBudget::Kind::ToRead, to_read_place_, wake_);
    if (!lease) return Admission::Blocked;
    stream.admitted_at = std::chrono::steady_clock::now();
    bodies_to_read_ = true;
  }
  stream.lease = std::move(*lease);
  stream.waiting = false;
  if (stream.request_complete) {
    dispatch(id, stream);
    return Admission::Admitted;
  }
  if (stream.unconsumed > 0) {
    nghttp2_session_consume_stream(session_, id, std::exchange(stream.unconsumed, 0));
  }
  open_window(id, stream);
  return Admission::Admitted;
}

void Http2Session::admit_waiting() {
  recheck_ = false;
  if (!ok()) return;
  std::vector<std::int32_t> ids;
  for (const auto& [id, stream] : streams_) {
    if (stream->waiting) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());  // in the order the client opened them
  bool to_read_blocked = false;
  bool received_waits = false;
  for (std::int32_t id : ids) {
    Stream* stream = find(id);
    if (!stream || !stream->waiting) continue;
    if (stream->request_complete && received_waits) continue;
    switch (admit(id, *stream, to_read_blocked)) {
      case Admission::Admitted:
        break;
      case Admission::Waits:
        received_waits = true;
        break;
      case Admission::Blocked:
        to_read_blocked = true;
        break;
    }
  }
  // A place nobody here needs any more would hold up the line behind it.
  bool needs_to_read = false;
  bool needs_received = false;
  for (const auto& [id, stream] : streams_) {
    if (!stream->waiting) continue;
    (stream->request_complete ? needs_received : needs_to_read) = true;
  }
  if (!needs_to_read) to_read_place_.leave();
  if (!needs_received) received_place_.leave();
}

void Http2Session::settle() {
  if (recheck_) admit_waiting();
}

void Http2Session::open_window(std::int32_t id, Stream& stream) {
  stream.window_open = true;
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, id,
                                        NGHTTP2_INITIAL_WINDOW_SIZE);
}

void Http2Session::settings_acked() {
  // Streams opened before the client had our settings had the default window, which the settings
  // have just cut down to WAITING_WINDOW: those whose bodies may be read get it back.
  for (auto& [id, stream] : streams_) {
    if (stream->window_open) open_window(id, *stream);
  }
}

void Http2Session::refuse_waiting(std::int32_t id, Stream& stream) {
  nghttp2_session_consume_stream(session_, id, std::exchange(stream.unconsumed, 0));
  stream.waiting = false;
  stream.dispatched = true;  // whatever still comes is dropped
  stream.body.clear();
  recheck_ = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
}

std::size_t Http2Session::share_in_use() const {
  std::size_t bytes = 0;
  for (const auto& [id, stream] : streams_) {
    if (!stream->dispatched) bytes += stream->lease.bytes();
  }
  return bytes;
}

std::size_t Http2Session::waiting_bytes() const {
  std::size_t bytes = 0;
  for (const auto& [id, stream] : streams_) {
    if (stream->waiting) bytes += stream->unconsumed;
  }
  return bytes;
}

std::optional<std::chrono::steady_clock::time_point> Http2Session::body_deadline() const {
  // Asked on every flush: the streams are walked only while a body admitted since the last walk
  // that found none may still be on its way.
  if (!bodies_to_read_) return std::nullopt;
  std::optional<std::chrono::steady_clock::time_point> first;
  for (const auto& [id, stream] : streams_) {
    if (stream->dispatched || stream->lease.bytes() == 0) continue;
    const auto due = stream->admitted_at + BODY_TIME_LIMIT;
    if (!first || due < *first) first = due;
  }
  if (!first) bodies_to_read_ = false;
  return first;
}

void Http2Session::expire_bodies(std::chrono::steady_clock::time_point now) {
  if (!ok()) return;
  std::vector<std::int32_t> late;
  for (const auto& [id, stream] : streams_) {
    if (stream->dispatched || stream->lease.bytes() == 0) continue;
    if (stream->admitted_at + BODY_TIME_LIMIT <= now) late.push_back(id);
  }
  for (std::int32_t id : late) {
    Stream* stream = find(id);
    if (!stream) continue;
    // Answered before the request ended, the rest of the upload is refused by the reset that
    // follows the reply.
    stream->body.fail(std::string(BODY_TIME_TEXT));
    dispatch(id, *stream);
  }
  settle();
}

void Http2Session::open_stream(std::int32_t id) {
  receiving_id_ = id;
  opened_since_sweep_ = true;
  if (spare_.empty()) {
    // Default-initialised: every member has its initialiser.
    receiving_ = streams_.emplace(id, std::make_unique_for_overwrite<Stream>()).first->second.get();
    return;
  }
  auto node = std::move(spare_.back());
  spare_.pop_back();
  node.key() = id;
  receiving_ = streams_.insert(std::move(node)).position->second.get();
}

Http2Session::Stream* Http2Session::receiving(std::int32_t id) {
  return id == receiving_id_ ? receiving_ : find(id);
}

void Http2Session::recycle(Streams::iterator it) {
  if (it->first == receiving_id_) {
    receiving_ = nullptr;
    receiving_id_ = 0;
  }
  Stream& ended = *it->second;
  if (ended.replying) {
    pending_reply_bytes_ -= ended.reply_body.size() - ended.reply_offset;
    replies_.remove(ended.reply_body.size());
  }
  if (ended.deferred) --deferred_;
  auto node = streams_.extract(it);
  if (spare_.size() >= SPARE_STREAMS) return;
  // A stream's head views its own copies, so it is remade in place rather than assigned.
  Stream* stream = node.mapped().get();
  std::destroy_at(stream);
  std::construct_at(stream);
  spare_.push_back(std::move(node));
}

Http2Session::Stream* Http2Session::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Session::dispatch(std::int32_t id, Stream& stream) {
  if (stream.dispatched) return;
  if (stream.use != BodyUse::Gather &&
      (pending_reply_bytes_ >= PENDING_REPLY_LIMIT ||
       (!replies_.has_room() && requests_.large_reply(stream.fields.head())))) {
    if (!stream.deferred) ++deferred_;
    stream.deferred = true;
    return;
  }
  if (stream.deferred) --deferred_;
  stream.deferred = false;
  stream.dispatched = true;
  if (stream.lease.bytes() > 0) recheck_ = true;
  Routed routed =
      hand_over(requests_, stream.fields.head(), ends_, "HTTP/2", stream.body, stream.lease);
  if (auto* reply = std::get_if<Reply>(&routed)) return submit(id, stream, std::move(*reply));
  stream.abandoned = std::make_shared<std::atomic<bool>>(false);
  sink_(id, std::move(std::get<HubJob>(routed)),
        JobTicket{std::move(stream.lease), stream.abandoned});
}

void Http2Session::respond(std::int32_t stream_id, Reply reply) {
  if (!ok()) return;
  if (Stream* stream = find(stream_id)) submit(stream_id, *stream, std::move(reply));
}

void Http2Session::submit(std::int32_t id, Stream& stream, Reply reply) {
  // The header values are read when the HEADERS frame is written, after this returns: they live in
  // the stream (or, for the content type, in static storage) so that nghttp2 need not copy them.
  char* const status_end =
      std::to_chars(stream.status.data(), stream.status.data() + stream.status.size(), reply.status)
          .ptr;
  char* const length_end =
      std::to_chars(stream.length.data(), stream.length.data() + stream.length.size(),
                    reply.body.size())
          .ptr;
  std::array<nghttp2_nv, 3> headers;
  std::size_t count = 0;
  headers[count++] = header(":status", {stream.status.data(), status_end});
  if (!reply.content_type.empty()) headers[count++] = header("content-type", reply.content_type);
  headers[count++] = header("content-length", {stream.length.data(), length_end});
  const bool has_body = !reply.body.empty() && reply_carries_body(stream.fields.head().method);
  if (has_body) {
    stream.reply_body = std::move(reply.body);
    stream.reply_offset = 0;
    stream.replying = true;
    stream.submitted_at = sweeps_;
    pending_reply_bytes_ += stream.reply_body.size();
    replies_.add(stream.reply_body.size());
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::read_reply;
  nghttp2_submit_response(session_, id, headers.data(), count, has_body ? &provider : nullptr);
}

void Http2Session::dispatch_deferred() {
  std::vector<std::int32_t> ids;
  for (const auto& [id, stream] : streams_) {
    if (stream->deferred) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());  // in the order the client opened them
  // A large reply that still finds no room in the service leaves the small ones after it free to
  // go.
  for (std::int32_t id : ids) {
    if (pending_reply_bytes_ >= PENDING_REPLY_LIMIT) break;
    if (Stream* stream = find(id)) dispatch(id, *stream);
  }
}

bool Http2Session::needs_sweep() const {
  return ok() && (!streams_.empty() || !spare_.empty() || memory_.kept_bytes() != 0);
}

void Http2Session::sweep() {
  ++sweeps_;
  const bool opened = std::exchange(opened_since_sweep_, false);
  if (!ok()) return;
  for (auto& [id, stream] : streams_) {
    if (!stream->replying || sweeps_ - stream->submitted_at < REPLY_STALL_SWEEPS) continue;
    pending_reply_bytes_ -= stream->reply_body.size() - stream->reply_offset;
    replies_.remove(stream->reply_body.size());
    stream->replying = false;
    stream->given_up = true;
    stream->reply_body = std::string();
    stream->reply_offset = 0;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  if (streams_.empty() && !opened) {
    spare_.clear();
    memory_.release_kept();
  }
}

std::size_t Http2Session::kept_bytes() const {
  return memory_.kept_bytes() + spare_.size() * sizeof(Stream);
}

void Http2Session::FrameWatch::reset_sent(std::int32_t id) {
  reset_[next_reset_] = id;
  next_reset_ = (next_reset_ + 1) % reset_.size();
}

void Http2Session::FrameWatch::closed(std::int32_t id) {
  closed_[next_closed_] = id;
  next_closed_ = (next_closed_ + 1) % closed_.size();
}

Http2Session::FrameWatch::Past Http2Session::FrameWatch::past(std::int32_t id) const {
  // Our reset is sent before nghttp2 closes the stream, so a stream in both was reset by us.
  if (std::find(reset_.begin(), reset_.end(), id) != reset_.end()) return Past::ResetByUs;
  if (std::find(closed_.begin(), closed_.end(), id) != closed_.end()) return Past::Closed;
  return Past::Unknown;
}

bool Http2Session::receive(std::string_view bytes) {
  if (!ok()) return false;
  if (ended_) return true;  // a connection error is on its way out: nothing more is read
  std::size_t fed = 0;
  // Hands nghttp2 the bytes before `end`, so that the stream states it reports are current.
  auto feed = [&](std::size_t end) {
    if (end <= fed) return !failed_;
    const auto rv = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const uint8_t*>(bytes.data() + fed), end - fed);
    fed = end;
    if (rv < 0) failed_ = true;
    return !failed_;
  };
  auto end_with = [&](std::size_t end, std::uint32_t error) {
    if (!feed(end)) return false;
    ended_ = true;
    nghttp2_session_terminate_session(session_, error);
    return true;
  };
  FrameWatch& w = watch_;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (w.preface_left > 0) {
      const std::size_t n = std::min(w.preface_left, bytes.size() - at);
      w.preface_left -= n;
      at += n;
      continue;
    }
    if (w.payload_left > 0) {
      const std::size_t n = std::min(w.payload_left, bytes.size() - at);
      if (w.priority_of != 0) {
        const std::size_t take = std::min(n, w.priority.size() - w.priority_have);
        std::memcpy(w.priority.data() + w.priority_have, bytes.data() + at, take);
        w.priority_have += take;
        if (w.priority_have == w.priority.size()) {
          const std::int32_t id = std::exchange(w.priority_of, 0);
          const std::uint32_t depends_on =
              (std::uint32_t{w.priority[0]} << 24 | std::uint32_t{w.priority[1]} << 16 |
               std::uint32_t{w.priority[2]} << 8 | w.priority[3]) &
              0x7fffffffu;
          // A stream cannot depend on itself (RFC 9113, 5.3.1).
          if (depends_on == static_cast<std::uint32_t>(id)) {
            return end_with(at + take, NGHTTP2_PROTOCOL_ERROR);
          }
        }
      }
      w.payload_left -= n;
      at += n;
      continue;
    }
    const std::size_t header_starts = at;
    const std::uint8_t* h = nullptr;
    if (w.header_have == 0 && bytes.size() - at >= w.header.size()) {
      h = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);  // whole here: read in place
      at += w.header.size();
    } else {
      const std::size_t take = std::min(w.header.size() - w.header_have, bytes.size() - at);
      std::memcpy(w.header.data() + w.header_have, bytes.data() + at, take);
      w.header_have += take;
      at += take;
      if (w.header_have < w.header.size()) break;
      w.header_have = 0;
      h = w.header.data();
    }
    w.payload_left = std::size_t{h[0]} << 16 | std::size_t{h[1]} << 8 | h[2];
    const std::uint8_t type = h[3];
    const auto id = static_cast<std::int32_t>(
        (std::uint32_t{h[5]} << 24 | std::uint32_t{h[6]} << 16 | std::uint32_t{h[7]} << 8 | h[8]) &
        0x7fffffffu);
    if (type == NGHTTP2_PRIORITY) {
      // A PRIORITY frame must name a stream (RFC 9113, 6.3).
      if (id == 0) return end_with(at, NGHTTP2_PROTOCOL_ERROR);
      if (w.payload_left == w.priority.size()) {
        w.priority_of = id;
        w.priority_have = 0;
      }
      continue;
    }
    if ((type != NGHTTP2_DATA && type != NGHTTP2_HEADERS) || id % 2 == 0) continue;
    if (type == NGHTTP2_HEADERS && id > w.last_opened) {
      w.last_opened = id;  // a new stream
      continue;
    }
    if (id > w.last_opened) continue;  // DATA on an idle stream: nghttp2 refuses it
    // DATA or HEADERS on a stream below the last one opened: nghttp2 takes them if the stream is
    // open, and ignores them if we reset it (the client may have sent them before it saw the
    // reset). A stream that closed otherwise is closed for the client too (RFC 9113, 5.1); a new
    // stream below one opened before is not allowed (5.1.1). DATA on a stream we never saw open
    // (refused before nghttp2 opened it, its reset not yet sent) is left to nghttp2, which
    // ignores it.
    if (!feed(header_starts)) return false;
    if (nghttp2_session_find_stream(session_, id) != nullptr) continue;
    switch (w.past(id)) {
      case FrameWatch::Past::ResetByUs:
        break;
      case FrameWatch::Past::Closed:
        return end_with(header_starts, NGHTTP2_STREAM_CLOSED);
      case FrameWatch::Past::Unknown:
        if (type == NGHTTP2_HEADERS) return end_with(header_starts, NGHTTP2_PROTOCOL_ERROR);
        break;
    }
  }
  const bool ok = feed(bytes.size());
  settle();
  return ok;
}

bool Http2Session::take_output(std::string& out, std::size_t limit) {
  if (!ok()) return false;
  if (deferred_ > 0 && pending_reply_bytes_ < PENDING_REPLY_LIMIT) dispatch_deferred();
  while (out.size() < limit) {
    const uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      failed_ = true;
      return false;
    }
    if (n == 0) {
      // A stream answered early (a late body) may have closed and left room for another.
      if (!recheck_) break;
      settle();
      continue;
    }
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

bool Http2Session::wants_io() const {
  return ok() && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_));
}

}  // namespace tallowen::http

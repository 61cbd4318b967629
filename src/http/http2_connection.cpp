// Cleartext HTTP/2 (prior knowledge) through libnghttp2, driven over the Asio socket: bytes read
// are fed to the session, and whatever the session wants to send is written back. Every callback
// and every job completion runs on the connection's strand, so the session is never used
// concurrently.
#include <nghttp2/nghttp2.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/write.hpp>

#include "core/routes.hpp"
#include "http/connections.hpp"

namespace tallowen::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t WRITE_BATCH = 64 * 1024;

struct SessionDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};

struct Stream {
  std::string method, path;
  std::optional<std::string> authority, host, content_type, origin, sec_fetch_site;
  BodyUse use = BodyUse::Discard;
  bool dispatched = false;
  bool request_complete = false;
  std::string body;
  std::optional<std::string> read_error;
  std::string reply_body;
  std::size_t reply_offset = 0;
};

std::optional<std::string_view> view(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, ServerContext& context)
      : socket_(std::move(socket)), context_(context) {}

  void start(std::string_view received) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return close();
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    nghttp2_session* session = nullptr;
    int rv = nghttp2_session_server_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return close();
    session_.reset(session);

    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
    if (!feed(received)) return;
    flush();
    read();
  }

 private:
  static Http2Connection& self(void* user_data) {
    return *static_cast<Http2Connection*>(user_data);
  }

  Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self(user_data).streams_.emplace(frame->hd.stream_id, std::make_unique<Stream>());
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t name_length, const uint8_t* value, size_t value_length, uint8_t,
                       void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* stream = self(user_data).find(frame->hd.stream_id);
    if (!stream) return 0;
    std::string_view key(reinterpret_cast<const char*>(name), name_length);
    std::string text(reinterpret_cast<const char*>(value), value_length);
    auto first = [&](std::optional<std::string>& field) {
      if (!field) field = std::move(text);
    };
    if (key == ":method") {
      stream->method = std::move(text);
    } else if (key == ":path") {
      stream->path = std::move(text);
    } else if (key == ":authority") {
      first(stream->authority);
    } else if (key == "host") {
      first(stream->host);
    } else if (key == "content-type") {
      first(stream->content_type);
    } else if (key == "origin") {
      first(stream->origin);
    } else if (key == "sec-fetch-site") {
      first(stream->sec_fetch_site);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& connection = self(user_data);
    const int32_t id = frame->hd.stream_id;
    Stream* stream = connection.find(id);
    if (!stream) return 0;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      stream->use = body_use(connection.head_of(*stream));
      if (end_stream) stream->request_complete = true;
      if (end_stream || stream->use == BodyUse::Unread) connection.dispatch(id, *stream);
    } else if (frame->hd.type == NGHTTP2_DATA && end_stream) {
      stream->request_complete = true;
      connection.dispatch(id, *stream);
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data,
                                size_t length, void* user_data) {
    auto& connection = self(user_data);
    Stream* stream = connection.find(id);
    if (!stream || stream->use != BodyUse::Gather || stream->dispatched) return 0;
    if (stream->body.size() + length > MAX_BODY_SIZE) {
      stream->read_error = std::string(BODY_LIMIT_TEXT);
      stream->body = std::string();
      connection.dispatch(id, *stream);
      return 0;
    }
    stream->body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  // Once the reply has gone out before the request ended (an oversized body, a refusal that
  // needed no body), the rest of the upload is not wanted.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* stream = self(user_data).find(frame->hd.stream_id);
    if (stream && !stream->request_complete) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user_data) {
    self(user_data).streams_.erase(id);
    return 0;
  }

  static ssize_t read_reply(nghttp2_session*, int32_t id, uint8_t* buffer, size_t length,
                            uint32_t* flags, nghttp2_data_source*, void* user_data) {
    Stream* stream = self(user_data).find(id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t left = stream->reply_body.size() - stream->reply_offset;
    const std::size_t n = std::min(left, length);
    std::copy_n(stream->reply_body.data() + stream->reply_offset, n, buffer);
    stream->reply_offset += n;
    if (stream->reply_offset == stream->reply_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  RequestHead head_of(const Stream& stream) const {
    RequestHead head;
    head.method = stream.method;
    head.target = stream.path;
    head.content_type = view(stream.content_type);
    head.host = stream.authority ? view(stream.authority) : view(stream.host);
    head.origin = view(stream.origin);
    head.sec_fetch_site = view(stream.sec_fetch_site);
    return head;
  }

  void dispatch(int32_t id, Stream& stream) {
    if (stream.dispatched) return;
    stream.dispatched = true;
    Routed routed = answer_request(
        head_of(stream), RequestBody{std::move(stream.body), std::move(stream.read_error)},
        context_.hub);
    if (auto* reply = std::get_if<Reply>(&routed)) return respond(id, stream, std::move(*reply));
    run_job(context_, std::move(std::get<HubJob>(routed)), socket_.get_executor(),
            [self = shared_from_this(), id](Reply reply) {
              if (self->closed_) return;
              if (Stream* stream = self->find(id)) {
                self->respond(id, *stream, std::move(reply));
                self->flush();
              }
            });
  }

  void respond(int32_t id, Stream& stream, Reply reply) {
    const std::string status = std::to_string(reply.status);
    const std::string length = std::to_string(reply.body.size());
    std::array<nghttp2_nv, 3> headers;
    std::size_t count = 0;
    headers[count++] = header(":status", status);
    if (!reply.content_type.empty()) headers[count++] = header("content-type", reply.content_type);
    headers[count++] = header("content-length", length);
    stream.reply_body = std::move(reply.body);
    stream.reply_offset = 0;
    nghttp2_data_provider provider{};
    provider.read_callback = &read_reply;
    const bool has_body = !stream.reply_body.empty() && stream.method != "HEAD";
    nghttp2_submit_response(session_.get(), id, headers.data(), count,
                            has_body ? &provider : nullptr);
  }

  // Feeds received bytes to the session; false (and the connection closed) on a protocol error.
  bool feed(std::string_view bytes) {
    const auto rv = nghttp2_session_mem_recv(
        session_.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (rv < 0) {
      close();
      return false;
    }
    return true;
  }

  void read() {
    socket_.async_read_some(
        asio::buffer(read_buffer_),
        [self = shared_from_this()](boost::system::error_code error, std::size_t n) {
          if (error || self->closed_) return self->close();
          if (!self->feed(std::string_view(self->read_buffer_.data(), n))) return;
          self->flush();
          if (!self->closed_) self->read();
        });
  }

  void flush() {
    if (writing_ || closed_) return;
    while (write_buffer_.size() < WRITE_BATCH) {
      const uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) return close();
      if (n == 0) break;
      write_buffer_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (write_buffer_.empty()) {
      if (!nghttp2_session_want_read(session_.get()) &&
          !nghttp2_session_want_write(session_.get())) {
        close();
      }
      return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(write_buffer_),
                      [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                        self->writing_ = false;
                        self->write_buffer_.clear();
                        if (error) return self->close();
                        self->flush();
                      });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  ServerContext& context_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  std::array<char, 16384> read_buffer_;
  std::string write_buffer_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

void serve_http2(tcp::socket socket, std::string_view received, ServerContext& context) {
  std::make_shared<Http2Connection>(std::move(socket), context)->start(received);
}

}  // namespace tallowen::http

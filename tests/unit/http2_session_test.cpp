// The HTTP/2 session against a real nghttp2 client, the two joined in memory: requests that end
// with trailers, start bodies that wait for the budget under flow control while the other streams
// go on, and what goes with each job (its share of the budget, the flag of a stream given up).
#include "http/http2_session.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hub.hpp"
#include "core/routes.hpp"
#include "http/exchange.hpp"

namespace tallowen::http {
namespace {

const std::string DIGEST(64, 'a');

nghttp2_nv field(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// A start body of exactly `size` bytes that decodes: the argument pads it out, so a body that
// lost or repeated bytes on the way would not decode, or not be `size` long.
std::string start_body(std::size_t size) {
  std::string body = R"({"path": "/nonexistent", "arg": ")";
  body.append(size - body.size() - 2, 'x');
  return body + "\"}";
}

struct Request {
  std::string method;
  std::string path;
  std::optional<std::string> body = std::nullopt;  // none: the request ends with its HEADERS frame
  bool trailers = false;  // the last DATA frame leaves the stream open for trailers
  bool silent = false;    // the body never comes: HEADERS only, the stream left open
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> extra = {};  // further header fields
};

struct Response {
  std::string status;
  std::string body;
};

struct Job {
  HubJob job;
  JobTicket ticket;
};

// An Http2Session with the budget it draws on, and an nghttp2 client connected to it in memory.
// Jobs are kept, never run; the test answers them with respond() when it wants.
class Http2Link {
 public:
  explicit Http2Link(std::size_t ceiling = StartBudget::DEFAULT_CEILING,
                     std::size_t reserve = StartBudget::DEFAULT_RESERVE,
                     bool exchange_settings = true)
      : budget(ceiling, reserve) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
    nghttp2_session_client_new(&client_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, nullptr, 0);
    if (exchange_settings) pump();
  }
  ~Http2Link() { nghttp2_session_del(client_); }
  Http2Link(const Http2Link&) = delete;
  Http2Link& operator=(const Http2Link&) = delete;

  // Opens a stream for the request; nothing goes out before pump().
  std::int32_t open(Request request) {
    std::vector<nghttp2_nv> fields = {field(":method", request.method), field(":scheme", "http"),
                                      field(":authority", "127.0.0.1:47890"),
                                      field(":path", request.path),
                                      field("content-type", request.content_type)};
    for (const auto& [name, value] : request.extra) fields.push_back(field(name, value));
    nghttp2_data_provider provider{};
    if (request.body) {
      uploads_.push_back({std::move(*request.body), 0, request.trailers, request.silent});
      provider.source.ptr = &uploads_.back();
      provider.read_callback = &read_upload;
    }
    const std::int32_t id = nghttp2_submit_request(client_, nullptr, fields.data(), fields.size(),
                                                   request.body ? &provider : nullptr, nullptr);
    EXPECT_GT(id, 0);
    return id;
  }

  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(client_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }

  // Carries bytes both ways until neither side has more to send.
  void pump() {
    for (bool moved = true; moved;) {
      std::string to_server;
      const uint8_t* data = nullptr;
      for (ssize_t n; (n = nghttp2_session_mem_send(client_, &data)) != 0;) {
        ASSERT_GT(n, 0) << nghttp2_strerror(static_cast<int>(n));
        to_server.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!to_server.empty()) {
        ASSERT_TRUE(server.receive(to_server));
      }
      std::string to_client;
      ASSERT_TRUE(server.take_output(to_client, std::numeric_limits<std::size_t>::max()));
      const ssize_t read = nghttp2_session_mem_recv(
          client_, reinterpret_cast<const uint8_t*>(to_client.data()), to_client.size());
      ASSERT_EQ(read, static_cast<ssize_t>(to_client.size())) << nghttp2_strerror(int(read));
      moved = !to_server.empty() || !to_client.empty();
    }
  }

  // What the client may still send on the stream before the server gives window back.
  std::int32_t send_window(std::int32_t id) const {
    return nghttp2_session_get_stream_remote_window_size(client_, id);
  }

  // Declared first: wakes from the budget may come while the members after it are destroyed.
  bool woken = false;
  Hub hub{DIGEST};
  Routes routes{hub};
  StartBudget budget;
  std::map<std::int32_t, Job> jobs;
  std::map<std::int32_t, Response> responses;
  std::map<std::int32_t, std::size_t> body_sent;  // DATA bytes the client has sent per stream
  std::map<std::int32_t, std::uint32_t>
      closed_with;  // the error code each closed stream ended with
  Http2Session server{
      routes, budget,
      [this](std::int32_t id, HubJob job, JobTicket ticket) {
        EXPECT_TRUE(jobs.emplace(id, Job{std::move(job), std::move(ticket)}).second);
      },
      [this] { woken = true; }};

 private:
  struct Upload {
    std::string bytes;
    std::size_t offset = 0;
    bool trailers = false;
    bool silent = false;
  };

  static Http2Link& self(void* user_data) { return *static_cast<Http2Link*>(user_data); }

  static ssize_t read_upload(nghttp2_session* session, int32_t id, uint8_t* buffer, size_t length,
                             uint32_t* flags, nghttp2_data_source* source, void*) {
    Upload& upload = *static_cast<Upload*>(source->ptr);
    if (upload.silent) return NGHTTP2_ERR_DEFERRED;
    const std::size_t n = std::min(length, upload.bytes.size() - upload.offset);
    std::copy_n(upload.bytes.data() + upload.offset, n, buffer);
    upload.offset += n;
    if (upload.offset == upload.bytes.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (upload.trailers) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::array<nghttp2_nv, 1> trailer = {field("x-checksum", "none")};
        if (nghttp2_submit_headers(session, NGHTTP2_FLAG_END_STREAM, id, nullptr, trailer.data(),
                                   trailer.size(), nullptr) < 0) {
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
      }
    }
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t name_length, const uint8_t* value, size_t value_length, uint8_t,
                       void* user_data) {
    if (std::string_view(reinterpret_cast<const char*>(name), name_length) == ":status") {
      self(user_data).responses[frame->hd.stream_id].status.assign(
          reinterpret_cast<const char*>(value), value_length);
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data,
                                size_t length, void* user_data) {
    self(user_data).responses[id].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_DATA)
      self(user_data).body_sent[frame->hd.stream_id] += frame->hd.length;
    return 0;
  }

  std::list<Upload> uploads_;  // where the client's data providers read from
  nghttp2_session* client_ = nullptr;
};

bool abandoned(const Job& job) {
  return job.ticket.abandoned && job.ticket.abandoned->load(std::memory_order_acquire);
}

TEST(Http2Session, AnswersARequestThatEndsWithTrailers) {
  Http2Link link;
  const std::int32_t ping =
      link.open({.method = "GET", .path = "/ping", .body = "ignored", .trailers = true});
  const std::string body = start_body(40000);
  const std::int32_t start =
      link.open({.method = "POST", .path = "/start", .body = body, .trailers = true});
  link.pump();

  EXPECT_EQ(link.responses[ping].status, "200");
  EXPECT_EQ(link.responses[ping].body, DIGEST);
  ASSERT_TRUE(link.jobs.contains(start));
  EXPECT_EQ(link.jobs.at(start).job.kind, HubJob::Kind::Start);
  EXPECT_EQ(link.jobs.at(start).ticket.lease.bytes(), body.size() + StartBudget::JOB_OVERHEAD);
}

// Streams that end are reused for the next ones: nothing of a request may reach the next one on
// the same stream object, whether one stream is open at a time or a full connection's worth.
TEST(Http2Session, AReusedStreamKeepsNothingOfTheRequestBefore) {
  Http2Link link;
  const Request from_page{.method = "GET", .path = "/ping", .extra = {{"origin", "http://x"}}};
  const Request head{.method = "HEAD", .path = "/ping"};
  const Request get{.method = "GET", .path = "/ping"};
  const Request start{.method = "POST", .path = "/start", .body = start_body(300)};
  for (std::size_t round = 0; round < 3; ++round) {
    // Each round shifts the kinds, so a reused stream serves another kind than before.
    const std::array<const Request*, 4> kinds = {&from_page, &head, &get, &start};
    std::vector<std::pair<std::int32_t, const Request*>> sent;
    for (std::size_t i = 0; i < 100; ++i) {
      const Request* request = kinds[(i + round) % kinds.size()];
      sent.emplace_back(link.open(*request), request);
    }
    link.pump();
    for (const auto& [id, request] : sent) {
      SCOPED_TRACE(request->method + " " + request->path + " in round " + std::to_string(round));
      if (request == &start) {
        ASSERT_TRUE(link.jobs.contains(id));
        EXPECT_EQ(link.jobs.at(id).ticket.lease.bytes(), 300 + StartBudget::JOB_OVERHEAD);
        link.server.respond(id, Reply{200, TEXT_PLAIN_UTF8, "started"});
        continue;
      }
      const Response& response = link.responses[id];
      if (request == &from_page) {
        EXPECT_EQ(response.status, "403");
      } else if (request == &head) {  // the ping route takes GET only; a HEAD reply has no body
        EXPECT_EQ(response.status, "405");
        EXPECT_EQ(response.body, "");
      } else {
        EXPECT_EQ(response.status, "200");
        EXPECT_EQ(response.body, DIGEST);
      }
    }
    link.pump();
    for (const auto& [id, request] : sent) {
      if (request == &start) {
        EXPECT_EQ(link.responses[id].body, "started");
      }
    }
  }
}

TEST(Http2Session, JobsCarryTheirShareOfTheBudget) {
  Http2Link link;
  const std::string body = start_body(5000);
  const std::int32_t start = link.open({.method = "POST", .path = "/start", .body = body});
  const std::int32_t stop = link.open({.method = "POST", .path = "/stop"});
  link.pump();

  ASSERT_TRUE(link.jobs.contains(start) && link.jobs.contains(stop));
  // The allowance of a body of no declared length has shrunk to what the queued job holds.
  EXPECT_EQ(link.jobs.at(start).ticket.lease.bytes(), body.size() + StartBudget::JOB_OVERHEAD);
  EXPECT_EQ(link.jobs.at(stop).job.kind, HubJob::Kind::Stop);
  EXPECT_EQ(link.jobs.at(stop).ticket.lease.bytes(), 0u);
  EXPECT_EQ(link.budget.in_use(), body.size() + StartBudget::JOB_OVERHEAD);
  link.jobs.clear();
  EXPECT_EQ(link.budget.in_use(), 0u);
}

// With room for one start body, a second waits: the server holds no more of it than the small
// window every stream begins with, the rest of the connection goes on meanwhile, and once the first
// job's lease is given back the waiting body is read to its end and dispatched.
TEST(Http2Session, AStartBodyWaitsForTheBudgetWithinItsStreamWindow) {
  Http2Link link(start_allowance(std::nullopt), 0);
  const std::size_t size = 100 * 1024;
  const std::int32_t first =
      link.open({.method = "POST", .path = "/start", .body = start_body(size)});
  link.pump();
  ASSERT_TRUE(link.jobs.contains(first));

  const std::int32_t second =
      link.open({.method = "POST", .path = "/start", .body = start_body(size)});
  link.pump();
  EXPECT_FALSE(link.jobs.contains(second));
  EXPECT_EQ(link.send_window(second), 0);
  EXPECT_EQ(link.body_sent[second], Http2Session::WAITING_WINDOW);

  // Other streams flow meanwhile, a body larger than the connection's window among them.
  const std::int32_t ping = link.open({.method = "GET", .path = "/ping"});
  const std::int32_t stop = link.open({.method = "POST",
                                       .path = "/stop",
                                       .body = std::string(size, 's'),
                                       .content_type = "text/plain"});
  link.pump();
  EXPECT_EQ(link.responses[ping].status, "200");
  ASSERT_TRUE(link.jobs.contains(stop));
  link.server.respond(stop, Reply{200, TEXT_PLAIN_UTF8, ""});
  link.pump();
  EXPECT_EQ(link.responses[stop].status, "200");

  // Trying again while the first job holds its lease admits nothing.
  link.server.admit_waiting();
  link.pump();
  EXPECT_FALSE(link.woken);
  EXPECT_FALSE(link.jobs.contains(second));
  EXPECT_EQ(link.send_window(second), 0);
  EXPECT_EQ(link.body_sent[second], Http2Session::WAITING_WINDOW);

  link.jobs.erase(first);
  EXPECT_TRUE(link.woken);
  link.server.admit_waiting();
  link.pump();
  ASSERT_TRUE(link.jobs.contains(second));
  EXPECT_EQ(link.jobs.at(second).job.kind, HubJob::Kind::Start);
  EXPECT_EQ(link.body_sent[second], size);
  EXPECT_EQ(link.jobs.at(second).ticket.lease.bytes(), size + StartBudget::JOB_OVERHEAD);
}

// A body that ends (here with trailers) while it waits is not dispatched without its lease, and
// is dispatched as soon as it is admitted.
TEST(Http2Session, ABodyCompleteWhileWaitingIsDispatchedOnceAdmitted) {
  Http2Link link;
  std::optional<StartBudget::Lease> held =
      link.budget.try_acquire(link.budget.ceiling(), StartBudget::Kind::Received);
  ASSERT_TRUE(held);
  const std::string body = start_body(Http2Session::WAITING_WINDOW);
  const std::int32_t start =
      link.open({.method = "POST", .path = "/start", .body = body, .trailers = true});
  link.pump();
  EXPECT_EQ(link.body_sent[start], body.size()) << "it fits in the stream's window";
  EXPECT_FALSE(link.jobs.contains(start));

  held.reset();
  EXPECT_TRUE(link.woken);
  link.server.admit_waiting();
  ASSERT_TRUE(link.jobs.contains(start));
  EXPECT_EQ(link.jobs.at(start).ticket.lease.bytes(), body.size() + StartBudget::JOB_OVERHEAD);
}

TEST(Http2Session, MarksTheJobsOfStreamsGivenUpAsAbandoned) {
  Http2Link link;
  const std::int32_t start =
      link.open({.method = "POST", .path = "/start", .body = start_body(1000)});
  const std::int32_t stop = link.open({.method = "POST", .path = "/stop"});
  link.pump();
  ASSERT_TRUE(link.jobs.contains(start) && link.jobs.contains(stop));
  EXPECT_FALSE(abandoned(link.jobs.at(start)));

  link.reset(start);
  link.pump();
  EXPECT_TRUE(abandoned(link.jobs.at(start)));
  EXPECT_FALSE(abandoned(link.jobs.at(stop)));
  link.server.respond(start, Reply{200, TEXT_PLAIN_UTF8, "late"});  // its stream has gone
  link.pump();
  EXPECT_FALSE(link.responses.contains(start));

  link.server.abandon();
  EXPECT_TRUE(abandoned(link.jobs.at(stop)));
}

// However much of the budget bodies still to be read hold, a usual start body that arrives whole
// with its headers is taken from the reserve and queued at once; a larger one waits.
TEST(Http2Session, ABodyReceivedWholeIsTakenFromTheReserve) {
  Http2Link link;
  std::optional<StartBudget::Lease> stalled =
      link.budget.try_acquire(link.budget.ceiling() - link.budget.reserve());
  ASSERT_TRUE(stalled);
  const std::int32_t small =
      link.open({.method = "POST", .path = "/start", .body = start_body(300)});
  const std::int32_t large =
      link.open({.method = "POST", .path = "/start", .body = start_body(5000)});
  link.pump();
  ASSERT_TRUE(link.jobs.contains(small));
  EXPECT_EQ(link.jobs.at(small).ticket.lease.bytes(), 300 + StartBudget::JOB_OVERHEAD);
  EXPECT_FALSE(link.jobs.contains(large));
  EXPECT_EQ(link.body_sent[large], Http2Session::WAITING_WINDOW);

  stalled.reset();
  link.server.admit_waiting();
  link.pump();
  ASSERT_TRUE(link.jobs.contains(large));
  EXPECT_EQ(link.jobs.at(large).ticket.lease.bytes(), 5000 + StartBudget::JOB_OVERHEAD);
}

// One connection's start bodies still to be read hold at most its share of the budget, however
// many streams it opens and however much room is left; each must arrive in time, or it is
// answered as a failed read, its lease goes back and the connection's next body is admitted.
TEST(Http2Session, StalledBodiesHoldOneShareUntilTheyRunOutOfTime) {
  Http2Link link;
  const std::size_t allowance = start_allowance(std::nullopt);
  ASSERT_EQ(Http2Session::CONNECTION_SHARE, 2 * allowance);
  std::vector<std::int32_t> stalled;
  for (int i = 0; i < 32; ++i) {
    stalled.push_back(link.open({.method = "POST", .path = "/start", .body = "", .silent = true}));
  }
  link.pump();
  EXPECT_EQ(link.budget.in_use(), Http2Session::CONNECTION_SHARE);
  EXPECT_TRUE(link.responses.empty());

  // A GET meanwhile is answered.
  const std::int32_t ping = link.open({.method = "GET", .path = "/ping"});
  link.pump();
  EXPECT_EQ(link.responses[ping].status, "200");

  const auto due = link.server.body_deadline();
  ASSERT_TRUE(due);
  link.server.expire_bodies(*due - std::chrono::milliseconds(1));
  link.pump();
  EXPECT_EQ(link.responses.size(), 1u) << "nothing is late yet";

  link.server.expire_bodies(*due + std::chrono::seconds(1));  // both admitted then are late
  link.pump();
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(link.responses[stalled[i]].status, "400");
    EXPECT_EQ(link.responses[stalled[i]].body,
              "Request body read error: " + std::string(BODY_TIME_TEXT));
  }
  EXPECT_FALSE(link.responses.contains(stalled[2]));
  EXPECT_EQ(link.budget.in_use(), Http2Session::CONNECTION_SHARE) << "the next two are admitted";
  const auto next_due = link.server.body_deadline();
  ASSERT_TRUE(next_due);
  EXPECT_GT(*next_due, *due);
}

// An HTTP/2 frame as a client would write it.
std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string payload) {
  std::string bytes;
  for (int shift : {16, 8, 0}) bytes += static_cast<char>((payload.size() >> shift) & 0xff);
  bytes += static_cast<char>(type);
  bytes += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) bytes += static_cast<char>((stream >> shift) & 0xff);
  return bytes + payload;
}

// A request's fields, each a literal the server does not index (all shorter than 127 bytes).
std::string literal_fields(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block += '\0';
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  }
  return block;
}

// The streams the server reset in `output`, with their error codes.
std::map<std::int32_t, std::uint32_t> resets_in(std::string_view output) {
  std::map<std::int32_t, std::uint32_t> resets;
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(output[at]); };
  for (std::size_t at = 0; at + 9 <= output.size();) {
    const std::size_t length = (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2);
    const std::int32_t stream = static_cast<std::int32_t>(
        ((byte(at + 5) & 0x7f) << 24) | (byte(at + 6) << 16) | (byte(at + 7) << 8) | byte(at + 8));
    if (byte(at + 3) == NGHTTP2_RST_STREAM && length == 4) {
      resets[stream] = (std::uint32_t{byte(at + 9)} << 24) | (byte(at + 10) << 16) |
                       (byte(at + 11) << 8) | byte(at + 12);
    }
    at += 9 + length;
  }
  return resets;
}

// A client that sends without reading the server's settings, and never acknowledges them, has
// every stream's default window (64 KiB) for good. What its waiting start bodies hold stays
// bounded per connection all the same: a waiting stream that would take it past WAITING_BYTES is
// refused (REFUSED_STREAM: nothing of it was done, so it may be sent again), the others go on.
TEST(Http2Session, AClientThatIgnoresTheSettingsIsHeldToWaitingBytes) {
  Http2Link link(StartBudget::DEFAULT_CEILING, StartBudget::DEFAULT_RESERVE, false);
  std::optional<StartBudget::Lease> held =
      link.budget.try_acquire(link.budget.ceiling(), StartBudget::Kind::Received);
  ASSERT_TRUE(held);
  const std::string fields = literal_fields({{":method", "POST"},
                                             {":scheme", "http"},
                                             {":authority", "127.0.0.1:47890"},
                                             {":path", "/start"},
                                             {"content-type", "application/json"}});
  // One fits in what a connection may hold waiting, two do not: only stream windows bound them.
  const std::size_t size = Http2Session::WAITING_BYTES * 2 / 3;
  ASSERT_GT(size, 16384u);
  const std::string body = start_body(size);
  // What the server says is read between the streams: its connection window has to come back.
  ASSERT_TRUE(
      link.server.receive(std::string(NGHTTP2_CLIENT_MAGIC) + frame(NGHTTP2_SETTINGS, 0, 0, "")));
  std::string output;
  for (std::int32_t id : {1, 3}) {
    std::string sent = frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, id, fields);
    for (std::size_t at = 0; at < size; at += 16384) {
      const bool last = at + 16384 >= size;
      sent += frame(NGHTTP2_DATA, last ? NGHTTP2_FLAG_END_STREAM : 0, id, body.substr(at, 16384));
    }
    ASSERT_TRUE(link.server.receive(sent));
    ASSERT_TRUE(link.server.take_output(output, std::numeric_limits<std::size_t>::max()));
  }
  const auto resets = resets_in(output);
  EXPECT_FALSE(resets.contains(1));
  ASSERT_TRUE(resets.contains(3));
  EXPECT_EQ(resets.at(3), std::uint32_t{NGHTTP2_REFUSED_STREAM});
  EXPECT_TRUE(link.jobs.empty());

  held.reset();
  link.server.admit_waiting();
  ASSERT_TRUE(link.jobs.contains(1));
  EXPECT_EQ(link.jobs.at(1).ticket.lease.bytes(), size + StartBudget::JOB_OVERHEAD);
  EXPECT_FALSE(link.jobs.contains(3));
}

}  // namespace
}  // namespace tallowen::http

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
#include <functional>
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
                     std::vector<nghttp2_settings_entry> settings = {},
                     bool exchange_settings = true)
      : budget(ceiling, reserve) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    nghttp2_session_client_new(&client_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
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

  // The client takes up to `bytes` more of the replies: window for every stream and the
  // connection.
  void open_window(std::int32_t bytes) {
    const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
                                        static_cast<std::uint32_t>(bytes)};
    nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, &window, 1);
    nghttp2_submit_window_update(client_, NGHTTP2_FLAG_NONE, 0, bytes);
  }

  // What the server advertised.
  std::uint32_t server_setting(nghttp2_settings_id id) const {
    return nghttp2_session_get_remote_settings(client_, id);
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
  std::map<std::int32_t, std::uint32_t> closed;   // the error code of each stream that closed
  ReplyGauge replies;
  Http2Session server{
      routes, budget, replies,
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

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t error_code, void* user_data) {
    self(user_data).closed[id] = error_code;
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

// A request's header list is bounded as an HTTP/1.1 head is, counted as the advertised
// SETTINGS_MAX_HEADER_LIST_SIZE counts it; past it the stream is answered 431 and whatever body
// follows is not read, while the connection goes on.
TEST(Http2Session, RefusesAHeaderListOverItsAdvertisedSize) {
  Http2Link link;
  EXPECT_EQ(link.server_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE),
            Http2Session::MAX_HEADER_LIST_SIZE);
  const std::string big(20000, 'p');
  const std::string third(3000, 'x');
  // The fields the link always sends count 5 x 32 bytes and their names and values.
  const std::string fits(Http2Session::MAX_HEADER_LIST_SIZE - 400, 'f');
  struct Case {
    std::string name;
    Request request;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"a long path", {.method = "GET", .path = "/ping?" + big}, "431"},
      {"a long method", {.method = std::string(20000, 'G'), .path = "/ping"}, "431"},
      {"a long content type",
       {.method = "POST", .path = "/start", .body = start_body(300), .content_type = big},
       "431"},
      {"many fields together",
       {.method = "GET", .path = "/ping", .extra = {{"a", third}, {"b", third}, {"c", third}}},
       "431"},
      {"a body that never ends",
       {.method = "POST", .path = "/stop", .extra = {{"x-pad", big}}},
       "431"},
      {"a list just within the bound",
       {.method = "GET", .path = "/ping", .extra = {{"x", fits}}},
       "200"},
  };
  std::vector<std::int32_t> ids;
  for (const Case& c : cases) ids.push_back(link.open(c.request));
  // The last request never ends: its stream stays open on the client's side.
  link.pump();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(link.responses[ids[i]].status, cases[i].status);
    EXPECT_FALSE(link.jobs.contains(ids[i]));
  }
  EXPECT_EQ(link.responses[ids[0]].body, "Request header fields too large");
  const std::int32_t ping = link.open({.method = "GET", .path = "/ping"});
  link.pump();
  EXPECT_EQ(link.responses[ping].body, DIGEST);
}

// Connections are cheap, so the service bounds their unsent replies together: at the ceiling a
// request for the logs (whose reply has no bound of its own) waits, while a small reply does not,
// and it is answered once there is room again. What a reply holds is counted while it is unsent.
TEST(Http2Session, ALargeReplyWaitsWhileTheServiceRepliesAreAtTheirCeiling) {
  Http2Link link;
  link.hub.push_log(std::string(ReplyGauge::COUNTED_BYTES, 'x'));
  link.replies.add(ReplyGauge::DEFAULT_CEILING);
  const std::int32_t logs = link.open({.method = "GET", .path = "/logs"});
  const std::int32_t ping = link.open({.method = "GET", .path = "/ping"});
  link.pump();
  EXPECT_EQ(link.responses[ping].status, "200");
  EXPECT_FALSE(link.responses.contains(logs));

  link.replies.remove(ReplyGauge::DEFAULT_CEILING);
  link.pump();
  EXPECT_EQ(link.responses[logs].status, "200");
  EXPECT_EQ(link.responses[logs].body.size(), ReplyGauge::COUNTED_BYTES + 1);
  EXPECT_EQ(link.replies.held(), 0u) << "a reply sent whole is no longer counted";
}

// A client that stops taking replies holds them no longer than the stall rule allows, and no
// more of them at once than the pending bound: past it, further requests wait unanswered until
// it reads again.
TEST(Http2Session, GivesUpStalledRepliesAndBoundsThoseItHolds) {
  Http2Link link(StartBudget::DEFAULT_CEILING, StartBudget::DEFAULT_RESERVE,
                 {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  std::vector<std::int32_t> stops;
  const std::size_t reply_size = Http2Session::PENDING_REPLY_LIMIT / 2 + 1;
  for (int i = 0; i < 2; ++i) stops.push_back(link.open({.method = "POST", .path = "/stop"}));
  link.pump();
  for (std::int32_t id : stops) {
    ASSERT_TRUE(link.jobs.contains(id));
    link.server.respond(id, Reply{200, TEXT_PLAIN_UTF8, std::string(reply_size, 'r')});
  }
  link.pump();
  EXPECT_EQ(link.server.pending_reply_bytes(), 2 * reply_size);

  // Past the bound, a request waits, answered neither by a reply nor a reset.
  const std::int32_t waiting = link.open({.method = "GET", .path = "/ping"});
  link.pump();
  EXPECT_FALSE(link.responses.contains(waiting));
  EXPECT_EQ(link.server.pending_reply_bytes(), 2 * reply_size);

  // Once the client reads, the replies go out and the waiting request is answered.
  link.open_window(1 << 24);
  link.pump();
  for (std::int32_t id : stops) EXPECT_EQ(link.responses[id].body.size(), reply_size);
  EXPECT_EQ(link.responses[waiting].body, DIGEST);
  EXPECT_EQ(link.server.pending_reply_bytes(), 0u);

  // Now the client stops reading again: its replies are kept for the stall sweeps, then given up.
  link.open_window(0);
  link.pump();
  std::vector<std::int32_t> pings;
  for (int i = 0; i < 10; ++i) pings.push_back(link.open({.method = "GET", .path = "/ping"}));
  link.pump();
  EXPECT_EQ(link.server.pending_reply_bytes(), 10 * DIGEST.size());
  for (unsigned sweep = 1; sweep < Http2Session::REPLY_STALL_SWEEPS; ++sweep) {
    link.server.sweep();
    link.pump();
  }
  for (std::int32_t id : pings) EXPECT_FALSE(link.closed.contains(id));
  link.server.sweep();
  link.pump();
  for (std::int32_t id : pings) {
    ASSERT_TRUE(link.closed.contains(id));
    EXPECT_EQ(link.closed.at(id), std::uint32_t{NGHTTP2_CANCEL});
    EXPECT_EQ(link.responses[id].body, "");
  }
  EXPECT_EQ(link.server.pending_reply_bytes(), 0u);

  // The connection goes on.
  link.open_window(1 << 16);
  const std::int32_t ping = link.open({.method = "GET", .path = "/ping"});
  link.pump();
  EXPECT_EQ(link.responses[ping].body, DIGEST);
}

// What a connection keeps for its next streams is given back once it has had no stream from one
// sweep to the next, and not while a stream is open or one has come since the last sweep.
TEST(Http2Session, GivesBackWhatItKeepsForStreamsOnceIdle) {
  Http2Link link;
  std::vector<std::int32_t> pings;
  for (int i = 0; i < 100; ++i) pings.push_back(link.open({.method = "GET", .path = "/ping"}));
  const std::int32_t stop = link.open({.method = "POST", .path = "/stop"});
  link.pump();
  const std::size_t kept = link.server.kept_bytes();
  EXPECT_GT(kept, 100 * sizeof(void*));
  EXPECT_TRUE(link.server.needs_sweep());

  link.server.sweep();
  link.server.sweep();
  EXPECT_EQ(link.server.kept_bytes(), kept) << "the stop's stream is still open";
  link.server.respond(stop, Reply{200, TEXT_PLAIN_UTF8, ""});
  link.pump();
  link.server.sweep();  // the stream ended since the last sweep, but none is open now
  EXPECT_EQ(link.server.kept_bytes(), 0u);
  EXPECT_FALSE(link.server.needs_sweep());

  // A stream since the last sweep keeps it for one more.
  const std::int32_t ping = link.open({.method = "GET", .path = "/ping"});
  link.pump();
  EXPECT_EQ(link.responses[ping].body, DIGEST);
  EXPECT_GT(link.server.kept_bytes(), 0u);
  link.server.sweep();
  EXPECT_GT(link.server.kept_bytes(), 0u);
  link.server.sweep();
  EXPECT_EQ(link.server.kept_bytes(), 0u);
}

// A client that writes frames by hand, for what nghttp2 as a client would never send.
class RawClient {
 public:
  RawClient() {
    nghttp2_hd_deflate_new(&deflater_, 4096);
    bytes_ = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    frame(NGHTTP2_SETTINGS, 0, 0, "");
  }
  ~RawClient() { nghttp2_hd_deflate_del(deflater_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void frame(std::uint8_t type, std::uint8_t flags, std::int32_t id, std::string_view payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    const auto stream = static_cast<std::uint32_t>(id);
    const char head[9] = {char(length >> 16), char(length >> 8), char(length),
                          char(type),         char(flags),       char(stream >> 24),
                          char(stream >> 16), char(stream >> 8), char(stream)};
    bytes_.append(head, 9);
    bytes_.append(payload);
  }

  void headers(std::int32_t id, std::string_view method, std::string_view path, bool end_stream,
               std::string_view extra = {}) {
    std::vector<nghttp2_nv> fields = {field(":method", method), field(":scheme", "http"),
                                      field(":authority", "127.0.0.1:47890"), field(":path", path)};
    if (!extra.empty()) fields.push_back(field("x-pad", extra));
    std::string block(nghttp2_hd_deflate_bound(deflater_, fields.data(), fields.size()), '\0');
    const auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(block.data()),
                                         block.size(), fields.data(), fields.size());
    block.resize(static_cast<std::size_t>(n));
    frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | (end_stream ? NGHTTP2_FLAG_END_STREAM : 0),
          id, block);
  }

  void priority(std::int32_t id, std::int32_t depends_on) {
    const auto on = static_cast<std::uint32_t>(depends_on);
    const char payload[5] = {char(on >> 24), char(on >> 16), char(on >> 8), char(on), 15};
    frame(NGHTTP2_PRIORITY, 0, id, std::string_view(payload, 5));
  }

  // Sends what was written, split in two reads at `split` bytes from its end (for frames that
  // straddle reads), and returns what the server answers.
  std::string send(Http2Session& server, std::size_t split = 0) {
    const std::string out = std::exchange(bytes_, {});
    const std::size_t cut = out.size() - std::min(split, out.size());
    EXPECT_TRUE(server.receive(std::string_view(out).substr(0, cut)));
    EXPECT_TRUE(server.receive(std::string_view(out).substr(cut)));
    std::string answer;
    EXPECT_TRUE(server.take_output(answer, std::numeric_limits<std::size_t>::max()));
    return answer;
  }

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
  std::string bytes_;
};

struct Frame {
  std::uint8_t type;
  std::int32_t id;
  std::string payload;
};

std::vector<Frame> frames_in(std::string_view bytes) {
  std::vector<Frame> frames;
  while (bytes.size() >= 9) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t length = std::size_t{b[0]} << 16 | std::size_t{b[1]} << 8 | b[2];
    const auto id = static_cast<std::int32_t>(
        (std::uint32_t{b[5]} << 24 | std::uint32_t{b[6]} << 16 | std::uint32_t{b[7]} << 8 | b[8]) &
        0x7fffffffu);
    frames.push_back({b[3], id, std::string(bytes.substr(9, length))});
    bytes.remove_prefix(std::min(bytes.size(), 9 + length));
  }
  return frames;
}

std::uint32_t word_at(const std::string& payload, std::size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(payload.data() + at);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// The error code of the GOAWAY the server sent, if it sent one.
std::optional<std::uint32_t> goaway_in(std::string_view bytes) {
  for (const Frame& frame : frames_in(bytes)) {
    if (frame.type == NGHTTP2_GOAWAY) return word_at(frame.payload, 4);
  }
  return std::nullopt;
}

// The protocol errors a server must find although nghttp2, with RFC 7540's priorities declined,
// keeps no closed stream and reads no PRIORITY frame; and what it must let pass.
TEST(Http2Session, EndsTheConnectionOnFramesForClosedStreamsAndBadPriorities) {
  struct Case {
    std::string name;
    std::function<void(RawClient&, Http2Session&)> before;  // sent and answered first
    std::function<void(RawClient&)> then;
    std::size_t split;  // the last bytes arrive in a read of their own
    std::optional<std::uint32_t> goaway;
    bool follow_up = true;  // a request after it is still answered (when there is no GOAWAY)
  };
  auto answered_ping = [](RawClient& client, Http2Session& server) {
    client.headers(1, "GET", "/ping", true);
    const std::vector<Frame> frames = frames_in(client.send(server));
    ASSERT_TRUE(std::any_of(frames.begin(), frames.end(),
                            [](const Frame& f) { return f.type == NGHTTP2_DATA && f.id == 1; }));
  };
  auto reset_by_client = [](RawClient& client, Http2Session& server) {
    client.headers(1, "POST", "/stop", false);
    client.frame(NGHTTP2_RST_STREAM, 0, 1, std::string("\0\0\0\x08", 4));
    client.send(server);
  };
  auto refused = [](RawClient& client, Http2Session& server) {  // 431, then a reset of ours
    client.headers(1, "POST", "/stop", false, std::string(Http2Session::MAX_HEADER_LIST_SIZE, 'x'));
    client.send(server);
  };
  auto nothing = [](RawClient&, Http2Session&) {};
  const std::string data("data");
  const std::vector<Case> cases = {
      {"PRIORITY on stream 0", nothing, [](RawClient& c) { c.priority(0, 1); }, 0,
       NGHTTP2_PROTOCOL_ERROR},
      {"PRIORITY depending on itself", nothing, [](RawClient& c) { c.priority(3, 3); }, 0,
       NGHTTP2_PROTOCOL_ERROR},
      {"PRIORITY depending on itself, split", nothing, [](RawClient& c) { c.priority(3, 3); }, 3,
       NGHTTP2_PROTOCOL_ERROR},
      {"DATA on a closed stream", answered_ping,
       [&](RawClient& c) { c.frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, data); }, 0,
       NGHTTP2_STREAM_CLOSED},
      {"HEADERS on a closed stream", answered_ping,
       [](RawClient& c) { c.headers(1, "GET", "/ping", true); }, 0, NGHTTP2_STREAM_CLOSED},
      {"DATA after the client's reset", reset_by_client,
       [&](RawClient& c) { c.frame(NGHTTP2_DATA, 0, 1, data); }, 2, NGHTTP2_STREAM_CLOSED},
      {"a stream below one opened before", nothing,
       [](RawClient& c) {
         c.headers(5, "GET", "/ping", true);
         c.headers(3, "GET", "/ping", true);
       },
       0, NGHTTP2_PROTOCOL_ERROR},
      // What passes: a PRIORITY frame for another stream, and what the client had sent on a
      // stream before it saw our reset.
      {"PRIORITY on another stream", nothing, [](RawClient& c) { c.priority(3, 1); }, 0,
       std::nullopt},
      {"DATA after our reset", refused,
       [&](RawClient& c) { c.frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, data); }, 0,
       std::nullopt},
      // Past the concurrent streams, a stream is refused before it opens; its DATA, sent with it
      // before the refusal could arrive, is no error.
      {"DATA on a stream refused with it",
       [](RawClient& c, Http2Session& server) {
         for (std::int32_t id = 1; id <= 199; id += 2) c.headers(id, "POST", "/stop", false);
         c.send(server);
       },
       [&](RawClient& c) {
         c.headers(201, "POST", "/stop", false);
         c.frame(NGHTTP2_DATA, 0, 201, data);
       },
       0, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub{DIGEST};
    Routes routes{hub};
    StartBudget budget;
    ReplyGauge replies;
    Http2Session server(
        routes, budget, replies, [](std::int32_t, HubJob, JobTicket) {}, [] {});
    RawClient client;
    client.send(server);
    c.before(client, server);
    c.then(client);
    EXPECT_EQ(goaway_in(client.send(server, c.split)), c.goaway);
    if (c.goaway) {
      EXPECT_FALSE(server.wants_io()) << "the connection ends";
    } else if (c.follow_up) {
      client.headers(1001, "GET", "/ping", true);
      const std::vector<Frame> frames = frames_in(client.send(server));
      EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const Frame& f) {
        return f.type == NGHTTP2_DATA && f.id == 1001 && f.payload == DIGEST;
      })) << "the connection goes on";
    }
  }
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
  Http2Link link(StartBudget::DEFAULT_CEILING, StartBudget::DEFAULT_RESERVE, {}, false);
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

/*
 * Checks how a request's method, target, content type and body become a reply or a job for the
 * hub. The helper answer routes a request and runs the job on the spot if one comes back, so a
 * table row states the final reply whichever way it was made. Later tests look one step earlier,
 * at what kind of result the router returns and at what body_use decides from the head alone.
 */
#include "core/routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hub.hpp"

namespace tallowen {
namespace {

const std::string DIGEST(64, 'a');

// One request and the reply expected for it. With {} as content_type the head has none, and the
// start route then decodes the body; with text/plain the same body gets a 415.
struct Case {
  std::string method;
  std::string target;
  std::optional<std::string> content_type;
  std::string body;
  unsigned status;
  std::string reply_type;
  std::string reply_body;
};

// Gives the final reply for a row and ignores the row's expected values, so callers that check the
// reply themselves leave those at 0 and "". A HubJob is called here on the test's own thread; any
// other result must be a Reply, or std::get throws and the test fails.
Reply answer(Hub& hub, const Case& c, std::optional<std::string> read_error = std::nullopt) {
  RequestHead head;
  head.method = c.method;
  head.target = c.target;
  if (c.content_type) head.content_type = *c.content_type;
  Routes routes(hub);
  Routed routed = routes.route(head, RequestBody{c.body, std::move(read_error)});
  if (auto* job = std::get_if<HubJob>(&routed)) return (*job)();
  return std::get<Reply>(std::move(routed));
}

const std::string UTF8 = "text/plain; charset=utf-8";
const std::string NOT_ALLOWED = "HTTP method not allowed";
// Built from DIGEST, which must stay defined above it: objects in one source file are initialised
// in the order they are written.
const std::string REFUSED_MISSING = refusal_message("", DIGEST);

TEST(RouteTree, AnswersEachRequestAsTheTableSays) {
  const std::vector<Case> cases = {
      {"GET", "/ping", {}, "", 200, UTF8, DIGEST},
      {"GET", "/ping/", {}, "", 200, UTF8, DIGEST},
      {"GET", "/ping/extra/more", {}, "", 200, UTF8, DIGEST},
      {"GET", "/ping?x=1", {}, "", 200, UTF8, DIGEST},
      {"GET", "ping", {}, "", 200, UTF8, DIGEST},  // no leading slash: the cursor starts at 0
      // The absolute form is routed by its path.
      {"GET", "http://127.0.0.1:47890/ping", {}, "", 200, UTF8, DIGEST},
      {"GET", "http://localhost/ping?x=1", {}, "", 200, UTF8, DIGEST},
      {"POST", "http://127.0.0.1:47890/stop", {}, "", 200, UTF8, ""},
      {"GET", "http://127.0.0.1:47890", {}, "", 405, UTF8, NOT_ALLOWED},
      {"GET", "http://127.0.0.1:47890/", {}, "", 405, UTF8, NOT_ALLOWED},
      {"GET", "http://ping/", {}, "", 405, UTF8, NOT_ALLOWED},
      {"GET", "/Ping", {}, "", 405, UTF8, NOT_ALLOWED},
      {"GET", "/p%69ng", {}, "", 405, UTF8, NOT_ALLOWED},
      {"GET", "//ping", {}, "", 405, UTF8, NOT_ALLOWED},
      {"GET", "/", {}, "", 405, UTF8, NOT_ALLOWED},
      {"GET", "", {}, "", 405, UTF8, NOT_ALLOWED},
      {"GET", "/nothing", {}, "", 405, UTF8, NOT_ALLOWED},
      {"GET", "/pingx", {}, "", 405, UTF8, NOT_ALLOWED},
      {"GET", "/start", {}, "", 405, UTF8, NOT_ALLOWED},
      {"GET", "/stop", {}, "", 405, UTF8, NOT_ALLOWED},
      {"POST", "/ping", {}, "", 405, UTF8, NOT_ALLOWED},
      {"POST", "/logs", {}, "", 405, UTF8, NOT_ALLOWED},
      {"POST", "/nothing", {}, "", 405, UTF8, NOT_ALLOWED},
      {"PUT", "/stop", {}, "", 405, UTF8, NOT_ALLOWED},
      {"DELETE", "/logs", {}, "", 405, UTF8, NOT_ALLOWED},
      {"HEAD", "/ping", {}, "", 405, UTF8, NOT_ALLOWED},
      {"get", "/ping", {}, "", 405, UTF8, NOT_ALLOWED},
      {"OPTIONS", "*", {}, "", 405, UTF8, NOT_ALLOWED},
      {"POST", "/stop", {}, "", 200, UTF8, ""},
      {"POST", "/stop/now", {}, "ignored body", 200, UTF8, ""},
      {"POST", "/stop?x", {"text/plain"}, "", 200, UTF8, ""},
      {"GET", "/logs", {}, "", 200, "text/plain", ""},
      {"GET", "/logs/x?y", {}, "", 200, "text/plain", ""},
      // The start route's own reasons outrank the 405s of the other routes.
      {"POST",
       "/start",
       {},
       "",
       400,
       UTF8,
       "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
      {"POST",
       "/start",
       {},
       "  ",
       400,
       UTF8,
       "Request body deserialize error: EOF while parsing a value at line 1 column 2"},
      {"POST",
       "/start",
       {"text/plain"},
       R"({"path":"a","arg":"b"})",
       415,
       UTF8,
       "The request's content-type is not supported"},
      {"POST", "/start/x?y", {"*/*"}, "", 415, UTF8, "The request's content-type is not supported"},
      {"POST",
       "/start",
       {"application/json"},
       "{}",
       400,
       UTF8,
       "Request body deserialize error: missing field `path` at line 1 column 2"},
      {"POST", "/Start", {"application/json"}, "{}", 405, UTF8, NOT_ALLOWED},
      // A body that decodes reaches the hub, which refuses a file it cannot read.
      {"POST", "/start", {}, R"({"path":"","arg":"b"})", 200, UTF8, REFUSED_MISSING},
      {"POST",
       "/start",
       {"application/json; charset=utf-8"},
       R"(["", ""])",
       200,
       UTF8,
       REFUSED_MISSING},
  };
  // One hub serves all the rows in table order, so a row sees what earlier ones left behind. The
  // /logs rows expect an empty body and stand before the starts that reach the hub.
  Hub hub(DIGEST);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply reply = answer(hub, c);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.content_type, c.reply_type);
    EXPECT_EQ(reply.body, c.reply_body);
  }
}

TEST(RouteTree, BodyReadFailureIsA400WithTheEngineText) {
  Hub hub(DIGEST);
  // The body would decode on its own, so the 400 shows that a read error is reported before the
  // body is looked at.
  Reply reply =
      answer(hub, {"POST", "/start", {}, R"(["a","b"])", 0, "", ""}, "body limit exceeded");
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, "Request body read error: body limit exceeded");
}

TEST(RouteTree, LogsReplyHasTheRingText) {
  Hub hub(DIGEST);
  hub.push_log("a");
  hub.push_log("b");
  Reply reply = answer(hub, {"GET", "/logs", {}, "", 0, "", ""});
  // Each entry ends in a newline and a further one separates two entries: "a\n", "\n", "b\n".
  // Nothing extra follows the last.
  EXPECT_EQ(reply.body, "a\n\nb\n");
  EXPECT_EQ(reply.content_type, "text/plain");
}

TEST(RouteTree, OnlyStartAndStopWait) {
  Hub hub(DIGEST);
  Routes routes(hub);
  // Only the method and target are set, so the start below has no body and is rejected without a
  // job. Results are inspected by type and kind; no job is called.
  auto routed = [&](std::string method, std::string target) {
    RequestHead head{method, target, {}, {}, {}, {}, {}, {}};
    return routes.route(head, {});
  };
  ASSERT_TRUE(std::holds_alternative<HubJob>(routed("POST", "/stop")));
  // A stop has a lane of its own: it never waits behind starts that are still hashing.
  EXPECT_EQ(std::get<HubJob>(routed("POST", "/stop")).kind, HubJob::Kind::Stop);
  EXPECT_TRUE(std::holds_alternative<Reply>(routed("GET", "/ping")));
  EXPECT_TRUE(std::holds_alternative<Reply>(routed("GET", "/logs")));
  EXPECT_TRUE(std::holds_alternative<Reply>(routed("POST", "/start")));  // a rejection
}

// The decision uses the head alone. A missing content type counts as JSON, an unsupported one
// leaves the body Unread, and a request that is not a POST to the start route has its body
// discarded, even when the path is /start.
TEST(BodyUse, OnlyAJsonStartGathersItsBody) {
  auto use = [](std::string method, std::string target, std::optional<std::string_view> type) {
    return body_use(RequestHead{method, target, type, {}, {}, {}, {}, {}});
  };
  EXPECT_EQ(use("POST", "/start", {}), BodyUse::Gather);
  EXPECT_EQ(use("POST", "/start/x?q", "application/json"), BodyUse::Gather);
  EXPECT_EQ(use("POST", "/start", "text/plain"), BodyUse::Unread);
  EXPECT_EQ(use("POST", "/stop", {}), BodyUse::Discard);
  EXPECT_EQ(use("GET", "/start", {}), BodyUse::Discard);
  EXPECT_EQ(use("PUT", "/start", {}), BodyUse::Discard);
}

}  // namespace
}  // namespace tallowen

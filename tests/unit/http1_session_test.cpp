// The HTTP/1.x session as the connection drives it: bytes fed as reads deliver them, one request
// handed over at a time, and what each reply's framing says. Every case is also fed again in
// small reads: how the bytes are split must not change the story.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/hub.hpp"
#include "core/request.hpp"
#include "core/routes.hpp"
#include "http/http1_session.hpp"

namespace {

using tallowen::Hub;
using tallowen::MAX_BODY_SIZE;
using tallowen::Reply;
using tallowen::http::AfterReply;
using tallowen::http::Http1Session;
using tallowen::http::ReplyPlan;
using Event = Http1Session::Event;

const std::string DIGEST(64, 'd');

// One line per reply: what follows it unless it is the next request, the status (or "job"), and
// the text of a refusal.
std::string describe(const std::variant<Reply, tallowen::HubJob>& routed, const ReplyPlan& plan) {
  std::string line;
  // A reply followed by the next request gets no prefix, so a plain "200" in a story also says
  // that the connection stays open.
  if (plan.after == AfterReply::Close) line += "close after ";
  if (plan.after == AfterReply::Linger) line += "linger after ";
  const auto* reply = std::get_if<Reply>(&routed);
  line += reply ? std::to_string(reply->status) : "job";
  if (!plan.with_body) line += " (head only)";
  // The text comes from the reply and not from the plan, so a refused HEAD still shows its reason:
  // "405 (head only) HTTP method not allowed". The body of a 200 is left out and thus not checked
  // by any story.
  if (reply && reply->status != 200) line += " " + reply->body;
  return line;
}

// Feeds `reads` one after the other, as the connection would after each read, then ends the input
// (or stops waiting for more, or tells the session its body is too late), and tells what the
// session asked for. Jobs are not run: their reply is a canned 200.
std::vector<std::string> drive(const std::vector<std::string>& reads, bool end_of_input = true,
                               bool too_slow = false) {
  Hub hub(DIGEST);
  tallowen::Routes routes(hub);
  Http1Session session(routes);
  std::vector<std::string> story;
  // Holds the bytes that were read but not yet consumed. The session reports through used how many
  // it took from the front, and the rest is offered again at the next feed, which is how pipelined
  // requests wait for their turn.
  std::string pending;
  std::size_t next_read = 0;
  auto feed = [&] {
    std::size_t used = 0;
    const Event event = session.feed(pending, used);
    EXPECT_LE(used, pending.size());
    pending.erase(0, used);
    // Checked after each feed, so a body that passes the limit for a moment is caught too, not
    // just one that ends too large.
    EXPECT_LE(session.gathered(), MAX_BODY_SIZE);
    return event;
  };
  // The first feed has nothing pending, so the session has to cope with empty input and ask for
  // bytes.
  Event event = feed();
  for (;;) {
    switch (event) {
      case Event::NeedBytes:
        // The signals come in a fixed order: first all reads, then the end of the input if asked
        // for, then the lateness. Each flag is cleared when used, so a session that still asks for
        // bytes afterwards ends the story with "waits" instead of looping forever.
        if (next_read < reads.size()) {
          pending += reads[next_read++];
          event = feed();
        } else if (end_of_input) {
          end_of_input = false;
          event = session.end_of_input();
        } else if (too_slow) {
          too_slow = false;
          story.push_back("too slow");
          event = session.body_too_slow();
        } else {
          story.push_back("waits");
          return story;
        }
        break;
      case Event::SendContinue:
        story.push_back("100 Continue");
        event = feed();
        break;
      case Event::StartBodyAhead:
        story.push_back("start body ahead");
        // The session halts before a start body until it is admitted, and only then may it be fed
        // further. An expected 100 Continue therefore shows up after "start body ahead" in the
        // stories.
        session.admit_start_body();
        event = feed();
        break;
      case Event::Request: {
        // The lease lives only as long as this case block, so whatever a start took from its
        // budget is given back before the next request is fed.
        tallowen::http::StartBudget::Lease lease;
        auto routed = session.take_routed(lease);
        const Reply reply = std::holds_alternative<Reply>(routed)
                                ? std::get<Reply>(routed)
                                : Reply{200, tallowen::TEXT_PLAIN_UTF8, "done"};
        const ReplyPlan plan = session.plan(reply);
        EXPECT_EQ(plan.head.status, reply.status);
        EXPECT_EQ(plan.head.content_length, reply.body.size());
        // The head must promise to keep the connection exactly when the next request will be read;
        // both closing and lingering have to announce the close.
        EXPECT_EQ(plan.head.keep_alive, plan.after == AfterReply::NextRequest);
        story.push_back(describe(routed, plan));
        // Bytes still pending after a closing reply are never fed. A case that puts a further
        // request there expects no line for it.
        if (plan.after != AfterReply::NextRequest) return story;
        // The session has to be told to move on before it is fed again; the bytes of the next
        // request may already be pending.
        session.next();
        event = feed();
        break;
      }
      case Event::Close:
        story.push_back("close");
        return story;
    }
  }
}

// The same bytes, cut into reads of `size`.
std::vector<std::string> cut(const std::vector<std::string>& reads, std::size_t size) {
  // Joining first lets the pieces run across the borders of the original reads. The last piece may
  // be shorter: 10 bytes cut by 4 give 4, 4 and 2.
  std::string all;
  for (const auto& read : reads) all += read;
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < all.size(); at += size) pieces.push_back(all.substr(at, size));
  return pieces;
}

struct Case {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> story;
};

// Each line of the story starts with the expected one: refusals are checked up to the detail
// the case cares about.
void expect_story(const std::vector<std::string>& told, const std::vector<std::string>& expected) {
  // Ends this function on a mismatch, since the loop below indexes both stories by the same
  // position. Comparing prefixes alone would also let a missing or extra line go by.
  ASSERT_EQ(told.size(), expected.size()) << ::testing::PrintToString(told);
  for (std::size_t i = 0; i < told.size(); ++i) {
    EXPECT_EQ(told[i].substr(0, expected[i].size()), expected[i]) << "line " << i;
  }
}

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  expect_story(drive(c.reads), c.story);
  std::size_t total = 0;
  for (const auto& read : c.reads) total += read.size();
  // Small cases are fed byte by byte, which puts a cut at every position. Those over 64 KiB carry
  // bodies around the size limit and would need more than a million reads, so they go in pieces of
  // 4093 bytes: an odd size, so the cuts drift against power-of-two boundaries.
  const std::size_t size = total > 64 * 1024 ? 4093 : 1;
  SCOPED_TRACE("fed again in reads of " + std::to_string(size) + " bytes");
  expect_story(drive(cut(c.reads, size)), c.story);
}

// Stops short of the blank line that ends a head, so each case can add its own framing and further
// headers. Without that blank line the session would go on reading header fields.
const std::string START_JSON =
    "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
// This is 30 bytes, and the cases below write that number out: as Content-Length 30, as chunk size
// 1e, and as the chunks b and 13, which are 11 and 19 bytes. A change of the text has to change
// them all.
const std::string START_BODY = R"({"path": "/bin/x", "arg": "y"})";

// The head must end with the line break of its last field and have no blank line yet, because the
// length and the blank line are added here.
std::string with_length(const std::string& head, const std::string& body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Http1Session, AnswersPipelinedRequestsInOrderWithTheFramingEachAsksFor) {
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // A request whose body no route reads is answered only once that body has gone by: with 3 of its
  // 5 bytes the story is just "close", with no 200 before it. The requests that follow such bodies
  // show that exactly the body was skipped, since a byte too many or too few would spoil the next
  // request line.
  const Case cases[] = {
      {"three in one read, then the peer leaves",
       {ping + ping + "HEAD /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
       {"200", "200", "405 (head only) HTTP method not allowed", "close"}},
      {"a closing request ends the connection, whatever follows",
       {ping + "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" + ping},
       {"200", "close after 200"}},
      {"HTTP/1.0 keeps the connection only when asked",
       {"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /ping HTTP/1.0\r\n\r\n"},
       {"200", "close after 200"}},
      {"an ignored body is read and dropped before the next request",
       {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello" + ping},
       {"200", "200", "close"}},
      {"an ignored chunked body too",
       {"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
        "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
        ping},
       {"job", "200", "close"}},
      {"an ignored chunked body of the last chunk alone, with a trailer",
       {"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
        "X-Trailer: t\r\n\r\n" +
        ping},
       {"job", "200", "close"}},
      {"an unfinished head, then the peer leaves", {ping + "GET /pi"}, {"200", "close"}},
      {"an ignored body cut short",
       {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhel"},
       {"close"}},
      {"a malformed request ends the connection unanswered",
       {ping + "GET /ping HTTP/9.9 junk\r\n\r\n" + ping},
       {"200", "close"}},
  };
  for (const auto& c : cases) check(c);
  // The same unfinished head as above, but with the peer still there: the session must go on
  // waiting and not close.
  expect_story(drive({ping + "GET /pi"}, false), {"200", "waits"});
}

TEST(Http1Session, GathersAStartBodySplitAcrossReads) {
  const std::string chunked = START_JSON + "Transfer-Encoding: chunked\r\n\r\n";
  // What follows the reply depends on whether the body was read to its end. Broken JSON that
  // arrived whole gets a 400 and the connection goes on, while a cut or malformed body leaves no
  // known place for the next request, so the connection lingers and ends. The cut case keeps 30
  // bytes after START_JSON: 22 finish the head, which leaves 8 of the 30 body bytes.
  const Case cases[] = {
      // A body cut anywhere still decodes: were a byte lost or doubled, the route would answer 400.
      {"length-delimited, over three reads",
       {START_JSON + "Content-Length: 30\r\n\r\n", START_BODY.substr(0, 11), START_BODY.substr(11)},
       {"start body ahead", "job", "close"}},
      {"chunked, chunk headers split, a request after it",
       {chunked + "b\r\n" + START_BODY.substr(0, 11), "\r\n1", "3\r\n" + START_BODY.substr(11),
        "\r\n0\r\n\r\nGET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
       {"start body ahead", "job", "200", "close"}},
      {"a body that is not the start parameters",
       {with_length(START_JSON, "[1, 2"), "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
       {"start body ahead", "400 Request body deserialize error", "200", "close"}},
      {"an empty body needs no gathering",
       {with_length(START_JSON, "")},
       {"400 Request body deserialize error", "close"}},
      {"a body cut short by the end of the input is a failed read",
       {with_length(START_JSON, START_BODY).substr(0, START_JSON.size() + 30)},
       {"start body ahead", "linger after 400 Request body read error: partial message"}},
      {"a malformed chunk too",
       {chunked + "zz\r\n"},
       {"start body ahead", "linger after 400 Request body read error: bad chunk"}},
  };
  for (const auto& c : cases) check(c);
}

TEST(Http1Session, ClosesAfterARequestRefusedWithItsBodyUnread) {
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // These are refused on the head alone, so the body still lies ahead and its bytes could be taken
  // for a request. The connection therefore ends, and the ping behind it gets no answer. The last
  // case has the same wrong type but no body, so the next request starts right after the head and
  // is served.
  const Case cases[] = {
      {"a start body of another type",
       {"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: "
        "4\r\n\r\nbody" +
        ping},
       {"linger after 415"}},
      {"a request from a web page",
       {"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://example.com\r\nContent-Length: "
        "4\r\n\r\nbody" +
        ping},
       {"linger after 403"}},
      {"refused without a body, the connection goes on",
       {"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n\r\n" + ping},
       {"415", "200", "close"}},
  };
  for (const auto& c : cases) check(c);
}

TEST(Http1Session, AsksFor100ContinueOnlyBeforeABodyItWillRead) {
  const std::string expect = "Expect: 100-continue\r\n";
  // The header's name and value match in any case, and an expectation other than 100-continue is
  // ignored. The go-ahead is also sent when the body came in the same read as the head, as with
  // the two bytes of the stop request.
  const Case cases[] = {
      {"a start body, once admitted",
       {START_JSON + expect + "Content-Length: 30\r\n\r\n", START_BODY},
       {"start body ahead", "100 Continue", "job", "close"}},
      {"a body to drop",
       {"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nexpect: 100-Continue\r\nContent-Length: "
        "2\r\n\r\nhi"},
       {"100 Continue", "job", "close"}},
      {"no body: nothing to continue",
       {START_JSON + expect + "Content-Length: 0\r\n\r\n"},
       {"400 Request body deserialize error", "close"}},
      {"a body refused unread",
       {"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n" + expect +
        "Content-Length: 30\r\n\r\n"},
       {"linger after 415"}},
      {"another expectation",
       {"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 200-ok\r\nContent-Length: 2\r\n\r\nhi"},
       {"job", "close"}},
  };
  for (const auto& c : cases) check(c);
}

TEST(Http1Session, RefusesAStartBodyPastTheLimitAndDropsOtherBodiesOfAnySize) {
  // Spaces are no valid start parameters, so a body of exactly the limit still ends in a 400, but
  // in the one for its content. That tells a body read whole from one refused for its size.
  const std::string at_limit(MAX_BODY_SIZE, ' ');
  const std::string past_limit(MAX_BODY_SIZE + 1, ' ');
  const std::string limit_text = "linger after 400 Request body read error: body limit exceeded";
  // The chunked case writes its first size as hex 100000, which is 1048576 and has to equal
  // MAX_BODY_SIZE; the one-byte chunk after it then crosses the limit. The last case sends twice
  // the limit plus two bytes to a route that reads no body: they are dropped as they come, and the
  // next request is answered.
  const Case cases[] = {
      {"one byte past the limit",
       {with_length(START_JSON, past_limit)},
       {"start body ahead", limit_text}},
      {"past the limit in chunks",
       {START_JSON + "Transfer-Encoding: chunked\r\n\r\n100000\r\n" + at_limit + "\r\n1\r\n x"},
       {"start body ahead", limit_text}},
      {"at the limit, the body is read whole",
       {with_length(START_JSON, at_limit)},
       {"start body ahead", "400 Request body deserialize error", "close"}},
      {"a larger body no route reads",
       {with_length("POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n", past_limit + past_limit) +
        "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
       {"405 HTTP method not allowed", "200", "close"}},
  };
  for (const auto& c : cases) check(c);
}

TEST(Http1Session, RefusesAHeadWhoseFramingOrIdentityIsAmbiguousAndCloses) {
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // What follows each refused head is a request of its own to a lenient reader: it must not be
  // answered.
  const std::string smuggled = "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string unframed =
      "linger after 400 Bad request: Transfer-Encoding does not end with chunked";
  const std::string stop = "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Transfer-Encoding is judged by its last coding, over all its lines together: gzip on one line
  // and chunked on the next is accepted, chunked followed by gzip is not, and a Content-Length
  // does not help. The check comes before admission, so the refused start has no "start body
  // ahead" line. A repeated Host, Origin or Sec-Fetch-Site is refused even when both values are
  // equal, whereas a repeated Accept is fine. Host may be missing on HTTP/1.0 only.
  const Case cases[] = {
      {"a coding other than chunked",
       {stop + "Transfer-Encoding: gzip\r\n\r\n" + smuggled},
       {unframed}},
      {"chunked, then another coding",
       {stop + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + smuggled},
       {unframed}},
      {"an empty Transfer-Encoding", {stop + "Transfer-Encoding:\r\n\r\n" + smuggled}, {unframed}},
      {"a coding other than chunked, with a length",
       {stop + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello" + smuggled},
       {unframed}},
      {"a start body that cannot be framed is refused before it is admitted",
       {START_JSON + "Transfer-Encoding: gzip\r\n\r\n" + START_BODY},
       {unframed}},
      {"a GET with a coding other than chunked",
       {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: x\r\n\r\n" + smuggled},
       {unframed}},
      {"codings over two lines that end with chunked frame the body",
       {stop + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n" +
        ping},
       {"job", "200", "close"}},
      {"a second Host",
       {ping + "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: 127.0.0.1\r\n\r\n" + smuggled},
       {"200", "linger after 400 Bad request: duplicate Host header"}},
      {"a second Origin",
       {"GET /ping HTTP/1.1\r\nOrigin: null\r\nHost: 127.0.0.1\r\nORIGIN: null\r\n\r\n" + smuggled},
       {"linger after 400 Bad request: duplicate Origin header"}},
      {"a second Sec-Fetch-Site",
       {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: none\r\n"
        "sec-fetch-site: cross-site\r\n\r\n" +
        smuggled},
       {"linger after 400 Bad request: duplicate Sec-Fetch-Site header"}},
      {"a second Host on HTTP/1.0",
       {"GET /ping HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n"},
       {"linger after 400 Bad request: duplicate Host header"}},
      {"no Host on HTTP/1.1",
       {"GET /ping HTTP/1.1\r\n\r\n" + smuggled},
       {"linger after 400 Bad request: missing Host header"}},
      {"no Host on HTTP/1.1, with an absolute-form target",
       {"GET http://127.0.0.1:47890/ping HTTP/1.1\r\n\r\n"},
       {"linger after 400 Bad request: missing Host header"}},
      {"a start without Host",
       {"POST /start HTTP/1.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 30\r\n\r\n" +
        START_BODY},
       {"linger after 400 Bad request: missing Host header"}},
      {"HTTP/1.0 may leave Host out",
       {"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + ping},
       {"200", "200", "close"}},
      {"an empty Host is there, and held to the Host rule",
       {"GET /ping HTTP/1.1\r\nHost:\r\n\r\n"},
       {"403 Requests for another host", "close"}},
      {"an absolute-form target with its Host",
       {"GET http://127.0.0.1:47890/ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n"},
       {"200", "close"}},
      {"one of each, and two of a header the routes do not guard",
       {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: none\r\nAccept: a\r\n"
        "Accept: b\r\n\r\n"},
       {"200", "close"}},
  };
  for (const auto& c : cases) check(c);
}

TEST(Http1Session, BoundsAnUnfinishedChunkLineOrTrailerSection) {
  using tallowen::http::MAX_CHUNK_HEADER_SIZE;
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::string start = START_JSON + chunked;
  const std::string stop = "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\n" + chunked;
  // One byte past the bound and without a line end, so the parser alone would keep asking for
  // more.
  const std::string endless(MAX_CHUNK_HEADER_SIZE + 1, '0');
  // This is 3 + MAX_CHUNK_HEADER_SIZE - 16 bytes, 13 under the bound, so one of them fits after
  // the size 1e with its line end, and two in a row exceed the bound.
  const std::string long_ext = ";e=" + std::string(MAX_CHUNK_HEADER_SIZE - 16, 'v');
  auto trailer_fields = [](std::size_t bytes_at_least) {
    // Whole fields of 14 bytes are added until the wanted size is reached, so the result may be up
    // to 13 bytes longer. The case that must stay under the bound therefore asks for 64 bytes
    // less.
    std::string fields;
    while (fields.size() < bytes_at_least) fields += "X-Trailer: t\r\n";
    return fields;
  };
  const std::string limit_text =
      "linger after 400 Request body read error: chunk line or trailer limit exceeded";
  // The bound holds for finished lines and sections as well, not just for those that never end.
  // The outcome depends on who reads the body: a start is answered with the failed read and
  // lingers, while a stop, whose body is only dropped, is closed without a reply.
  const Case cases[] = {
      {"a start's endless chunk size", {start + endless}, {"start body ahead", limit_text}},
      {"a start's endless chunk extension",
       {start + "1e" + long_ext + long_ext},
       {"start body ahead", limit_text}},
      {"a start's endless chunk line after a chunk",
       {start + "1e\r\n" + START_BODY + "\r\n" + endless},
       {"start body ahead", limit_text}},
      {"a start's endless trailer field",
       {start + "1e\r\n" + START_BODY + "\r\n0\r\nX-Trailer: " + endless},
       {"start body ahead", limit_text}},
      {"a start's endless trailer section",
       {start + "1e\r\n" + START_BODY + "\r\n0\r\n" + trailer_fields(MAX_CHUNK_HEADER_SIZE + 1)},
       {"start body ahead", limit_text}},
      {"a start's chunk extension past the bound, ended",
       {start + "1e" + long_ext + long_ext + "\r\n" + START_BODY + "\r\n0\r\n\r\n"},
       {"start body ahead", limit_text}},
      {"a stop's trailer section past the bound, ended",
       {stop + "0\r\n" + trailer_fields(MAX_CHUNK_HEADER_SIZE + 1) + "\r\n" +
        "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
       {"close"}},
      {"a stop's endless chunk size", {stop + endless}, {"close"}},
      {"a stop's endless chunk extension", {stop + "1" + long_ext + long_ext}, {"close"}},
      {"a stop's endless trailer section",
       {stop + "0\r\n" + trailer_fields(MAX_CHUNK_HEADER_SIZE + 1)},
       {"close"}},
      {"a chunk extension under the bound",
       {start + "1e" + long_ext + "\r\n" + START_BODY + "\r\n0\r\n\r\n"},
       {"start body ahead", "job", "close"}},
      {"a trailer section under the bound",
       {stop + "0\r\n" + trailer_fields(MAX_CHUNK_HEADER_SIZE - 64) + "\r\n"},
       {"job", "close"}},
  };
  for (const auto& c : cases) check(c);
  // Until the bound, an unfinished line only asks for more.
  expect_story(drive({stop + endless.substr(1)}, false), {"waits"});
}

// The connection tells the session when an admitted start body has not arrived in time: the
// request is answered as a failed read, and the connection closes after it, whatever comes later.
TEST(Http1Session, AnswersAStartBodyThatComesTooLateAsAFailedRead) {
  const struct {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> story;
  } cases[] = {
      {"a start body half sent",
       {with_length(START_JSON, START_BODY).substr(0, START_JSON.size() + 30)},
       {"start body ahead", "too slow",
        "linger after 400 Request body read error: body not received in time"}},
      {"a chunked start body with no chunk yet",
       {START_JSON + "Transfer-Encoding: chunked\r\n\r\n"},
       {"start body ahead", "too slow",
        "linger after 400 Request body read error: body not received in time"}},
      {"a body no route reads just ends the connection",
       {"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nhi"},
       {"too slow", "close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls drive directly because check always ends the input. Here the input stays open, so the
    // lateness is what ends the wait once the reads are used up.
    expect_story(drive(c.reads, false, true), c.story);
  }
}

}  // namespace

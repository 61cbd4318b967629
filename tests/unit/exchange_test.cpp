// The exchange work both engines share: which header occurrence the routes see, the bounded start
// body, and what a start body's lease keeps once the request side has answered.
#include "http/exchange.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowen::http {
namespace {

// Each case goes through both storage forms, one that owns its strings and one that views them,
// and both must give the same head. An :authority wins whether it comes before or after host, and
// of two alike the first stays: host h, :authority x, :authority y ends as x. An empty host is
// still present, so the later h does not replace it.
TEST(RouteFields, KeepTheFirstOccurrenceAndPreferAuthorityToHost) {
  struct Case {
    std::vector<std::pair<std::string_view, std::string_view>> fields;  // HTTP/2 names, in order
    std::optional<std::string_view> content_type, host, origin, sec_fetch_site;
  };
  const Case cases[] = {
      {{}, {}, {}, {}, {}},
      {{{"content-type", "a"}, {"content-type", "b"}, {"origin", "o"}, {"origin", "p"}},
       "a",
       {},
       "o",
       {}},
      {{{"host", "h"}, {":authority", "x"}, {":authority", "y"}}, {}, "x", {}, {}},
      {{{":authority", "x"}, {"host", "h"}}, {}, "x", {}, {}},
      {{{"host", ""}, {"host", "h"}}, {}, "", {}, {}},
      {{{"host", "h"}, {"host", "i"}, {"sec-fetch-site", "none"}, {"sec-fetch-site", "cross-site"}},
       {},
       "h",
       {},
       "none"},
      {{{"Content-Type", "upper case is no HTTP/2 name"}, {"accept", "*/*"}}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    RouteFields<std::string> owned;
    RouteFields<std::string_view> viewed;
    for (auto [name, value] : c.fields) {
      // Names the routes do not read yield no field. The match is by exact case, so Content-Type
      // is skipped just as accept is.
      if (auto field = route_field(name)) {
        owned.keep_first(*field, std::string(value));  // the source is gone once kept
        viewed.keep_first(*field, value);
      }
    }
    for (const RequestHead& head : {owned.head(), viewed.head()}) {
      EXPECT_EQ(head.content_type, c.content_type);
      EXPECT_EQ(head.host, c.host);
      EXPECT_EQ(head.origin, c.origin);
      EXPECT_EQ(head.sec_fetch_site, c.sec_fetch_site);
    }
  }
}

TEST(GatheredBody, StopsPastTheLimitWithTheEnginesText) {
  GatheredBody body;
  // One byte short of the limit first, so that the next byte lands exactly on it and the one after
  // is the first to be refused.
  EXPECT_TRUE(body.append(std::string(MAX_BODY_SIZE - 1, 'a')));
  EXPECT_TRUE(body.append("b"));
  EXPECT_EQ(body.size(), MAX_BODY_SIZE) << "the limit itself may be reached";
  EXPECT_FALSE(body.append("c"));
  EXPECT_EQ(body.size(), 0u) << "nothing is kept of a body past the limit";
}

// A request side that answers with what the test sets, and records what it was given.
class FakeRequests final : public RequestHandler {
 public:
  BodyUse body_use(const RequestHead&) override { return BodyUse::Gather; }
  Routed answer(const RequestHead& head, const RequestBody& body) override {
    target = head.target;
    given = body;
    // The move empties next, so one object can answer a single request.
    return std::move(next);
  }
  Routed next;
  std::string target;
  RequestBody given;
};

TEST(HandOver, GivesTheBodyOnceAndLeavesTheLeaseWhatAQueuedStartHolds) {
  struct Case {
    std::string name;
    Routed answer;
    std::size_t kept;
  };
  const std::string bytes(100, 'x');
  // A braced list would copy the answers, while push_back moves each temporary in. The vector is
  // not const because the loop moves each answer out again.
  std::vector<Case> cases;
  cases.push_back({"a reply", Reply{}, 0});
  cases.push_back(
      {"a stop job", HubJob{HubJob::Kind::Stop, [](const ClientGone&) { return Reply{}; }}, 0});
  cases.push_back({"a start job",
                   HubJob{HubJob::Kind::Start, [](const ClientGone&) { return Reply{}; }},
                   bytes.size() + StartBudget::JOB_OVERHEAD});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartBudget budget;
    std::optional<StartBudget::Lease> lease = budget.try_acquire(start_allowance(100));
    ASSERT_TRUE(lease);
    FakeRequests requests;
    requests.next = std::move(c.answer);
    GatheredBody body;
    ASSERT_TRUE(body.append(bytes));
    // The failure is set after all 100 bytes are in: the bytes and the error must reach the
    // request side together.
    body.fail("cut short");
    RequestHead head;
    head.target = "/start";
    hand_over(requests, head, {}, "HTTP/1.1", body, *lease);
    EXPECT_EQ(requests.target, "/start");
    EXPECT_EQ(requests.given.bytes, bytes);
    EXPECT_EQ(requests.given.read_error, "cut short");
    EXPECT_EQ(body.size(), 0u) << "the engine's copy is freed once answered";
    // A start job takes the body with it, so its lease shrinks to 100 bytes plus the job overhead;
    // the other answers leave 0. This is the budget's one lease, so both figures must agree.
    EXPECT_EQ(lease->bytes(), c.kept);
    EXPECT_EQ(budget.in_use(), c.kept);
  }
}

TEST(ReplyCarriesBody, OnlyHeadLeavesItOut) {
  EXPECT_FALSE(reply_carries_body("HEAD"));
  // The comparison is exact: neither another case nor a longer name counts as HEAD.
  for (std::string_view method : {"GET", "POST", "head", "HEADER"}) {
    EXPECT_TRUE(reply_carries_body(method)) << method;
  }
}

}  // namespace
}  // namespace tallowen::http

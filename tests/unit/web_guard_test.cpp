/*
 * Runs hand-built request heads through web_refusal, whose empty result lets a request pass, and
 * then through Routes to see where that check takes effect. The tables cover Host, Origin and
 * Sec-Fetch-Site, then targets that carry their own authority. The last test shows that a refused
 * head gets a finished reply, while the same head without its Origin becomes a hub job.
 */
#include "core/web_guard.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/hub.hpp"
#include "core/routes.hpp"

namespace tallowen {
namespace {

struct Case {
  // An absent header and an empty one differ: no Host at all passes, but an empty Host is refused.
  std::optional<std::string_view> host, origin, sec_fetch_site;
  bool refused;
};

TEST(WebGuard, RefusesWebPagesAndForeignHosts) {
  const std::vector<Case> cases = {
      {{}, {}, {}, false},
      {"127.0.0.1", {}, {}, false},
      {"127.0.0.1:47890", {}, {}, false},
      {"localhost", {}, {}, false},
      {"LocalHost:47890", {}, {}, false},
      {"[::1]", {}, {}, false},
      {"[::1]:47890", {}, {}, false},
      {"127.0.0.1", {}, "none", false},
      {"127.0.0.1:8080", {}, {}, true},
      {"evil.example", {}, {}, true},
      {"evil.example:47890", {}, {}, true},
      {"127.0.0.1.evil.example", {}, {}, true},
      {"", {}, {}, true},
      {"127.0.0.2", {}, {}, true},
      {"127.0.0.1", "http://127.0.0.1:47890", {}, true},
      {"127.0.0.1", "null", {}, true},
      {"127.0.0.1", {}, "same-origin", true},
      {"127.0.0.1", {}, "cross-site", true},
      {{}, {}, "same-site", true},
  };
  for (const Case& c : cases) {
    RequestHead head{"POST", "/start", {}, c.host, c.origin, c.sec_fetch_site, {}, {}};
    EXPECT_EQ(web_refusal(head).has_value(), c.refused)
        << c.host.value_or("-") << " " << c.origin.value_or("-") << " "
        << c.sec_fetch_site.value_or("-");
  }
}

// An absolute-form target names a host as Host does, and is held to the same rule.
TEST(WebGuard, AbsoluteFormAuthorityIsHeldToTheHostRule) {
  struct TargetCase {
    std::string_view target;
    std::optional<std::string_view> host;
    bool refused;
  };
  // Target and Host must both pass: a good one does not make up for a bad other.
  const std::vector<TargetCase> cases = {
      {"http://127.0.0.1:47890/ping", "127.0.0.1:47890", false},
      {"http://localhost/ping", {}, false},
      {"HTTP://[::1]:47890", {}, false},
      {"http://evil.example/ping", "127.0.0.1", true},
      {"http://127.0.0.1:47890/ping", "evil.example", true},
      {"http://user@127.0.0.1/ping", {}, true},
      {"http:///ping", {}, true},
      {"/http://evil.example/ping", {}, false},  // origin form: a path, no authority
  };
  for (const TargetCase& c : cases) {
    RequestHead head{"GET", c.target, {}, c.host, {}, {}, {}, {}};
    EXPECT_EQ(web_refusal(head).has_value(), c.refused) << c.target;
  }
}

TEST(WebGuard, RefusalComesBeforeTheRouteTreeAndReadsNoBody) {
  Hub hub(std::string(64, 'a'));
  RequestHead head{"POST", "/stop", {}, "127.0.0.1", "https://example.com", {}, {}, {}};
  EXPECT_EQ(body_use(head), BodyUse::Unread);
  Routes routes(hub);
  Routed routed = routes.answer(head, {});
  ASSERT_TRUE(std::holds_alternative<Reply>(routed)) << "no hub job runs";
  const Reply& reply = std::get<Reply>(routed);
  EXPECT_EQ(reply.status, 403u);
  EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body.find('\n'), std::string::npos);

  // With Origin gone the same head reaches the hub, so the 403 came from that header alone.
  head.origin.reset();
  EXPECT_TRUE(std::holds_alternative<HubJob>(routes.answer(head, {})));
}

}  // namespace
}  // namespace tallowen

// Caller rules, caller lookups and the request side that records and checks every start and stop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/audit.hpp"
#include "core/caller_lookups.hpp"
#include "core/caller_rules.hpp"
#include "core/hub.hpp"
#include "core/routes.hpp"

namespace tallowen {
namespace {

// Two different well-formed digests in lower case, the form in which parsed rules keep them.
const std::string IMAGE(64, 'c');
const std::string OTHER_IMAGE(64, 'd');

// Builds a fully identified caller. The image defaults to IMAGE, so a rule naming that digest
// matches unless a test passes OTHER_IMAGE.
Caller resolved(std::string user, std::vector<std::string> groups, std::string image = IMAGE) {
  Caller caller;
  caller.status = LookupStatus::Resolved;
  caller.process = CallerProcess{
      77, "/usr/bin/client", std::move(user), std::move(groups), std::move(image), ""};
  return caller;
}

TEST(CallerRules, ParseAsBuiltOrNameTheFirstFault) {
  struct Case {
    std::string text;
    std::vector<CallerRule> rules;
    std::string error;
  };
  const std::string upper(64, 'C');
  // Semicolons separate rules and commas separate fields, with spaces around them ignored and
  // digests folded to lower case. Empty text means no rules, but "user=1000;" fails because the
  // semicolon opens a second, empty rule. Rules are numbered from 1 in errors. The word
  // administrators is valid as a group and not as a user, and other account names such as root are
  // refused: users are given by number or SID.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"sha256=" + upper, {{IMAGE, "", ""}}, ""},
      {"user=1000, group=administrators ; sha256=" + IMAGE + ",user=S-1-5-18",
       {{"", "1000", "administrators"}, {IMAGE, "S-1-5-18", ""}},
       ""},
      {"group=S-1-5-32-544", {{"", "", "S-1-5-32-544"}}, ""},
      {"user=1000;", {}, "rule 2 is empty"},
      {"user", {}, "rule 1: 'user' is not name=value"},
      {"uid=0", {}, "rule 1: unknown field 'uid' (sha256, user or group)"},
      {"user=0,user=1", {}, "rule 1: user given twice"},
      {"sha256=abc", {}, "rule 1: 'abc' is not a valid sha256"},
      {"user=root", {}, "rule 1: 'root' is not a valid user"},
      {"group=S-1-", {}, "rule 1: 'S-1-' is not a valid group"},
      {"user=administrators", {}, "rule 1: 'administrators' is not a valid user"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_caller_rules(c.text);
    // An empty error marks a row that must parse. The parser returns either the rules or one
    // message, so the variant's alternative is checked before its value is read.
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::vector<CallerRule>>(parsed)) << c.text;
      EXPECT_EQ(std::get<std::vector<CallerRule>>(parsed), c.rules) << c.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
      EXPECT_EQ(std::get<std::string>(parsed), c.error) << c.text;
    }
  }
}

TEST(CallerPolicy, ACallerMatchesEveryFieldOfOneRuleOrIsRefusedSayingWhy) {
  // Fields within a rule must all match, while one matching rule is enough. An empty field asks
  // for nothing.
  const CallerPolicy policy({{IMAGE, "1000", ""}, {"", "", "administrators"}});
  const std::string prefix = "The caller is not allowed to start: ";
  struct Case {
    std::string name;
    Caller caller;
    std::optional<std::string> refusal;
  };
  Caller exited;
  exited.status = LookupStatus::CallerExited;
  Caller denied;
  denied.status = LookupStatus::Denied;
  denied.socket_user = "1000";  // known, but never enough
  // The caller with user 1000 and the other image meets half of rule 1 and is still refused. The
  // administrators group covers both group 0 and S-1-5-32-544. The filtered token has the same
  // user as the accepted administrator but lacks that group, so it is refused: membership decides,
  // not the account. A refusal gives one reason for each rule, but a caller that was not resolved
  // is turned away before its fields are compared.
  const std::vector<Case> cases = {
      {"image and user", resolved("1000", {"1000"}), std::nullopt},
      {"root", resolved("0", {"0"}, OTHER_IMAGE), std::nullopt},
      {"windows administrators", resolved("S-1-5-21-1-500", {"S-1-5-32-544"}, OTHER_IMAGE),
       std::nullopt},
      {"other image", resolved("1000", {"1000"}, OTHER_IMAGE),
       prefix + "rule 1: its image SHA-256 does not match; rule 2: its group does not match"},
      {"other user", resolved("1001", {"1001"}),
       prefix + "rule 1: its user does not match; rule 2: its group does not match"},
      {"filtered admin token", resolved("S-1-5-21-1-500", {"S-1-5-32-545"}),
       prefix + "rule 1: its user does not match; rule 2: its group does not match"},
      {"exited", exited, prefix + "it could not be identified (caller exited)"},
      {"denied", denied, prefix + "it could not be identified (denied)"},
  };
  for (const Case& c : cases) EXPECT_EQ(policy.refusal(c.caller, "start"), c.refusal) << c.name;

  // Without rules even a caller that could not be identified is let through.
  EXPECT_EQ(CallerPolicy().refusal(exited, "stop"), std::nullopt) << "no rules: anyone";
  // One rule with a digest is enough to require hashing the caller's image; without such a rule
  // that work can be skipped.
  EXPECT_TRUE(policy.needs_image_digest());
  EXPECT_FALSE(CallerPolicy({{"", "0", ""}}).needs_image_digest());
  EXPECT_EQ(policy.describe(), "sha256=" + IMAGE + ",user=1000; group=administrators");
  EXPECT_EQ(CallerPolicy().describe(), "anyone");
}

TEST(CallerLookups, ALookupEndsUnavailableAtItsBoundAndNeverQueues) {
  // These three are declared before the lookups object, whose function captures them by reference,
  // so they are destroyed after it.
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  CallerLookups lookups(
      [&](const CallerQuery&) {
        std::unique_lock lock(mutex);
        // The predicate covers a release that happens before this wait begins, and wakeups without
        // a release.
        released_cv.wait(lock, [&] { return released; });
        return resolved("0", {});
      },
      std::chrono::milliseconds(50), 1);
  // Must begin before the second lookup, as it occupies the single thread allowed by the last
  // constructor argument.
  auto first = lookups.begin({}, false);
  // The one lookup thread is taken: the next lookup is answered at once, not queued behind it.
  Caller busy = lookups.begin({}, false).take();
  EXPECT_EQ(busy.status, LookupStatus::Unavailable);
  EXPECT_EQ(busy.reason, LOOKUP_BUSY_TEXT);
  // Nothing has been released yet, so this can return only by reaching the 50 ms bound.
  Caller late = first.take();
  EXPECT_EQ(late.status, LookupStatus::Unavailable) << "past its bound, whatever it is stuck in";
  EXPECT_EQ(late.reason, LOOKUP_TIME_TEXT);
  {
    std::lock_guard lock(mutex);
    // Without this the lookup function would wait forever. The flag changes under the mutex so
    // that the waiting thread cannot miss it between its check and its sleep.
    released = true;
  }
  released_cv.notify_all();
}

// Keeps events and rendered texts at matching indexes. The text is made during the call because a
// record only points at its caller and parameters, which need not outlive it.
struct RecordingSink final : AuditSink {
  void record(const AuditRecord& record) noexcept override {
    std::lock_guard lock(mutex);
    events.push_back(record.event);
    texts.push_back(audit_text(record));
  }
  std::mutex mutex;
  std::vector<AuditEvent> events;
  std::vector<std::string> texts;
};

// The request side over a hub that allows nothing a test can make (a refused start runs no
// child), with a lookup that answers `caller` and counts its calls.
struct RequestSide {
  explicit RequestSide(Caller caller, CallerPolicy start = {}, CallerPolicy stop = {})
      : caller(std::move(caller)),
        lookups([this](const CallerQuery& query) {
          // Each query is kept so that tests can count lookups and see what was asked. The answer
          // is read through this->caller because the plain name is the constructor's parameter,
          // already moved from. Reading the member on each call also lets a test swap the caller
          // midway.
          std::lock_guard lock(mutex);
          queries.push_back(query);
          return this->caller;
        }),
        routes(hub, &sink, CallerChecks{&lookups, std::move(start), std::move(stop)}) {}

  Reply ask(std::string method, std::string target, std::string body = {}) {
    RequestHead head;
    head.method = method;
    head.target = target;
    head.content_type = "application/json";
    head.ends = ENDS;
    head.protocol = "HTTP/1.1";
    Routed routed = routes.answer(head, RequestBody{std::move(body), {}});
    // Routes either answers directly or hands back a job for the hub. The job is run here on the
    // test's own thread, so its audit record exists once ask returns.
    if (auto* job = std::get_if<HubJob>(&routed)) return (*job)();
    return std::get<Reply>(std::move(routed));
  }

  static constexpr ConnectionEnds ENDS{{{127, 0, 0, 1}, 40000}, {{127, 0, 0, 1}, 47890}};
  Caller caller;
  std::mutex mutex;
  std::vector<CallerQuery> queries;
  Hub hub{std::string(64, 'a')};
  RecordingSink sink;
  // Members are built in declaration order and destroyed in reverse, so the hub, sink and query
  // list that lookups and routes use must stay above them.
  CallerLookups lookups;
  Routes routes;
};

TEST(RequestSide, EveryStartAndStopIsRecordedWithItsCaller) {
  RequestSide side(resolved("1000", {"1000"}));
  Reply start = side.ask("POST", "/start", R"({"path": "/no/such/file", "arg": "x"})");
  // A refused start is still status 200; only the body tells it from a launch. The digest passed
  // to refusal_message is empty because there is no file to hash, which the record shows as
  // "digest none".
  EXPECT_EQ(start.status, 200u);
  EXPECT_EQ(start.body, refusal_message("", side.hub.allowed_digest()));
  EXPECT_EQ(side.ask("POST", "/stop").status, 200u);
  EXPECT_EQ(side.ask("GET", "/ping").status, 200u);
  EXPECT_EQ(side.ask("GET", "/logs").status, 200u);

  ASSERT_EQ(side.queries.size(), 2u) << "ping and logs look nobody up";
  EXPECT_EQ(side.queries[0].ends, RequestSide::ENDS);
  EXPECT_FALSE(side.queries[0].hash_image) << "no rule needs the image's digest";
  EXPECT_EQ(side.sink.events,
            (std::vector<AuditEvent>{AuditEvent::StartRefused, AuditEvent::Stopped}));
  EXPECT_NE(side.sink.texts[0].find("caller pid 77 image \"/usr/bin/client\" user \"1000\""),
            std::string::npos)
      << side.sink.texts[0];
  EXPECT_NE(side.sink.texts[0].find("path \"/no/such/file\"; digest none; allowed " +
                                    side.hub.allowed_digest() + "; arg \"x\" (1 bytes)"),
            std::string::npos)
      << side.sink.texts[0];
}

TEST(RequestSide, ARefusedCallerGets403AndTheHubIsNotAsked) {
  Caller exited;
  exited.status = LookupStatus::CallerExited;
  // The two policies differ on purpose: only the start rule names a digest, so the queries below
  // show that each request is looked up by its own policy.
  RequestSide side(exited, CallerPolicy({{IMAGE, "", ""}}), CallerPolicy({{"", "0", ""}}));
  side.hub.push_log("kept");
  // The array form of the body gives path and argument by position, as an alternative to the
  // object used above.
  const Reply start = side.ask("POST", "/start", R"(["/no/such/file", ""])");
  EXPECT_EQ(start.status, 403u);
  EXPECT_EQ(start.body,
            "The caller is not allowed to start: it could not be identified (caller exited)");
  const Reply stop = side.ask("POST", "/stop");
  EXPECT_EQ(stop.status, 403u);
  EXPECT_EQ(stop.body,
            "The caller is not allowed to stop: it could not be identified (caller exited)");
  ASSERT_EQ(side.queries.size(), 2u);
  EXPECT_TRUE(side.queries[0].hash_image) << "a rule names an image digest";
  EXPECT_FALSE(side.queries[1].hash_image);
  EXPECT_EQ(side.sink.events, (std::vector<AuditEvent>{AuditEvent::StartCallerRefused,
                                                       AuditEvent::StopCallerRefused}));
  EXPECT_NE(side.sink.texts[0].find("detail \"The caller is not allowed to start: "),
            std::string::npos);
  // The log holds just the line pushed earlier, so neither refused request altered it.
  EXPECT_EQ(side.hub.read_logs(), "kept\n");

  // A caller that matches goes on to the hub: here the file's refusal.
  side.caller = resolved("0", {"0"});
  // This caller satisfies both policies: its default image matches the start rule and user 0
  // matches the stop rule.
  EXPECT_EQ(side.ask("POST", "/start", R"(["/no/such/file", ""])").body,
            refusal_message("", side.hub.allowed_digest()));
  EXPECT_EQ(side.ask("POST", "/stop").status, 200u);
}

}  // namespace
}  // namespace tallowen

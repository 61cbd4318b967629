/*
 * Pins the tool's pure functions without contacting a server: how text and request bodies are
 * written as JSON, and how a reply becomes an exit code. Expected JSON is compared byte for byte,
 * so the spaces after colons and commas are part of the contract. The tests share no state and may
 * run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tools/tallowenctl/client.hpp"

namespace tallowen::ctl {
namespace {

TEST(TallowenctlJson, EscapesWhatJsonRequiresAndKeepsEverythingElse) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  using namespace std::string_view_literals;
  // The sv suffix on the NUL row keeps the full length; a plain literal would convert to the three
  // characters before the NUL. Byte 0x7f passes through raw because JSON requires escapes only
  // below 0x20.
  const Case cases[] = {
      {"", R"("")"},
      {R"(C:\Program Files\x.exe)", R"("C:\\Program Files\\x.exe")"},
      {R"(\\server\share\a "b" c\)", R"("\\\\server\\share\\a \"b\" c\\")"},
      {"tab\tnl\ncr\rbs\bff\f", R"("tab\tnl\ncr\rbs\bff\f")"},
      {"\x01\x1f\x7f"sv, R"("\u0001\u001f)"
                         "\x7f\""},
      {"nul\0end"sv, R"("nul\u0000end")"},
      {"caf\xc3\xa9 \xe2\x82\xac /", "\"caf\xc3\xa9 \xe2\x82\xac /\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_string(c.text), c.json) << c.text;
  }
}

TEST(TallowenctlJson, StartBodyNamesPathAndArg) {
  EXPECT_EQ(start_body(R"(C:\a b\c.exe)", R"(x "y")"),
            R"({"path": "C:\\a b\\c.exe", "arg": "x \"y\""})");
  // An empty argument is still written as a field, not left out.
  EXPECT_EQ(start_body("/bin/x", ""), R"({"path": "/bin/x", "arg": ""})");
}

TEST(TallowenctlOutcome, ExitCodeFollowsStatusAndStartBody) {
  const std::string refusal = std::string(REFUSAL_PREFIX) +
                              ". The helper program only allows execution of applications with "
                              "the SHA256 hash: 00.";
  struct Case {
    unsigned status;
    std::string body;
    bool is_start;
    ExitCode want;
  };
  // A status of 400 or above is rejected whatever the body says. With 200 the body counts only for
  // a start: empty is success, the refusal prefix is a refusal, and other text is a launch
  // failure. With is_start false the same refusal text is plain data and gives EXIT_OK.
  const Case cases[] = {
      {200, "", true, EXIT_OK},
      {200, refusal, true, EXIT_START_REFUSED},
      {200, "The system cannot find the file specified. (os error 2)", true, EXIT_LAUNCH_FAILED},
      // The prefix must open the body; the same words later are a launch failure's text.
      {200, "launch failed: " + refusal, true, EXIT_LAUNCH_FAILED},
      {400, "Request body deserialize error: trailing comma", true, EXIT_REJECTED},
      {415, "The request's content-type is not supported", true, EXIT_REJECTED},
      {200, "0123abcd", false, EXIT_OK},
      {200, refusal, false, EXIT_OK},
      {405, "HTTP method not allowed", false, EXIT_REJECTED},
      {403, "", false, EXIT_REJECTED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(Reply{c.status, "", c.body}, c.is_start), c.want)
        << c.status << " " << c.body << " start=" << c.is_start;
  }
}

}  // namespace
}  // namespace tallowen::ctl

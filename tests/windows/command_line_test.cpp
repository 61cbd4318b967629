// The child's command line: the quoting table, a check with the system's own parser, and the
// UTF-8/UTF-16 conversions that feed it.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/command_line.hpp"
#include "platform/windows/system_windows.hpp"

namespace tallowen::platform::win {
namespace {

struct QuoteCase {
  std::wstring arg;
  std::wstring quoted;
};

const std::vector<QuoteCase>& quote_cases() {
  static const std::vector<QuoteCase> cases = {
      {L"", LR"("")"},
      {L"plain", L"plain"},
      {L"two words", LR"("two words")"},
      {L" ", LR"(" ")"},
      {L"tab\there", L"\"tab\there\""},
      {LR"(a"b)", LR"(a\"b)"},
      {LR"(")", LR"(\")"},
      {LR"(say "hi")", LR"("say \"hi\"")"},
      {LR"(a\b)", LR"(a\b)"},
      {LR"(a\\b)", LR"(a\\b)"},
      {LR"(\\server\share)", LR"(\\server\share)"},
      {LR"(trail\)", LR"(trail\)"},
      {LR"(trail\\)", LR"(trail\\)"},
      {LR"(C:\some dir\)", LR"("C:\some dir\\")"},
      {LR"(C:\some dir\\)", LR"("C:\some dir\\\\")"},
      {LR"(a\"b)", LR"(a\\\"b)"},
      {LR"(a\\"b)", LR"(a\\\\\"b)"},
      {LR"(x y\"z)", LR"("x y\\\"z")"},
      {LR"(\)", LR"(\)"},
      {L"line\nbreak", L"line\nbreak"},
      {L"&|<>^%!", L"&|<>^%!"},
      {L"\u00e9\u6587\U0001F600", L"\u00e9\u6587\U0001F600"},
      {L"\u00e9 \u6587", L"\"\u00e9 \u6587\""},
  };
  return cases;
}

TEST(CommandLine, QuotesOneArgumentByTheWindowsConvention) {
  for (const QuoteCase& c : quote_cases()) {
    EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << "argument: " << to_utf8(c.arg);
  }
}

TEST(CommandLine, PutsThePathInQuotesBeforeTheArgument) {
  EXPECT_EQ(child_command_line(LR"(C:\Program Files\app.exe)", L"one two"),
            LR"("C:\Program Files\app.exe" "one two")");
  // An empty argument still appears as a pair of quotes; without them the child would see no
  // argument at all.
  EXPECT_EQ(child_command_line(LR"(C:\app.exe)", L""), LR"("C:\app.exe" "")");
}

// The system's parser splits the line back into the program and exactly the one argument.
TEST(CommandLine, SystemParserRecoversExactlyOneArgument) {
  for (const QuoteCase& c : quote_cases()) {
    // The spaces in the program path make the parser depend on the quotes around it.
    std::wstring line = child_command_line(LR"(C:\dir with space\demo.exe)", c.arg);
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argc, 2) << to_utf8(line);
    // A wrong count is only recorded above, so this keeps argv[1] from being read when it may not
    // exist.
    if (argc == 2) {
      EXPECT_EQ(std::wstring(argv[0]), LR"(C:\dir with space\demo.exe)");
      EXPECT_EQ(std::wstring(argv[1]), c.arg) << to_utf8(line);
    }
    ::LocalFree(argv);
  }
}

TEST(TextConversion, ConvertsUtf8BothWays) {
  // One character of each UTF-8 length, one to four bytes; the last becomes a surrogate pair in
  // UTF-16.
  const std::string text = "plain \xC3\xA9 \xE6\x96\x87 \xF0\x9F\x98\x80";
  std::optional<std::wstring> converted = to_wide(text);
  ASSERT_TRUE(converted);
  EXPECT_EQ(*converted, L"plain \u00e9 \u6587 \U0001F600");
  EXPECT_EQ(to_utf8(*converted), text);
  // Empty text converts to an empty string, which is distinct from the empty optional that marks a
  // refusal.
  EXPECT_EQ(to_wide(""), std::wstring());
  EXPECT_EQ(to_utf8(L""), "");
}

// A NUL is valid UTF-8 but is refused as well, since a NUL-terminated wide string would end there
// and lose the rest.
TEST(TextConversion, RefusesInvalidUtf8AndNulCharacters) {
  const std::vector<std::string> refused = {
      std::string("a\0b", 3),  // NUL inside
      std::string(1, '\0'),    // NUL alone
      "\xff",                  // never valid
      "\xC3",                  // truncated sequence
      "\xC0\xAF",              // overlong '/'
      "\xED\xA0\x80",          // encoded surrogate
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(to_wide(text)) << "bytes of length " << text.size();
  }
}

}  // namespace
}  // namespace tallowen::platform::win

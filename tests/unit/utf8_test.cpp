#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tallowen {
namespace {

TEST(Utf8, AcceptsEachLengthAtItsLimits) {
  const std::vector<std::string> accepted = {
      // The first and the last code point of each length, around the surrogates, and a mix.
      "",
      "\x7f",
      "\xc2\x80",
      "\xdf\xbf",
      "\xe0\xa0\x80",
      "\xed\x9f\xbf",
      "\xee\x80\x80",
      "\xef\xbf\xbf",
      "\xf0\x90\x80\x80",
      "\xf4\x8f\xbf\xbf",
      "a\xc3\xa9z\xe2\x82\xac"};
  for (const std::string& text : accepted) {
    EXPECT_TRUE(is_valid_utf8(text)) << testing::PrintToString(text);
  }
  EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));
}

// ASCII is taken eight bytes at a time; a sequence may start anywhere in or after such a run.
TEST(Utf8, SequencesAfterAndAcrossRunsOfAscii) {
  const std::string ascii = "0123456789abcdef";
  for (std::size_t run = 0; run <= ascii.size(); ++run) {
    const std::string head = ascii.substr(0, run);
    EXPECT_TRUE(is_valid_utf8(head + "\xc3\xa9" + ascii)) << run;
    EXPECT_TRUE(is_valid_utf8(head + "\xf0\x9f\x98\x80")) << run;
    EXPECT_FALSE(is_valid_utf8(head + "\xff" + ascii)) << run;
    EXPECT_FALSE(is_valid_utf8(head + "\xe2\x82")) << run;
    EXPECT_FALSE(is_valid_utf8(head + "\xc3" + ascii)) << run;
    EXPECT_FALSE(is_valid_utf8(ascii + head + "\x80")) << run;
  }
}

TEST(Utf8, RefusesOverlongSurrogatesTooLargeAndCutShort) {
  const std::vector<std::string> refused = {
      // A continuation byte first, or a lead byte that never starts a sequence.
      "\x80", "\xbf", "\xf5\x80\x80\x80", "\xff",
      // Overlong forms.
      "\xc0\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xf0\x8f\xbf\xbf",
      // Encoded surrogates, and code points above U+10FFFF.
      "\xed\xa0\x80", "\xed\xbf\xbf", "\xf4\x90\x80\x80",
      // Sequences cut short by the end of the text or by a byte that is no continuation.
      "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xc3(", "\xe2\x82(", "\xf0\x9f\x98(", "ok\xe2\x28\xa1"};
  for (const std::string& text : refused) {
    EXPECT_FALSE(is_valid_utf8(text)) << testing::PrintToString(text);
  }
}

TEST(Utf8, AppendsTheShortestFormThatReadsBack) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0x0, std::string("\0", 1)},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [code_point, bytes] : cases) {
    std::string out = "x";
    append_utf8(out, code_point);
    EXPECT_EQ(out, "x" + bytes) << code_point;
    EXPECT_TRUE(is_valid_utf8(out)) << code_point;
  }
}

}  // namespace
}  // namespace tallowen

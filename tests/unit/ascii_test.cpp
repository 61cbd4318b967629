#include "core/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallowen {
namespace {

TEST(AsciiCase, FoldsOnlyAToZ) {
  EXPECT_EQ(ascii_lower('A'), 'a');
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_EQ(ascii_lower('a'), 'a');
  // The neighbours of A-Z are 32 away from other punctuation; folding them would make "@" equal
  // "`" and "[" equal "{".
  EXPECT_EQ(ascii_lower('@'), '@');
  EXPECT_EQ(ascii_lower('['), '[');
  EXPECT_EQ(ascii_lower('\xc3'), '\xc3');
}

TEST(AsciiCase, ComparesWholeTextsIgnoringCase) {
  EXPECT_TRUE(ascii_iequals("LocalHost", "localhost"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("localhost", "localhos"));
  EXPECT_FALSE(ascii_iequals("localhost.", "localhost"));
  EXPECT_FALSE(ascii_iequals("@", "`"));
  EXPECT_FALSE(ascii_iequals("[::1]", "{::1}"));
  // Bytes outside ASCII match only themselves: no Latin-1 or UTF-8 folding.
  EXPECT_FALSE(ascii_iequals("\xc3\xa9", "\xc3\x89"));
  EXPECT_TRUE(ascii_iequals("\xc3\xa9", "\xc3\xa9"));
  EXPECT_FALSE(ascii_iequals(std::string("a\0", 2), std::string("a ", 2)));
}

}  // namespace
}  // namespace tallowen

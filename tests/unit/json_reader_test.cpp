// The reader on its own: what the start-body tests cannot see through the decoder is where each
// step leaves the cursor, and the values it hands to the wording.
#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace tallowen::json {
namespace {

// The text after the cursor: skip_ws moves over white space only.
std::string rest(Reader& in) {
  std::string out;
  while (!in.at_end()) {
    out += in.peek();
    in.advance();
  }
  return out;
}

TEST(JsonReader, SkipValueStopsRightAfterTheValue) {
  for (const auto& [text, after] : std::initializer_list<std::pair<std::string_view, std::string>>{
           {"1 2", " 2"},
           {"-0.5e+3,", ","},
           {"null]", "]"},
           {"\"a\\\"b\" :", " :"},
           {"[1,[2,{}],{\"k\":[]}] x", " x"},
           {"{\"k\":{\"j\":\"\\uDC00\"}}}", "}"},
       }) {
    Reader in(text);
    ASSERT_TRUE(in.skip_value()) << text << ": " << in.failure_message();
    EXPECT_EQ(rest(in), after) << text;
  }
}

TEST(JsonReader, ReadsNumbersAsIntegersWhileTheyFit) {
  const auto number = [](std::string_view text) {
    Reader in(text);
    Number n;
    EXPECT_TRUE(in.read_number(n)) << text << ": " << in.failure_message();
    EXPECT_TRUE(in.at_end()) << text;
    return n;
  };
  EXPECT_EQ(number("0"), Number(std::uint64_t{0}));
  EXPECT_EQ(number("18446744073709551615"), Number(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(number("-1"), Number(std::int64_t{-1}));
  EXPECT_EQ(number("-9223372036854775808"), Number(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(number("18446744073709551616"), Number(18446744073709551616.0));
  EXPECT_EQ(number("-9223372036854775809"), Number(-9223372036854775809.0));
  EXPECT_EQ(number("1.0"), Number(1.0));
  EXPECT_EQ(number("2e0"), Number(2.0));
  const Number negative_zero = number("-0");
  ASSERT_TRUE(std::holds_alternative<double>(negative_zero));
  EXPECT_TRUE(std::signbit(std::get<double>(negative_zero)));
}

TEST(JsonReader, ReadsLiteralsAndRefusesWhatIsNone) {
  Literal found{};
  Reader yes("false");
  ASSERT_TRUE(yes.read_literal(found));
  EXPECT_EQ(found, Literal::False);
  EXPECT_TRUE(yes.at_end());

  // Not at a literal at all: nothing is consumed and the byte is named, as for any non-value.
  Reader no("x");
  EXPECT_FALSE(no.read_literal(found));
  EXPECT_EQ(no.failure_message(), "expected value");
  EXPECT_EQ(no.failure_location().column, 1u);
}

TEST(JsonReader, LocationsCountLinesFromOneAndBytesFromZero) {
  Reader in("ab\n\ncd\xc3\xa9\nx");
  EXPECT_EQ(in.location_of(0).line, 1u);
  EXPECT_EQ(in.location_of(0).column, 0u);
  EXPECT_EQ(in.location_of(2).column, 2u);
  // A newline belongs to the line it ends.
  EXPECT_EQ(in.location_of(3).line, 2u);
  EXPECT_EQ(in.location_of(3).column, 0u);
  EXPECT_EQ(in.location_of(8).line, 3u);
  EXPECT_EQ(in.location_of(8).column, 4u);
  EXPECT_EQ(in.location_of(10).line, 4u);
  EXPECT_EQ(in.location_of(10).column, 1u);
}

}  // namespace
}  // namespace tallowen::json

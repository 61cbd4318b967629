/*
 * Pins down which Content-Type values count as JSON, using a table of header values with the
 * expected verdict for each. A missing header is tested apart from the table, because it is passed
 * as an empty optional and not as a string.
 */
#include "core/media_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowen {
namespace {

struct Case {
  std::string value;
  bool accepted;
};

// Absent and empty differ: nullopt is accepted here, while the table below refuses "".
TEST(JsonContentType, MissingHeaderIsTakenAsJson) {
  EXPECT_TRUE(is_json_content_type(std::nullopt));
}

TEST(JsonContentType, AcceptsJsonAndRefusesEverythingElse) {
  // Spaces may follow a semicolon but not precede it, unless a quoted value came just before. One
  // trailing semicolon passes, two do not. A suffix is cut at the last "+", so "json+x" leaves
  // "json" and passes, while "vnd.api+json" leaves "vnd.api" and fails. The last row gives its
  // length, 16 characters plus the zero byte; without it the string would end at that byte and
  // equal the accepted first row.
  const std::vector<Case> cases = {
      {"application/json", true},
      {"Application/JSON", true},
      {"APPLICATION/Json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=latin1", true},
      {"application/json+x", true},
      {"application/json+", true},
      {"application/json;", true},
      {"application/json;   ", true},
      {"application/json; a=b;c=d;  e=\"f g;h\"  ;i=j", true},
      {"application/json; charset=\"utf-8\"", true},
      {"application/json; charset=\"utf-8\"  ", true},
      {"application/json; x=!#$%&'*+-.^_`|~09azAZ", true},

      {"text/plain", false},
      {"*/*", false},
      {"application/*", false},
      {"application/x-json", false},
      {"application/vnd.api+json", false},
      {"application/+json", false},
      {"application/json+x+y", false},  // cut at the last "+": "json+x"
      {"application/jsonx", false},
      {"applications/json", false},
      {"", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"application/json ; charset=utf-8", false},
      {"application /json", false},
      {"application/ json", false},
      {" application/json", false},
      {"application/json ", false},
      {"application/json\t", false},
      {"application/json;;", false},
      {"application/json; ;charset=utf-8", false},
      {"application/json; charset", false},
      {"application/json; charset =utf-8", false},
      {"application/json; charset= utf-8", false},
      {"application/json; charset=", false},
      {"application/json; =utf-8", false},
      {"application/json; charset=utf-8 ", false},
      {"application/json; charset=utf-8 ;a=b", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json; charset=\"\"", false},
      {"application/json; charset=\"utf-8\"x", false},
      {"application/json; charset=\"a\tb\"", false},
      {"application/json; charset=\"a\\\"b\"", false},
      {"application/json; charset=(utf-8)", false},
      {"application/json, text/plain", false},
      {"application/json\x7f", false},
      {"application/json; charset=\"\xc3\xa9\"", false},
      {std::string("application/json\0", 17), false},
  };
  for (const auto& c : cases) {
    // EXPECT, not ASSERT, so one wrong verdict does not hide the rows after it.
    EXPECT_EQ(is_json_content_type(c.value), c.accepted) << "value: " << c.value;
  }
}

}  // namespace
}  // namespace tallowen

// The JSON reading under the start-body decoder: a cursor over the body with its line and column,
// white space, strings with their escapes, literals, numbers, and the skipping of values nobody
// keeps. Nothing here knows what a start body looks like.
//
// Every step returns false as soon as it records a failure, and every caller stops there, so a
// text has at most one. Where a failure points is part of its meaning: fail_here is about what
// was read so far, fail_peeked about the byte under the cursor (or about the end of the text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tallowen::json {

// Syntax messages that the shape of a body reports as well.
inline constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
inline constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
inline constexpr std::string_view EOF_LIST = "EOF while parsing a list";
inline constexpr std::string_view EXPECTED_OBJECT_COMMA = "expected `,` or `}`";
inline constexpr std::string_view EXPECTED_LIST_COMMA = "expected `,` or `]`";
inline constexpr std::string_view KEY_NOT_STRING = "key must be a string";
inline constexpr std::string_view TRAILING_COMMA = "trailing comma";
inline constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
inline constexpr std::string_view EXPECTED_VALUE = "expected value";

enum class Literal { Null, True, False };

// A number read as a value: an integer within u64 (from 0) or i64 (below 0) as such, anything
// else, -0 included, as the nearest double.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

struct Location {
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // from 0, in bytes
};

inline bool starts_literal(char c) { return c == 'n' || c == 't' || c == 'f'; }
inline bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }  // not at the end
  void advance() { ++pos_; }
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  bool fail_here(std::string_view message) { return fail_at(message, pos_); }
  bool fail_peeked(std::string_view message);
  const std::string& failure_message() const { return failure_message_; }
  Location failure_location() const { return location_of(failure_index_); }
  Location location_of(std::size_t index) const;

  // At the first letter of a literal (starts_literal).
  bool read_literal(Literal& found);
  // After the opening quote: the decoded text, which must be UTF-8.
  bool read_string(std::string& out);
  // After the opening quote: checked for escapes and control characters, nothing kept.
  bool skip_string();
  // At the first byte of a number (starts_number).
  bool read_number(Number& out);
  // White space, then the ":" between a member's name and its value.
  bool read_colon();
  // One value of any depth, checked for syntax and dropped, without recursion.
  bool skip_value();

 private:
  enum class NumberUse { Value, Discarded };
  struct NumberShape;

  bool fail_at(std::string_view message, std::size_t index);
  bool string_body(std::string* out);
  bool read_escape(std::string* out);
  bool read_unicode_escape(std::string& out);
  bool read_hex4(std::uint32_t& value);
  bool scan_number(NumberUse use, NumberShape& shape);
  bool zero_mantissa(const NumberShape& shape) const;
  std::int64_t magnitude_exponent(const NumberShape& shape) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string failure_message_;
  std::size_t failure_index_ = 0;
};

}  // namespace tallowen::json

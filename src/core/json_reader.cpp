#include "core/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "core/utf8.hpp"

namespace tallowen::json {

namespace {

constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view INVALID_CODE_POINT = "invalid unicode code point";
constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";

struct LiteralText {
  char first;
  std::string_view rest;
  Literal literal;
};
constexpr std::array<LiteralText, 3> LITERALS = {{
    {'n', "ull", Literal::Null},
    {'t', "rue", Literal::True},
    {'f', "alse", Literal::False},
}};

// The one-character escapes and what they stand for; "\u" is read on its own.
constexpr std::array<std::pair<char, char>, 8> SHORT_ESCAPES = {{
    {'"', '"'},
    {'\\', '\\'},
    {'/', '/'},
    {'b', '\b'},
    {'f', '\f'},
    {'n', '\n'},
    {'r', '\r'},
    {'t', '\t'},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Inside a string, a byte that stands for itself.
bool is_plain(char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

struct Reader::NumberShape {
  std::size_t start = 0;
  bool negative = false;
  bool integer = true;  // neither fraction nor exponent
  std::size_t int_begin = 0, int_end = 0, frac_begin = 0, frac_end = 0;
  bool exp_negative = false;
  std::int64_t exp = 0;
  bool exp_overflow = false;  // exponent beyond 32 bits, towards zero
};

bool Reader::fail_at(std::string_view message, std::size_t index) {
  failure_message_ = std::string(message);
  failure_index_ = index;
  return false;
}

bool Reader::fail_peeked(std::string_view message) {
  return fail_at(message, std::min(text_.size(), pos_ + 1));
}

Location Reader::location_of(std::size_t index) const {
  const std::string_view before = text_.substr(0, index);
  const std::size_t last_lf = before.rfind('\n');
  const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  Location location;
  location.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  location.column = index - line_start;
  return location;
}

bool Reader::read_literal(Literal& found) {
  const char first = peek();
  const auto* known = std::find_if(LITERALS.begin(), LITERALS.end(),
                                   [first](const LiteralText& l) { return l.first == first; });
  if (known == LITERALS.end()) return fail_peeked(EXPECTED_VALUE);
  ++pos_;
  for (char expected : known->rest) {
    if (at_end()) return fail_here(EOF_VALUE);
    if (text_[pos_++] != expected) return fail_here(EXPECTED_IDENT);
  }
  found = known->literal;
  return true;
}

bool Reader::read_string(std::string& out) { return string_body(&out); }

bool Reader::skip_string() { return string_body(nullptr); }

// Kept (out set) or discarded, a string is read the same way but for three things: only a kept
// one is checked for UTF-8, pairs its surrogates, and reports a control character just after it
// rather than just before.
bool Reader::string_body(std::string* out) {
  std::size_t run_start = pos_;
  for (;;) {
    while (!at_end() && is_plain(peek())) ++pos_;
    if (at_end()) return fail_here(EOF_STRING);
    if (out != nullptr) out->append(text_.substr(run_start, pos_ - run_start));
    const char c = peek();
    if (c == '"') {
      ++pos_;
      return out == nullptr || is_valid_utf8(*out) || fail_here(INVALID_CODE_POINT);
    }
    if (c != '\\') {
      if (out != nullptr) ++pos_;
      return fail_here(CONTROL_CHARACTER);
    }
    ++pos_;
    if (!read_escape(out)) return false;
    run_start = pos_;
  }
}

// After the backslash.
bool Reader::read_escape(std::string* out) {
  if (at_end()) return fail_here(EOF_STRING);
  const char name = text_[pos_++];
  if (name == 'u') {
    if (out != nullptr) return read_unicode_escape(*out);
    std::uint32_t ignored = 0;
    return read_hex4(ignored);
  }
  for (const auto& [escape, meaning] : SHORT_ESCAPES) {
    if (name == escape) {
      if (out != nullptr) *out += meaning;
      return true;
    }
  }
  return fail_here(INVALID_ESCAPE);
}

// After "\u": one code point, a leading surrogate only together with a "\u" trailing one.
bool Reader::read_unicode_escape(std::string& out) {
  std::uint32_t first = 0;
  if (!read_hex4(first)) return false;
  if (first >= 0xDC00 && first <= 0xDFFF) return fail_here(LONE_SURROGATE);
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return true;
  }
  // The byte that should continue the pair is consumed before the failure is reported.
  if (at_end()) return fail_here(EOF_STRING);
  if (text_[pos_++] != '\\') return fail_here(END_OF_HEX_ESCAPE);
  if (at_end()) return fail_here(EOF_STRING);
  if (text_[pos_++] != 'u') return fail_here(END_OF_HEX_ESCAPE);
  std::uint32_t second = 0;
  if (!read_hex4(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return fail_here(LONE_SURROGATE);
  append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
  return true;
}

// The four digits are taken as one unit: fewer than four bytes left is the end of the text, a
// bad digit among them is reported after all four.
bool Reader::read_hex4(std::uint32_t& value) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_here(EOF_STRING);
  }
  bool ok = true;
  value = 0;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(text_[pos_ + k]);
    ok = ok && digit >= 0;
    value = (value << 4) | static_cast<std::uint32_t>(digit & 0xF);
  }
  pos_ += 4;
  return ok || fail_here(INVALID_ESCAPE);
}

bool Reader::read_colon() {
  skip_ws();
  if (at_end()) return fail_peeked(EOF_OBJECT);
  if (peek() != ':') return fail_peeked(EXPECTED_COLON);
  ++pos_;
  return true;
}

// Iterative: the open brackets live on an explicit stack, so hostile nesting cannot exhaust the
// call stack.
bool Reader::skip_value() {
  std::vector<char> open;
  for (;;) {
    skip_ws();
    if (at_end()) return fail_peeked(EOF_VALUE);
    bool opened = false;
    const char c = peek();
    if (starts_literal(c)) {
      Literal ignored{};
      if (!read_literal(ignored)) return false;
    } else if (c == '"') {
      ++pos_;
      if (!skip_string()) return false;
    } else if (c == '[' || c == '{') {
      open.push_back(c);
      ++pos_;
      opened = true;
    } else if (starts_number(c)) {
      NumberShape ignored;
      if (!scan_number(NumberUse::Discarded, ignored)) return false;
    } else {
      return fail_peeked(EXPECTED_VALUE);
    }
    if (!opened && open.empty()) return true;

    // After a value a "," or closing brackets may follow; right after an opening bracket only
    // its own closing bracket or the start of the first element.
    bool after_value = !opened;
    for (;;) {
      const char frame = open.back();
      skip_ws();
      if (at_end()) return fail_peeked(frame == '[' ? EOF_LIST : EOF_OBJECT);
      const char next = peek();
      if (after_value && next == ',') {
        ++pos_;
        break;
      }
      if ((frame == '[' && next == ']') || (frame == '{' && next == '}')) {
        ++pos_;
        open.pop_back();
        if (open.empty()) return true;
        after_value = true;
        continue;
      }
      if (after_value) {
        return fail_peeked(frame == '[' ? EXPECTED_LIST_COMMA : EXPECTED_OBJECT_COMMA);
      }
      break;
    }

    if (open.back() == '{') {
      skip_ws();
      if (at_end()) return fail_peeked(EOF_OBJECT);
      if (peek() != '"') return fail_peeked(KEY_NOT_STRING);
      ++pos_;
      if (!skip_string()) return false;
      if (!read_colon()) return false;
    }
  }
}

// JSON number grammar. A number cut off by the end of the text is "EOF while parsing a value"
// where a value is read, but "invalid number" inside a discarded value.
bool Reader::scan_number(NumberUse use, NumberShape& shape) {
  shape.start = pos_;
  const bool discarded = use == NumberUse::Discarded;
  if (peek() == '-') {
    shape.negative = true;
    ++pos_;
  }
  shape.int_begin = pos_;
  if (at_end()) return fail_here(discarded ? INVALID_NUMBER : EOF_VALUE);
  const char lead = text_[pos_++];
  if (lead == '0') {
    if (!at_end() && is_digit(peek())) return fail_peeked(INVALID_NUMBER);
  } else if (is_digit(lead)) {
    while (!at_end() && is_digit(peek())) ++pos_;
  } else {
    return fail_here(INVALID_NUMBER);
  }
  shape.int_end = pos_;

  if (!at_end() && peek() == '.') {
    shape.integer = false;
    ++pos_;
    shape.frac_begin = pos_;
    while (!at_end() && is_digit(peek())) ++pos_;
    shape.frac_end = pos_;
    if (shape.frac_begin == shape.frac_end) {
      return fail_peeked(at_end() && !discarded ? EOF_VALUE : INVALID_NUMBER);
    }
  }

  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    shape.integer = false;
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) {
      shape.exp_negative = peek() == '-';
      ++pos_;
    }
    if (at_end()) return fail_here(discarded ? INVALID_NUMBER : EOF_VALUE);
    const char first = text_[pos_++];
    if (!is_digit(first)) return fail_here(INVALID_NUMBER);
    if (discarded) {
      while (!at_end() && is_digit(peek())) ++pos_;
    } else {
      std::int32_t exp = first - '0';
      constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
      while (!at_end() && is_digit(peek())) {
        const std::int32_t digit = text_[pos_++] - '0';
        if (exp > MAX / 10 || (exp == MAX / 10 && digit > MAX % 10)) {
          // Growing without bound: an error unless the value is heading for zero anyway.
          if (!shape.exp_negative && !zero_mantissa(shape)) return fail_here(OUT_OF_RANGE);
          while (!at_end() && is_digit(peek())) ++pos_;
          shape.exp_overflow = true;
          break;
        }
        exp = exp * 10 + digit;
      }
      shape.exp = exp;
    }
  }
  return true;
}

bool Reader::zero_mantissa(const NumberShape& s) const {
  const auto all_zero = [this](std::size_t b, std::size_t e) {
    return text_.substr(b, e - b).find_first_not_of('0') == std::string_view::npos;
  };
  return all_zero(s.int_begin, s.int_end) && all_zero(s.frac_begin, s.frac_end);
}

// Decimal exponent of the first significant digit; only called when that digit exists.
std::int64_t Reader::magnitude_exponent(const NumberShape& s) const {
  const std::string_view int_part = text_.substr(s.int_begin, s.int_end - s.int_begin);
  const std::size_t int_nz = int_part.find_first_not_of('0');
  std::int64_t position = 0;
  if (int_nz != std::string_view::npos) {
    position = static_cast<std::int64_t>(int_part.size() - int_nz) - 1;
  } else {
    const std::string_view frac = text_.substr(s.frac_begin, s.frac_end - s.frac_begin);
    position = -static_cast<std::int64_t>(frac.find_first_not_of('0')) - 1;
  }
  return position + (s.exp_negative ? -s.exp : s.exp);
}

bool Reader::read_number(Number& out) {
  NumberShape s;
  if (!scan_number(NumberUse::Value, s)) return false;

  if (s.integer) {
    const std::string_view digits = text_.substr(s.int_begin, s.int_end - s.int_begin);
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)end;
    constexpr std::uint64_t I64_MIN_MAGNITUDE = std::uint64_t{1} << 63;
    if (ec == std::errc() && !s.negative) {
      out = magnitude;
      return true;
    }
    // -0 is no integer: it reads as the double -0.0.
    if (ec == std::errc() && magnitude != 0 && magnitude <= I64_MIN_MAGNITUDE) {
      out = magnitude == I64_MIN_MAGNITUDE ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
      return true;
    }
  }

  double value = s.negative ? -0.0 : 0.0;
  if (!s.exp_overflow && !zero_mantissa(s)) {
    const char* first = text_.data() + s.start;
    const char* last = text_.data() + pos_;
    double parsed = 0;
    const auto result = std::from_chars(first, last, parsed);
    if (result.ec == std::errc()) {
      value = parsed;
    } else if (magnitude_exponent(s) >= 0) {
      return fail_here(OUT_OF_RANGE);  // beyond the largest double
    }
    // Otherwise it lies below the smallest subnormal and reads as a signed zero.
  }
  out = value;
  return true;
}

}  // namespace tallowen::json

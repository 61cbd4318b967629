/*
 * Decodes the JSON body of a start request byte by byte into StartParams, or reports the first
 * error with its line and column. Decoder shares one reading position and one Failure among its
 * steps; a step returns false once a failure is recorded, callers pass that up, and run finally
 * converts the byte index into a place. Members other than the two wanted ones are checked for
 * syntax and dropped. The reported column depends on which fail function is called and on whether
 * the byte was consumed first, so moving an increment changes the error.
 */
#include "core/start_params.hpp"

#include "core/quoted_text.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace tallowen {

std::string DecodeError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// These texts reach the caller unchanged as DecodeError messages, so rewording one changes the
// visible output.
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_OBJECT_COMMA = "expected `,` or `}`";
constexpr std::string_view EXPECTED_LIST_COMMA = "expected `,` or `]`";
constexpr std::string_view KEY_NOT_STRING = "key must be a string";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view INVALID_CODE_POINT = "invalid unicode code point";
constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";

constexpr std::string_view BODY_KIND = "struct StartParams";
constexpr std::string_view FIELD_KIND = "a string";
constexpr std::string_view ARRAY_KIND = "struct StartParams with 2 elements";

// A plain range test on char: bytes above 0x7F are simply not digits, whether char is signed or
// not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The four characters JSON allows as white space; a form feed or a vertical tab is an ordinary,
// unexpected byte.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Gives -1 for anything that is not a hex digit, which read_hex4 uses as its error mark.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shortest text that reads back to the same double, in plain positional notation (never an
// exponent) and always with a fractional part, so 1 is "1.0" and negative zero "-0.0".
std::string plain_decimal(double value) {
  // Ample room, so the error code needs no test: the longest result, such as
  // -1.7976931348623157e+308, has 24 characters.
  char buf[64];
  const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(written.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // In "1e+00" the e stands at 1 and there is no point; in "1.5e+00" it stands at 3, and the
  // digits become "15".
  const std::size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  if (e > 1) digits += sci.substr(2, e - 2);  // skip the '.'
  std::string_view exp_text = sci.substr(e + 1);
  const bool exp_negative = exp_text.front() == '-';
  exp_text.remove_prefix(1);  // to_chars always writes the exponent's sign
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp_negative) exp = -exp;

  // 0.0025 is 2.5e-03: exp is -3, so two zeros follow the point, and then come the digits 25.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    // The number of digits before the point. 1500 is 1.5e+03, so "15" is padded to four digits and
    // gives "1500.0"; 12.5 is 1.25e+01, so "125" is split after two.
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  }
  return out;
}

// The index counts bytes from the start of the buffer, not columns; to_error converts it once, at
// the end.
struct Failure {
  std::string message;
  std::size_t index = 0;
};

// Reads the body in one pass. Every step returns false once it has recorded the first failure;
// the index of that failure follows the reading position as described for each error kind.
class Decoder {
 public:
  // Keeps only a view, so the buffer must outlive the decoder.
  explicit Decoder(std::string_view buf) : buf_(buf) {}

  // Good for one call per Decoder, since neither the reading position nor the failure is reset.
  std::variant<StartParams, DecodeError> run() {
    StartParams params;
    if (decode(params)) return params;
    return to_error();
  }

 private:
  // Value is a number that a type error will name, Discarded one inside a skipped member. The use
  // decides the message at the end of the buffer and whether the size of the exponent is checked.
  enum class NumberUse { Value, Discarded };

  bool at_end() const { return pos_ >= buf_.size(); }
  // Does no bounds check: test at_end first.
  char peek() const { return buf_[pos_]; }

  void skip_ws() {
    while (!at_end() && is_ws(peek())) ++pos_;
  }

  // Always returns false, so a step can record its failure and leave in one statement.
  bool fail_at(std::string_view message, std::size_t index) {
    failure_.message = std::string(message);
    failure_.index = index;
    return false;
  }
  // An error about what was read so far.
  bool fail_here(std::string_view message) { return fail_at(message, pos_); }
  // An error about the byte under the reading position (or about the end of the buffer).
  bool fail_peeked(std::string_view message) {
    // One past the byte, so that the column includes it: a body of just `x` fails at position 0
    // and reports column 1. At the end there is no byte to include, and min keeps the index at the
    // buffer size.
    return fail_at(message, std::min(buf_.size(), pos_ + 1));
  }

  DecodeError to_error() const {
    const std::string_view before = buf_.substr(0, failure_.index);
    const std::size_t last_lf = before.rfind('\n');
    // A line feed that is itself the last byte counted puts the error on the new line at column 0,
    // as with a raw line feed inside a path string.
    const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    DecodeError error;
    error.message = failure_.message;
    error.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    error.column = failure_.index - line_start;
    return error;
  }

  bool decode(StartParams& params) {
    skip_ws();
    if (at_end()) return fail_peeked(EOF_VALUE);
    const char c = peek();
    if (c == '{') {
      ++pos_;
      if (!read_object(params)) return false;
    } else if (c == '[') {
      ++pos_;
      if (!read_array(params)) return false;
    } else {
      return type_error(BODY_KIND);
    }
    // Both readers stop just past their closing bracket, so whatever is left apart from white
    // space does not belong to the body.
    skip_ws();
    if (!at_end()) return fail_peeked(TRAILING_CHARACTERS);
    return true;
  }

  bool read_object(StartParams& params) {
    // Kept apart from params until the closing brace, when it is known that both members came; an
    // empty string still counts as given.
    std::optional<std::string> path;
    std::optional<std::string> arg;
    bool first = true;
    for (;;) {
      skip_ws();
      if (at_end()) return fail_peeked(EOF_OBJECT);
      char c = peek();
      if (c == '}') {
        // The brace is consumed before the checks, so for `{}` the missing field is reported at
        // column 2.
        ++pos_;
        if (!path) return fail_here("missing field `path`");
        if (!arg) return fail_here("missing field `arg`");
        params.path = std::move(*path);
        params.arg = std::move(*arg);
        return true;
      }
      if (!first) {
        if (c != ',') return fail_peeked(EXPECTED_OBJECT_COMMA);
        ++pos_;
        skip_ws();
        // After a comma another member is due, so the end of the buffer here is a missing value,
        // not an unfinished object.
        if (at_end()) return fail_peeked(EOF_VALUE);
        c = peek();
        if (c == '}') return fail_peeked(TRAILING_COMMA);
      }
      first = false;
      if (c != '"') return fail_peeked(KEY_NOT_STRING);
      ++pos_;
      std::string name;
      if (!read_string(name)) return false;

      std::optional<std::string>* field = nullptr;
      if (name == "path") field = &path;
      if (name == "arg") field = &arg;
      if (field != nullptr && field->has_value()) {
        // Neither the colon nor the second value is read, so a repeated `path` is reported even
        // when a number or broken text follows it.
        skip_ws();
        return fail_here("duplicate field `" + name + "`");
      }
      if (!read_colon()) return false;
      if (field != nullptr) {
        // A fresh string, because read_string appends to what it is given.
        std::string value;
        if (!read_field(value)) return false;
        *field = std::move(value);
      } else if (!skip_value()) {
        return false;
      }
    }
  }

  bool read_array(StartParams& params) {
    skip_ws();
    if (at_end()) return fail_peeked(EOF_LIST);
    if (peek() == ']') {
      // Consuming the bracket first places the error after it: `[]` reports column 2.
      ++pos_;
      return fail_here("invalid length 0, expected " + std::string(ARRAY_KIND));
    }
    if (!read_field(params.path)) return false;

    skip_ws();
    if (at_end()) return fail_peeked(EOF_LIST);
    if (peek() == ']') {
      ++pos_;
      return fail_here("invalid length 1, expected " + std::string(ARRAY_KIND));
    }
    if (peek() != ',') return fail_peeked(EXPECTED_LIST_COMMA);
    ++pos_;
    skip_ws();
    if (at_end()) return fail_peeked(EOF_VALUE);
    // Without this test `["a",]` would reach read_field and fail as "expected value".
    if (peek() == ']') return fail_peeked(TRAILING_COMMA);
    if (!read_field(params.arg)) return false;

    skip_ws();
    if (at_end()) return fail_peeked(EOF_LIST);
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    // The comma is consumed to see what follows. A closing bracket makes it a trailing comma;
    // anything else, the end of the buffer included, is reported as trailing characters from the
    // new position.
    if (peek() == ',') {
      ++pos_;
      skip_ws();
      if (!at_end() && peek() == ']') return fail_peeked(TRAILING_COMMA);
    }
    return fail_peeked(TRAILING_CHARACTERS);
  }

  // A colon is only ever expected after a member name, hence the object message at the end of the
  // buffer.
  bool read_colon() {
    skip_ws();
    if (at_end()) return fail_peeked(EOF_OBJECT);
    if (peek() != ':') return fail_peeked(EXPECTED_COLON);
    ++pos_;
    return true;
  }

  // The string passed in must be empty, since the text is appended. A value of another type is
  // still examined by type_error, so the message can say what was found.
  bool read_field(std::string& out) {
    skip_ws();
    if (at_end()) return fail_peeked(EOF_VALUE);
    if (peek() != '"') return type_error(FIELD_KIND);
    ++pos_;
    return read_string(out);
  }

  // Reads the value that stands where `expected` should and fails with a type error naming it;
  // syntax errors inside that value come first.
  bool type_error(std::string_view expected) {
    // The first byte selects the kind, so callers must have ruled out the end of the buffer. Each
    // path returns false, and the type error is recorded only if the value itself reads without a
    // syntax error.
    std::string found;
    switch (peek()) {
      case 'n':
        ++pos_;
        if (!read_ident("ull")) return false;
        found = "null";
        break;
      case 't':
        ++pos_;
        if (!read_ident("rue")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        ++pos_;
        if (!read_ident("alse")) return false;
        found = "boolean `false`";
        break;
      // Reached only for the body itself, as read_field takes a string as its value.
      case '"': {
        ++pos_;
        std::string text;
        if (!read_string(text)) return false;
        found = "string " + quoted_debug(text);
        break;
      }
      // The bracket stays unread, and so do the contents: `{"path":[` reports a sequence at column
      // 8, not the end of the buffer.
      case '[':
        found = "sequence";
        break;
      case '{':
        found = "map";
        break;
      default:
        if (peek() != '-' && !is_digit(peek())) return fail_peeked(EXPECTED_VALUE);
        if (!read_number_found(found)) return false;
    }
    return fail_here("invalid type: " + found + ", expected " + std::string(expected));
  }

  // The caller has consumed the first letter. A wrong byte is consumed before the failure, so a
  // body of `nux` reports column 3. What follows the last letter is not looked at here.
  bool read_ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) return fail_here(EOF_VALUE);
      if (buf_[pos_++] != expected) return fail_here(EXPECTED_IDENT);
    }
    return true;
  }

  // A string whose opening quote was consumed, decoded into `out` and checked for UTF-8.
  bool read_string(std::string& out) {
    // Plain bytes are copied in runs: `ab\ncd` appends "ab", then the line feed from the escape,
    // then "cd".
    std::size_t run_start = pos_;
    for (;;) {
      while (!at_end() && peek() != '"' && peek() != '\\' &&
             static_cast<unsigned char>(peek()) >= 0x20) {
        ++pos_;
      }
      if (at_end()) return fail_here(EOF_STRING);
      out.append(buf_.substr(run_start, pos_ - run_start));
      // Consumed whatever it is, so the column of a control character error includes that
      // character.
      const char c = buf_[pos_++];
      if (c == '"') {
        // Checked once over the whole decoded text, so the failure is placed after the closing
        // quote and not at the bad byte.
        if (!is_valid_utf8(out)) return fail_here(INVALID_CODE_POINT);
        return true;
      }
      if (c != '\\') return fail_here(CONTROL_CHARACTER);
      if (!read_escape(out)) return false;
      // The next run starts behind the escape; otherwise its raw characters would be copied too.
      run_start = pos_;
    }
  }

  bool read_escape(std::string& out) {
    // The backslash was the last byte of the buffer.
    if (at_end()) return fail_here(EOF_STRING);
    switch (buf_[pos_++]) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        return read_unicode_escape(out);
      default:
        return fail_here(INVALID_ESCAPE);
    }
  }

  // After "\u": one code point, a leading surrogate only together with a "\u" trailing one.
  bool read_unicode_escape(std::string& out) {
    std::uint32_t first = 0;
    if (!read_hex4(first)) return false;
    // A trailing surrogate cannot open a pair.
    if (first >= 0xDC00 && first <= 0xDFFF) return fail_here(LONE_SURROGATE);
    // With trailing surrogates already refused, everything outside the leading range is a scalar
    // value, as append_utf8 requires.
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(out, first);
      return true;
    }
    // The byte that should continue the pair is consumed before the failure is reported.
    if (at_end()) return fail_here(EOF_STRING);
    if (buf_[pos_++] != '\\') return fail_here(END_OF_HEX_ESCAPE);
    if (at_end()) return fail_here(EOF_STRING);
    if (buf_[pos_++] != 'u') return fail_here(END_OF_HEX_ESCAPE);
    std::uint32_t second = 0;
    if (!read_hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail_here(LONE_SURROGATE);
    // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    return true;
  }

  // The four digits are taken as one unit: fewer than four bytes left is the end of the buffer,
  // a bad digit among them is reported after all four.
  bool read_hex4(std::uint32_t& value) {
    // The subtraction cannot wrap, because the position never passes the buffer size. Moving to
    // the end places the error there and not at the first digit.
    if (buf_.size() - pos_ < 4) {
      pos_ = buf_.size();
      return fail_here(EOF_STRING);
    }
    bool ok = true;
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(buf_[pos_ + k]);
      // Once false, ok stays false. The mask turns -1 into 15 just to keep the arithmetic going;
      // the value counts only when all four digits are good, as when "00e9" gives 0xE9.
      ok = ok && digit >= 0;
      value = (value << 4) | static_cast<std::uint32_t>(digit & 0xF);
    }
    pos_ += 4;
    return ok || fail_here(INVALID_ESCAPE);
  }

  // A string of a discarded value: escapes and control characters are checked, nothing is kept.
  bool skip_string() {
    for (;;) {
      while (!at_end() && peek() != '"' && peek() != '\\' &&
             static_cast<unsigned char>(peek()) >= 0x20) {
        ++pos_;
      }
      if (at_end()) return fail_here(EOF_STRING);
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return fail_here(CONTROL_CHARACTER);  // before the character
      // Unlike the control character above, the escape is consumed before it is judged, so a bad
      // one is included in the column.
      ++pos_;
      if (at_end()) return fail_here(EOF_STRING);
      switch (buf_[pos_++]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          std::uint32_t ignored = 0;
          if (!read_hex4(ignored)) return false;
          break;
        }
        default:
          return fail_here(INVALID_ESCAPE);
      }
    }
  }

  // One JSON value of any depth, checked for syntax and dropped. Iterative: the open brackets
  // live on an explicit stack, so hostile nesting cannot exhaust the call stack.
  bool skip_value() {
    // Holds one '[' or '{' for each container not yet closed, the innermost last.
    std::vector<char> open;
    // Each round reads one scalar or opening bracket, then moves to the start of the next value.
    // In `{"a":[1,2]}` the rounds start at the brace, the inner bracket, 1 and 2.
    for (;;) {
      skip_ws();
      if (at_end()) return fail_peeked(EOF_VALUE);
      bool opened = false;
      switch (peek()) {
        case 'n':
          ++pos_;
          if (!read_ident("ull")) return false;
          break;
        case 't':
          ++pos_;
          if (!read_ident("rue")) return false;
          break;
        case 'f':
          ++pos_;
          if (!read_ident("alse")) return false;
          break;
        case '"':
          ++pos_;
          if (!skip_string()) return false;
          break;
        case '[':
        case '{':
          open.push_back(peek());
          ++pos_;
          opened = true;
          break;
        default:
          if (peek() != '-' && !is_digit(peek())) return fail_peeked(EXPECTED_VALUE);
          if (!scan_number(NumberUse::Discarded, nullptr)) return false;
      }
      // A scalar outside any bracket is the whole value.
      if (!opened && open.empty()) return true;

      // After a value a "," or closing brackets may follow; right after an opening bracket only
      // its own closing bracket or the start of the first element.
      bool after_value = !opened;
      // The stack is not empty on entry or on repeat. One pass can close several levels: after the
      // 1 in `[[1]]` both brackets are popped here.
      for (;;) {
        const char frame = open.back();
        skip_ws();
        if (at_end()) return fail_peeked(frame == '[' ? EOF_LIST : EOF_OBJECT);
        const char c = peek();
        // Leaves only the inner loop; the next element or member follows. A closing bracket right
        // after the comma gets no trailing comma message: it fails as "expected value" in a list
        // and as a bad key in an object.
        if (after_value && c == ',') {
          ++pos_;
          break;
        }
        if ((frame == '[' && c == ']') || (frame == '{' && c == '}')) {
          ++pos_;
          open.pop_back();
          if (open.empty()) return true;
          after_value = true;
          continue;
        }
        if (after_value) {
          return fail_peeked(frame == '[' ? EXPECTED_LIST_COMMA : EXPECTED_OBJECT_COMMA);
        }
        // Just after an opening bracket, this byte is left for the code below or the next round to
        // judge.
        break;
      }

      // A member's name and colon are taken here, so that the outer loop always starts at a value.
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

  // The begin and end fields are offsets into the buffer, with the end excluded. A number without
  // a fraction leaves both fraction offsets at 0, an empty range.
  struct NumberShape {
    std::size_t start = 0;
    bool negative = false;
    bool integer = true;  // neither fraction nor exponent
    std::size_t int_begin = 0, int_end = 0, frac_begin = 0, frac_end = 0;
    bool exp_negative = false;
    std::int64_t exp = 0;
    bool exp_overflow = false;  // exponent beyond 32 bits, towards zero
  };

  // JSON number grammar. A value cut off by the end of the buffer is "EOF while parsing a value"
  // where a field or the body is read, but "invalid number" inside a discarded value.
  bool scan_number(NumberUse use, NumberShape* shape_out) {
    // The caller has seen a '-' or a digit at the reading position. Scanning stops at the first
    // byte that cannot continue the number, and that byte is left to the caller.
    NumberShape shape;
    shape.start = pos_;
    const bool discarded = use == NumberUse::Discarded;
    if (peek() == '-') {
      shape.negative = true;
      ++pos_;
    }
    shape.int_begin = pos_;
    if (at_end()) return fail_here(discarded ? INVALID_NUMBER : EOF_VALUE);
    const char lead = buf_[pos_++];
    if (lead == '0') {
      // A zero must stand alone before the point: `01` is refused at its second digit.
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
      // A point needs at least one digit after it, so `1.` and `1.e5` both fail.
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
      const char first = buf_[pos_++];
      if (!is_digit(first)) return fail_here(INVALID_NUMBER);
      // The size does not matter for a dropped number: 1e99999999999 passes here, and the exponent
      // in the shape stays 0.
      if (discarded) {
        while (!at_end() && is_digit(peek())) ++pos_;
      } else {
        std::int32_t exp = first - '0';
        constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
        while (!at_end() && is_digit(peek())) {
          const std::int32_t digit = buf_[pos_++] - '0';
          // Tested before multiplying, so the 32-bit value never overflows: after 214748364 a
          // digit 7 still fits, giving 2147483647, while an 8 does not.
          if (exp > MAX / 10 || (exp == MAX / 10 && digit > MAX % 10)) {
            // Growing without bound: an error unless the value is heading for zero anyway.
            if (!shape.exp_negative && !zero_mantissa(shape)) return fail_here(OUT_OF_RANGE);
            while (!at_end() && is_digit(peek())) ++pos_;
            // The stored exponent is then only the part read before the overflow, so users of the
            // shape must test this flag first. A zero mantissa such as 0e99999999999 also ends
            // here, whatever the exponent's sign.
            shape.exp_overflow = true;
            break;
          }
          exp = exp * 10 + digit;
        }
        shape.exp = exp;
      }
    }
    if (shape_out != nullptr) *shape_out = shape;
    return true;
  }

  // An empty range counts as zero, which covers a number without a fraction. Both ranges must be
  // set before the call.
  bool zero_mantissa(const NumberShape& s) const {
    const auto all_zero = [this](std::size_t b, std::size_t e) {
      return buf_.substr(b, e - b).find_first_not_of('0') == std::string_view::npos;
    };
    return all_zero(s.int_begin, s.int_end) && all_zero(s.frac_begin, s.frac_end);
  }

  // Reads a number standing in place of a string or of the body, and names it.
  bool read_number_found(std::string& found) {
    NumberShape s;
    if (!scan_number(NumberUse::Value, &s)) return false;
    const std::string_view digits = buf_.substr(s.int_begin, s.int_end - s.int_begin);

    // An integer is named by its own digits if it fits 64 bits, unsigned without a minus and
    // signed with one. Others fall through to the double: 18446744073709551616 becomes
    // `18446744073709552000.0`, and -0 becomes `-0.0`.
    if (s.integer) {
      std::uint64_t magnitude = 0;
      const auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      (void)end;
      // The lowest signed value has magnitude 2^63, one more than the highest, so it is compared
      // as unsigned.
      constexpr std::uint64_t I64_MIN_MAGNITUDE = std::uint64_t{1} << 63;
      if (ec == std::errc() &&
          (!s.negative || (magnitude != 0 && magnitude <= I64_MIN_MAGNITUDE))) {
        found = "integer `" + std::string(s.negative ? "-" : "") + std::string(digits) + "`";
        return true;
      }
    }

    // The sign is set beforehand, so a number too small for a double still keeps it: -1e-400 is
    // named `-0.0`.
    double value = s.negative ? -0.0 : 0.0;
    if (!s.exp_overflow && !zero_mantissa(s)) {
      const char* first = buf_.data() + s.start;
      const char* last = buf_.data() + pos_;
      double parsed = 0;
      const auto result = std::from_chars(first, last, parsed);
      if (result.ec == std::errc()) {
        value = parsed;
      } else if (magnitude_exponent(s) >= 0) {
        return fail_here(OUT_OF_RANGE);  // beyond the largest double
      }
      // Otherwise it lies below the smallest subnormal and reads as a signed zero.
    }
    found = "floating point `" + plain_decimal(value) + "`";
    return true;
  }

  // Decimal exponent of the first significant digit; only called when that digit exists.
  std::int64_t magnitude_exponent(const NumberShape& s) const {
    const std::string_view int_part = buf_.substr(s.int_begin, s.int_end - s.int_begin);
    const std::size_t int_nz = int_part.find_first_not_of('0');
    // For 123.4 the first significant digit is at 2. For 0.05e5 the fraction "05" has it at index
    // 1, which gives -2, and the exponent lifts that to 3, as in 5000.
    std::int64_t position = 0;
    if (int_nz != std::string_view::npos) {
      position = static_cast<std::int64_t>(int_part.size() - int_nz) - 1;
    } else {
      const std::string_view frac = buf_.substr(s.frac_begin, s.frac_end - s.frac_begin);
      position = -static_cast<std::int64_t>(frac.find_first_not_of('0')) - 1;
    }
    // The exponent came from 32 bits, so the 64-bit sum has room.
    return position + (s.exp_negative ? -s.exp : s.exp);
  }

  std::string_view buf_;
  // Only moves forward and never passes the buffer size.
  std::size_t pos_ = 0;
  // Holds something useful only after a step has returned false.
  Failure failure_;
};

}  // namespace

std::variant<StartParams, DecodeError> decode_start_params(std::string_view body) {
  return Decoder(body).run();
}

}  // namespace tallowen

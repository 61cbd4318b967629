/*
 * Builds the wording of a type error: the found_ functions each turn one value into a phrase, and
 * invalid_type sets such a phrase between its fixed texts. Doubles take the longest way, since
 * their digits are first written in scientific form and then laid out again without the exponent.
 * No state is kept between calls.
 */
#include "core/json_wording.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>

#include "core/quoted_text.hpp"

namespace tallowen::json {

namespace {

// Shortest text that reads back to the same double, in plain positional notation (never an
// exponent) and always with a fractional part, so 1 is "1.0" and negative zero "-0.0".
std::string plain_decimal(double value) {
  char buf[64];
  // With no precision given, to_chars picks the fewest digits that round-trip, at most 17, so
  // sign, point and exponent fit easily in buf.
  const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(written.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // The split relies on a finite value, as "inf" and "nan" hold no 'e'.
  const std::size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  // 5e-01 has its 'e' at index 1 and no point; 1.25e+02 gives the digits 125.
  if (e > 1) digits += sci.substr(2, e - 2);  // skip the '.'
  std::string_view exp_text = sci.substr(e + 1);
  const bool exp_negative = exp_text.front() == '-';
  exp_text.remove_prefix(1);  // to_chars always writes the exponent's sign
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp_negative) exp = -exp;

  if (exp < 0) {
    out += "0.";
    // 1.25e-03 gets two zeros, then 125: 0.00125.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    // 1.5e+03 needs four integer digits and has two, so it is padded to 1500.0; 1.25e+01 is split
    // after two, as 12.5.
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

}  // namespace

std::string found_literal(Literal literal) {
  switch (literal) {
    case Literal::Null:
      return "null";
    case Literal::True:
      return "boolean `true`";
    case Literal::False:
      return "boolean `false`";
  }
  return {};
}

std::string found_string(std::string_view text) { return "string " + quoted_debug(text); }

std::string found_number(const Number& number) {
  if (const auto* u = std::get_if<std::uint64_t>(&number)) {
    return "integer `" + std::to_string(*u) + "`";
  }
  if (const auto* i = std::get_if<std::int64_t>(&number)) {
    return "integer `" + std::to_string(*i) + "`";
  }
  return "floating point `" + plain_decimal(std::get<double>(number)) + "`";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

}  // namespace tallowen::json

// How a type error names what it found where another value was expected: "invalid type: <found>,
// expected <expected>", with the found value described as the client wrote it.
#pragma once

#include <string>
#include <string_view>

#include "core/json_reader.hpp"

namespace tallowen::json {

// Arrays and objects are named by kind only: the error points before their opening bracket.
inline constexpr std::string_view FOUND_SEQUENCE = "sequence";
inline constexpr std::string_view FOUND_MAP = "map";

// null, boolean `true`, boolean `false`
std::string found_literal(Literal literal);
// string "...", quoted as quoted_debug shows it
std::string found_string(std::string_view text);
// integer `-12`, or floating point `0.5` in plain decimals, never with an exponent
std::string found_number(const Number& number);

std::string invalid_type(std::string_view found, std::string_view expected);

}  // namespace tallowen::json

// The start route's body decoder: JSON text to StartParams, or the first error with its place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "core/start_params.hpp"

namespace tallowen {

struct DecodeError {
  std::string message;
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // from 0, in bytes
  // "<message> at line <line> column <column>"
  std::string text() const;
};

// Decodes {"path": "...", "arg": "..."} or ["path", "arg"]; the first error in reading order wins.
std::variant<StartParams, DecodeError> decode_start_params(std::string_view body);

}  // namespace tallowen

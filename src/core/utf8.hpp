#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tallowen {

// Well-formed UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF, no
// sequence cut short.
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of a code point; the caller passes a scalar value (no surrogate).
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace tallowen

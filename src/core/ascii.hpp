// Case folding for protocol tokens (media types, host names): only A-Z fold, every other byte
// compares as it is, so no locale and no UTF-8 byte can change an answer.
#pragma once

#include <string_view>

namespace tallowen {

char ascii_lower(char c);

bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace tallowen

#pragma once

#include <string>
#include <string_view>

namespace tallowen {

// A text in double quotes as a debugging aid shows it: \" \\ \0 \t \r \n escaped, other control
// characters as \u{hex}, everything else as it is.
std::string quoted_debug(std::string_view text);

}  // namespace tallowen

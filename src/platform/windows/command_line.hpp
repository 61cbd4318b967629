// Command lines for launched children, built so that the child's C run-time parser recovers
// exactly the argument that was given.
#pragma once

#include <string>
#include <string_view>

namespace tallowen::platform::win {

// One argument by the Windows convention: quoted when empty or containing a space or tab, every
// '"' escaped with a backslash, backslashes doubled where they precede a '"' or the closing quote.
std::wstring quote_windows_argument(std::wstring_view arg);

// '"' path '"', one space, then arg quoted as above.
std::wstring child_command_line(std::wstring_view path, std::wstring_view arg);

}  // namespace tallowen::platform::win

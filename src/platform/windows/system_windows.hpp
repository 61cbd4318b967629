// Text conversions, system messages and standard error of the Windows layer, shared with the
// Windows service host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallowen::platform::win {

// UTF-8 to UTF-16; none when the text is not valid UTF-8 or contains a NUL character.
std::optional<std::wstring> to_wide(std::string_view utf8);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view wide);

// The system's message for an error code (FormatMessageW, system table, default language), as
// UTF-8 with trailing white space removed; the empty text when the system has none.
std::string os_error_message(int code);

// Writes text to standard error, when the process has one: to a console as UTF-16, anywhere else
// (or when it is not UTF-8) as exactly its bytes, with no text-mode "\r\n".
void write_stderr(std::string_view text) noexcept;

}  // namespace tallowen::platform::win

#include "platform/windows/command_line.hpp"

namespace tallowen::platform::win {

std::wstring quote_windows_argument(std::wstring_view arg) {
  const bool quoted = arg.empty() || arg.find_first_of(L" \t") != std::wstring_view::npos;
  std::wstring out;
  out.reserve(arg.size() + 2);
  if (quoted) out += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      // Each pending backslash doubled, plus one to escape the quote itself.
      out.append(backslashes * 2 + 1, L'\\');
      out += L'"';
      backslashes = 0;
    } else {
      out.append(backslashes, L'\\');
      out += c;
      backslashes = 0;
    }
  }
  // Backslashes before the closing quote are doubled so that it still ends the argument.
  out.append(quoted ? backslashes * 2 : backslashes, L'\\');
  if (quoted) out += L'"';
  return out;
}

std::wstring child_command_line(std::wstring_view path, std::wstring_view arg) {
  std::wstring line;
  line += L'"';
  line += path;
  line += L"\" ";
  line += quote_windows_argument(arg);
  return line;
}

}  // namespace tallowen::platform::win

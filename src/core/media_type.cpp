/*
 * Decides whether a content type names JSON. The parser walks the text once with a single cursor
 * and hands back type and subtype as views into the caller's text, while parameters are checked
 * for form and then dropped. A byte that fits no rule refuses the whole value, even after a good
 * application/json.
 */
#include "core/media_type.hpp"

#include <cstddef>

#include "core/ascii.hpp"

namespace tallowen {
namespace {

// RFC 9110 tchar.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

class MediaTypeParser {
 public:
  explicit MediaTypeParser(std::string_view text) : text_(text) {}

  // type "/" subtype *( ";" *SP [ name "=" ( token / quoted ) *SP-after-quote ] ), nothing else.
  bool parse(std::string_view& type, std::string_view& subtype) {
    type = token();
    if (type.empty() || at_end() || text_[pos_] != '/') return false;
    ++pos_;
    subtype = token();
    if (subtype.empty()) return false;
    while (!at_end()) {
      // A space before the semicolon is refused too, since token() stops at it.
      if (text_[pos_] != ';') return false;
      ++pos_;
      skip_spaces();
      // A closing semicolon may stand alone or with spaces after it, as in "application/json; ".
      if (at_end()) break;
      if (token().empty() || at_end() || text_[pos_] != '=') return false;
      ++pos_;
      if (!at_end() && text_[pos_] == '"') {
        if (!quoted_string()) return false;
        // Spaces may follow a quoted value only; after a plain token the next byte has to be ';'
        // or the text must end.
        skip_spaces();
      } else if (token().empty()) {
        return false;
      }
    }
    return true;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }

  // Empty when the cursor is at the end or on another byte; the cursor then stays put, and the
  // callers treat that as a failure.
  std::string_view token() {
    const std::size_t start = pos_;
    while (!at_end() && is_tchar(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  void skip_spaces() {
    while (!at_end() && text_[pos_] == ' ') ++pos_;
  }

  // Visible ASCII and spaces between double quotes; no escapes, not empty.
  bool quoted_string() {
    ++pos_;
    const std::size_t start = pos_;
    while (!at_end() && text_[pos_] != '"' && text_[pos_] >= 0x20 && text_[pos_] <= 0x7E) ++pos_;
    if (at_end() || text_[pos_] != '"' || pos_ == start) return false;
    ++pos_;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return true;  // taken to be JSON
  for (char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  std::string_view type;
  std::string_view subtype;
  if (!MediaTypeParser(*value).parse(type, subtype)) return false;
  // Cutting at the last plus turns json+x into json, but vnd.api+json into vnd.api, which is then
  // refused.
  if (const std::size_t plus = subtype.rfind('+'); plus != std::string_view::npos) {
    subtype = subtype.substr(0, plus);
  }
  return ascii_iequals(type, "application") && ascii_iequals(subtype, "json");
}

}  // namespace tallowen

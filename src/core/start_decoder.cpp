/*
 * Turns the JSON body of a start request into StartParams, or into one DecodeError with a message,
 * line and column. decode_start_params builds a StartBody for a single run, and its steps share
 * one json::Reader that they advance through the text. A step returns false as soon as it or a
 * nested step fails, and its caller hands that false up, so that run can ask the reader for the
 * message and the place.
 */
#include "core/start_decoder.hpp"

#include <optional>
#include <utility>

#include "core/json_reader.hpp"
#include "core/json_wording.hpp"

namespace tallowen {

std::string DecodeError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

constexpr std::string_view BODY_KIND = "struct StartParams";
constexpr std::string_view FIELD_KIND = "a string";
constexpr std::string_view ARRAY_KIND = "struct StartParams with 2 elements";

// The shape of a start body, read in one pass over the JSON reader: an object with the members
// "path" and "arg" (others skipped, none twice) or an array of exactly those two strings.
class StartBody {
 public:
  explicit StartBody(std::string_view body) : in_(body) {}

  // On failure params may already hold a path, since the array form writes it before the second
  // element is read; it is dropped and only the error leaves.
  std::variant<StartParams, DecodeError> run() {
    StartParams params;
    if (decode(params)) return params;
    const json::Location at = in_.failure_location();
    return DecodeError{in_.failure_message(), at.line, at.column};
  }

 private:
  // The opening bracket is consumed here, so read_object and read_array start just inside it and,
  // on success, stop just past the closing one. After that only white space may follow.
  bool decode(StartParams& params) {
    in_.skip_ws();
    if (in_.at_end()) return in_.fail_peeked(json::EOF_VALUE);
    const char c = in_.peek();
    if (c == '{') {
      in_.advance();
      if (!read_object(params)) return false;
    } else if (c == '[') {
      in_.advance();
      if (!read_array(params)) return false;
    } else {
      return type_error(BODY_KIND);
    }
    in_.skip_ws();
    if (!in_.at_end()) return in_.fail_peeked(json::TRAILING_CHARACTERS);
    return true;
  }

  bool read_object(StartParams& params) {
    // Optionals tell a member that never came from one given as an empty string: "path":"" counts
    // as present.
    std::optional<std::string> path;
    std::optional<std::string> arg;
    bool first = true;
    for (;;) {
      in_.skip_ws();
      if (in_.at_end()) return in_.fail_peeked(json::EOF_OBJECT);
      char c = in_.peek();
      if (c == '}') {
        in_.advance();
        // The checks run in this order, so `{}` names only `path`, although both members are
        // missing.
        if (!path) return in_.fail_here("missing field `path`");
        if (!arg) return in_.fail_here("missing field `arg`");
        params.path = std::move(*path);
        params.arg = std::move(*arg);
        return true;
      }
      if (!first) {
        if (c != ',') return in_.fail_peeked(json::EXPECTED_OBJECT_COMMA);
        in_.advance();
        in_.skip_ws();
        if (in_.at_end()) return in_.fail_peeked(json::EOF_VALUE);
        c = in_.peek();
        // Tested before the quote check below; otherwise `{"path":"a",}` would be reported as a
        // key that is not a string.
        if (c == '}') return in_.fail_peeked(json::TRAILING_COMMA);
      }
      first = false;
      if (c != '"') return in_.fail_peeked(json::KEY_NOT_STRING);
      in_.advance();
      std::string name;
      if (!in_.read_string(name)) return false;

      // Stays null for any other name, whose value is then skipped instead of stored.
      std::optional<std::string>* field = nullptr;
      if (name == "path") field = &path;
      if (name == "arg") field = &arg;
      // Noticed before the second value is read, past the white space after the name.
      if (field != nullptr && field->has_value()) {
        in_.skip_ws();
        return in_.fail_here("duplicate field `" + name + "`");
      }
      if (!in_.read_colon()) return false;
      if (field != nullptr) {
        std::string value;
        if (!read_field(value)) return false;
        *field = std::move(value);
      } else if (!in_.skip_value()) {
        return false;
      }
    }
  }

  bool read_array(StartParams& params) {
    in_.skip_ws();
    if (in_.at_end()) return in_.fail_peeked(json::EOF_LIST);
    if (in_.peek() == ']') {
      in_.advance();
      return in_.fail_here("invalid length 0, expected " + std::string(ARRAY_KIND));
    }
    // Element one goes straight into params; no optional is needed because position alone tells
    // which string is which.
    if (!read_field(params.path)) return false;

    in_.skip_ws();
    if (in_.at_end()) return in_.fail_peeked(json::EOF_LIST);
    if (in_.peek() == ']') {
      in_.advance();
      return in_.fail_here("invalid length 1, expected " + std::string(ARRAY_KIND));
    }
    if (in_.peek() != ',') return in_.fail_peeked(json::EXPECTED_LIST_COMMA);
    in_.advance();
    in_.skip_ws();
    if (in_.at_end()) return in_.fail_peeked(json::EOF_VALUE);
    if (in_.peek() == ']') return in_.fail_peeked(json::TRAILING_COMMA);
    if (!read_field(params.arg)) return false;

    // A third element is not read: whatever follows the second is trailing.
    in_.skip_ws();
    if (in_.at_end()) return in_.fail_peeked(json::EOF_LIST);
    if (in_.peek() == ']') {
      in_.advance();
      return true;
    }
    // `["a","b",]` is a trailing comma, while `["a","b","c"]` and `["a","b" x]` both end as
    // trailing characters.
    if (in_.peek() == ',') {
      in_.advance();
      in_.skip_ws();
      if (!in_.at_end() && in_.peek() == ']') return in_.fail_peeked(json::TRAILING_COMMA);
    }
    return in_.fail_peeked(json::TRAILING_CHARACTERS);
  }

  bool read_field(std::string& out) {
    in_.skip_ws();
    if (in_.at_end()) return in_.fail_peeked(json::EOF_VALUE);
    if (in_.peek() != '"') return type_error(FIELD_KIND);
    in_.advance();
    return in_.read_string(out);
  }

  // Reads the value that stands where `expected` should and fails with a type error naming it;
  // syntax errors inside that value come first.
  bool type_error(std::string_view expected) {
    // Callers have ruled out the end of the input, so there is a byte to look at. Only that byte
    // decides which kind of value is read.
    const char c = in_.peek();
    std::string found;
    if (json::starts_literal(c)) {
      json::Literal literal{};
      if (!in_.read_literal(literal)) return false;
      found = json::found_literal(literal);
    } else if (c == '"') {
      in_.advance();
      std::string text;
      if (!in_.read_string(text)) return false;
      found = json::found_string(text);
    } else if (c == '[' || c == '{') {
      // The bracket is not consumed and the contents are not read, so an error inside the list or
      // map cannot replace the type error.
      found = c == '[' ? json::FOUND_SEQUENCE : json::FOUND_MAP;
    } else if (json::starts_number(c)) {
      json::Number number;
      if (!in_.read_number(number)) return false;
      found = json::found_number(number);
    } else {
      return in_.fail_peeked(json::EXPECTED_VALUE);
    }
    return in_.fail_here(json::invalid_type(found, expected));
  }

  json::Reader in_;
};

}  // namespace

// The result owns its strings, so the body needs to live only for the duration of the call.
std::variant<StartParams, DecodeError> decode_start_params(std::string_view body) {
  return StartBody(body).run();
}

}  // namespace tallowen

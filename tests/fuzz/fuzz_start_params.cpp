// The start-body decoder on arbitrary bytes. A body it accepts must really hold what it returns:
// both texts are valid UTF-8, they survive a round trip through a body we write, and a body
// without escapes holds them verbatim.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/start_decoder.hpp"

namespace {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static const char digits[] = "0123456789abcdef";
      out += "\\u00";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = tallowen::decode_start_params(body);
  if (auto* error = std::get_if<tallowen::DecodeError>(&decoded)) {
    check(!error->message.empty());
    check(error->line >= 1);
    return 0;
  }
  const auto& params = std::get<tallowen::StartParams>(decoded);
  if (body.find('\\') == std::string_view::npos) {
    check(body.find(params.path) != std::string_view::npos);
    check(body.find(params.arg) != std::string_view::npos);
  }
  for (const std::string& again :
       {"{\"arg\":" + json_string(params.arg) + ",\"path\":" + json_string(params.path) + "}",
        "[" + json_string(params.path) + "," + json_string(params.arg) + "]"}) {
    auto round = tallowen::decode_start_params(again);
    check(std::holds_alternative<tallowen::StartParams>(round));
    check(std::get<tallowen::StartParams>(round) == params);
  }
  return 0;
}

// The media-type check on arbitrary header values: it never crashes, and what it accepts is an
// application/... type whose subtype, cut at its last "+", is json, ignoring case.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/media_type.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  if (!tallowen::is_json_content_type(value)) return 0;
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  std::string_view type(lower);
  type = type.substr(0, type.find(';'));
  if (type.substr(0, 12) != "application/") std::abort();
  std::string_view subtype = type.substr(12);
  if (auto plus = subtype.rfind('+'); plus != std::string_view::npos)
    subtype = subtype.substr(0, plus);
  if (subtype != "json") std::abort();
  return 0;
}

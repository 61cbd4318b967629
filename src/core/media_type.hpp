#pragma once

#include <optional>
#include <string_view>

namespace tallowen {

// Accepts a missing header and application/json (optionally json+<suffix>), with parameters;
// application/<name>+json is refused.
bool is_json_content_type(std::optional<std::string_view> value);

}  // namespace tallowen

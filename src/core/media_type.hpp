#pragma once

#include <optional>
#include <string_view>

namespace tallowen {

// Accepts a missing header and application/json or application/<anything>+json, any parameters.
bool is_json_content_type(std::optional<std::string_view> value);

}  // namespace tallowen

// The parts of a request target that the routes and the web guard read. Besides the usual
// origin form ("/ping?x"), every HTTP/1.1 server must accept the absolute form
// ("http://127.0.0.1:47890/ping"): it is routed by its path, and its authority names the host.
#pragma once

#include <optional>
#include <string_view>

namespace tallowen {

struct TargetParts {
  std::optional<std::string_view> authority;  // only in the absolute form
  std::string_view path;                      // without the query
};

TargetParts split_target(std::string_view target);

}  // namespace tallowen

#include "core/request_target.hpp"

namespace tallowen {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of a URI scheme followed by "://" at the start of target; 0 when there is none.
std::size_t scheme_prefix(std::string_view target) {
  if (target.empty() || !is_alpha(target.front())) return 0;
  std::size_t i = 1;
  while (i < target.size() && (is_alpha(target[i]) || (target[i] >= '0' && target[i] <= '9') ||
                               target[i] == '+' || target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  return target.substr(i).starts_with("://") ? i + 3 : 0;
}

}  // namespace

TargetParts split_target(std::string_view target) {
  TargetParts parts;
  if (std::size_t prefix = scheme_prefix(target)) {
    target.remove_prefix(prefix);
    const std::size_t end = target.find_first_of("/?#");
    parts.authority = target.substr(0, end);
    target = end == std::string_view::npos ? std::string_view() : target.substr(end);
  }
  parts.path = target.substr(0, target.find('?'));
  return parts;
}

}  // namespace tallowen

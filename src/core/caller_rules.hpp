// Which callers may start and stop: off unless the build names them (the service keeps no settings
// of its own, as with the allowed digest). A rule names the caller's image SHA-256, its user and/or
// a group it acts with; a caller matches a rule when every field the rule names matches, and may go
// on when it matches one rule. A lookup that did not resolve the caller never matches.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/caller.hpp"

namespace tallowen {

struct CallerRule {
  std::string image_sha256;  // lowercase hex; empty: any image
  std::string user;          // a uid in decimal or a SID; empty: any user
  // A gid in decimal, a SID, or "administrators" (the Administrators group on Windows, an
  // effective uid of 0 on Linux); empty: any.
  std::string group;
  bool operator==(const CallerRule&) const = default;
};

// The rules as built: "sha256=<64 hex>,user=<uid or SID>,group=<gid, SID or administrators>" per
// rule, rules separated by ';', each naming at least one field at most once. Empty text: no rules.
// The error names the first fault.
std::variant<std::vector<CallerRule>, std::string> parse_caller_rules(std::string_view text);

// The rules one action is under; none means anyone may ask.
class CallerPolicy {
 public:
  CallerPolicy() = default;
  explicit CallerPolicy(std::vector<CallerRule> rules) : rules_(std::move(rules)) {}

  bool restricted() const { return rules_.has_value(); }
  bool needs_image_digest() const;
  // Why caller may not ask: nullopt when it may. `action` is "start" or "stop". The text is the
  // 403 reply's: "The caller is not allowed to <action>: ..." naming what did not match.
  std::optional<std::string> refusal(const Caller& caller, std::string_view action) const;
  // "sha256=...,user=...; ..." as parsed, or "anyone".
  std::string describe() const;

 private:
  std::optional<std::vector<CallerRule>> rules_;
};

}  // namespace tallowen

/*
 * Turns rule text into CallerRule values and judges a looked-up caller against them. Parsing
 * checks each value and lowercases digests, so that matching afterwards is plain text comparison.
 * A policy walks its rules in order, stops at the first that matches, and otherwise gathers one
 * reason per rule for the refusal text.
 */
#include "core/caller_rules.hpp"

#include <algorithm>

#include "core/ascii.hpp"

namespace tallowen {

namespace {

constexpr std::string_view ADMINISTRATORS = "administrators";
constexpr std::string_view ADMINISTRATORS_SID = "S-1-5-32-544";

// Accepts one to ten digits. The text is never converted to a number, so nothing can overflow
// here.
bool all_digits(std::string_view text) {
  return !text.empty() && text.size() <= 10 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "S-1-" then dash-separated decimal numbers.
bool is_sid(std::string_view text) {
  // "S-1-5-32-544" leaves "5-32-544", checked as "5", "32" and "544". A trailing dash leaves an
  // empty last part, which all_digits rejects.
  if (text.substr(0, 4) != "S-1-") return false;
  text.remove_prefix(4);
  for (;;) {
    const std::size_t dash = text.find('-');
    if (!all_digits(text.substr(0, dash))) return false;
    if (dash == std::string_view::npos) return true;
    text.remove_prefix(dash + 1);
  }
}

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The first field of rule that caller does not match, or empty when it matches them all.
std::string_view mismatch(const CallerRule& rule, const CallerProcess& process) {
  if (!rule.image_sha256.empty() && process.image_sha256 != rule.image_sha256) {
    return "image SHA-256";
  }
  if (!rule.user.empty() && process.user != rule.user) return "user";
  if (!rule.group.empty()) {
    // "administrators" is no group the process lists by that name: user "0" satisfies it whatever
    // its groups, and so does the SID among them.
    const bool member =
        rule.group == ADMINISTRATORS
            ? process.user == "0" || std::find(process.groups.begin(), process.groups.end(),
                                               ADMINISTRATORS_SID) != process.groups.end()
            : std::find(process.groups.begin(), process.groups.end(), rule.group) !=
                  process.groups.end();
    if (!member) return "group";
  }
  return {};
}

}  // namespace

std::variant<std::vector<CallerRule>, std::string> parse_caller_rules(std::string_view text) {
  std::vector<CallerRule> rules;
  // Must come before the loop, which would report blank text as "rule 1 is empty".
  if (trimmed(text).empty()) return rules;
  std::size_t number = 0;
  for (;;) {
    ++number;
    const std::size_t end = text.find(';');
    std::string_view rule_text = trimmed(text.substr(0, end));
    const std::string where = "rule " + std::to_string(number);
    // A closing ';' counts as the start of another rule: "user=0;" fails with "rule 2 is empty".
    if (rule_text.empty()) return where + " is empty";
    CallerRule rule;
    for (;;) {
      const std::size_t comma = rule_text.find(',');
      const std::string_view field = trimmed(rule_text.substr(0, comma));
      const std::size_t equals = field.find('=');
      if (equals == std::string_view::npos) {
        return where + ": '" + std::string(field) + "' is not name=value";
      }
      const std::string_view name = trimmed(field.substr(0, equals));
      const std::string_view value = trimmed(field.substr(equals + 1));
      std::string* slot = nullptr;
      bool valid = false;
      if (name == "sha256") {
        slot = &rule.image_sha256;
        valid = is_hex_digest(value);
      } else if (name == "user") {
        slot = &rule.user;
        valid = all_digits(value) || is_sid(value);
      } else if (name == "group") {
        slot = &rule.group;
        valid = all_digits(value) || is_sid(value) || value == ADMINISTRATORS;
      } else {
        return where + ": unknown field '" + std::string(name) + "' (sha256, user or group)";
      }
      // Only valid, non-empty values are ever stored, so a filled slot means the field came
      // before. Tested ahead of validity, so a malformed repeat is reported as given twice.
      if (!slot->empty()) return where + ": " + std::string(name) + " given twice";
      if (!valid) {
        return where + ": '" + std::string(value) + "' is not a valid " + std::string(name);
      }
      slot->assign(value);
      // mismatch compares exactly, so upper-case digits in a rule are folded to the lowercase
      // form.
      if (name == "sha256") std::transform(slot->begin(), slot->end(), slot->begin(), ascii_lower);
      if (comma == std::string_view::npos) break;
      rule_text.remove_prefix(comma + 1);
    }
    rules.push_back(std::move(rule));
    if (end == std::string_view::npos) return rules;
    text.remove_prefix(end + 1);
  }
}

// False without rules too, so the caller's image need be hashed only when a rule compares it.
bool CallerPolicy::needs_image_digest() const {
  return rules_ && std::any_of(rules_->begin(), rules_->end(),
                               [](const CallerRule& rule) { return !rule.image_sha256.empty(); });
}

std::optional<std::string> CallerPolicy::refusal(const Caller& caller,
                                                 std::string_view action) const {
  if (!rules_) return std::nullopt;
  std::string text = "The caller is not allowed to " + std::string(action) + ": ";
  // Stands before any rule is tried, since mismatch needs a process to read.
  if (caller.status != LookupStatus::Resolved || !caller.process) {
    return text + "it could not be identified (" + std::string(lookup_status_name(caller.status)) +
           ")";
  }
  // An empty list refuses everyone, unlike an absent one, which allows everyone.
  if (rules_->empty()) return text + "no caller is";
  std::string reasons;
  for (std::size_t i = 0; i < rules_->size(); ++i) {
    const std::string_view field = mismatch((*rules_)[i], *caller.process);
    // One full match is enough; reasons gathered from earlier rules are dropped.
    if (field.empty()) return std::nullopt;
    if (!reasons.empty()) reasons += "; ";
    reasons += "rule " + std::to_string(i + 1) + ": its " + std::string(field) + " does not match";
  }
  return text + reasons;
}

std::string CallerPolicy::describe() const {
  if (!rules_) return "anyone";
  if (rules_->empty()) return "nobody";
  std::string out;
  for (const CallerRule& rule : *rules_) {
    if (!out.empty()) out += "; ";
    std::string fields;
    // Fields come out in this fixed order, whatever order they were written in: "group=5, user=0"
    // is described as "user=0,group=5".
    auto add = [&fields](std::string_view name, const std::string& value) {
      if (value.empty()) return;
      if (!fields.empty()) fields += ',';
      fields += std::string(name) + "=" + value;
    };
    add("sha256", rule.image_sha256);
    add("user", rule.user);
    add("group", rule.group);
    out += fields;
  }
  return out;
}

}  // namespace tallowen

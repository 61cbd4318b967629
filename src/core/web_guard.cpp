/*
 * Decides from a request's head whether to refuse it as coming from a web page or as meant for
 * another host, and builds the 403 reply for a refusal. An empty result from web_refusal means
 * that these checks found nothing to refuse.
 */
#include "core/web_guard.hpp"

#include <array>
#include <string_view>

#include "core/ascii.hpp"
#include "core/request_target.hpp"

namespace tallowen {

namespace {

bool is_loopback_host(std::string_view host) {
  constexpr std::string_view PORT_SUFFIX = ":47890";
  // Only this port is cut off; with any other the host keeps its suffix and matches no name.
  if (host.ends_with(PORT_SUFFIX)) host.remove_suffix(PORT_SUFFIX.size());
  constexpr std::array<std::string_view, 3> NAMES = {"127.0.0.1", "localhost", "[::1]"};
  // Clients send the name as written here nearly always: that costs one comparison.
  for (std::string_view name : NAMES) {
    if (host == name) return true;
  }
  for (std::string_view name : NAMES) {
    if (ascii_iequals(host, name)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> web_refusal(const RequestHead& head) {
  if (head.origin) return "Requests from web pages are refused (the request has an Origin header).";
  // A request without this header passes, as does the value none.
  if (head.sec_fetch_site && *head.sec_fetch_site != "none") {
    return "Requests from web pages are refused (the request's Sec-Fetch-Site is not none).";
  }
  // An absolute-form target names its host too; both must be this one.
  const std::optional<std::string_view> authority = split_target(head.target).authority;
  // Each is checked only if present, and one foreign name is enough to refuse.
  if ((head.host && !is_loopback_host(*head.host)) ||
      (authority && !is_loopback_host(*authority))) {
    return "Requests for another host are refused: this service answers only for 127.0.0.1, "
           "localhost and [::1].";
  }
  return std::nullopt;
}

Reply web_refusal_reply(std::string reason) {
  return Reply{403, TEXT_PLAIN_UTF8, std::move(reason)};
}

}  // namespace tallowen

// What the route tree sees of an HTTP/1.x request head parsed by Beast.
#pragma once

#include <optional>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "core/request.hpp"

namespace tallowen::http {

inline std::string_view to_std(boost::beast::string_view text) {
  return std::string_view(text.data(), text.size());
}

// The first occurrence of a header, if any.
template <typename Allocator, typename Name>
std::optional<std::string_view> first_field(
    const boost::beast::http::basic_fields<Allocator>& fields, Name name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return to_std(it->value());
}

// Views into `request`, valid while it lives. One pass over the fields, in the order they came,
// keeps the first occurrence of each header the routes read.
template <typename Allocator>
RequestHead head_of(
    const boost::beast::http::request_header<boost::beast::http::basic_fields<Allocator>>&
        request) {
  namespace bhttp = boost::beast::http;
  RequestHead head;
  head.method = to_std(request.method_string());
  head.target = to_std(request.target());
  for (const auto& field : request) {
    auto keep_first = [&field](std::optional<std::string_view>& slot) {
      if (!slot) slot = to_std(field.value());
    };
    switch (field.name()) {
      case bhttp::field::content_type:
        keep_first(head.content_type);
        break;
      case bhttp::field::host:
        keep_first(head.host);
        break;
      case bhttp::field::origin:
        keep_first(head.origin);
        break;
      case bhttp::field::unknown:
        if (boost::beast::iequals(field.name_string(), "sec-fetch-site")) {
          keep_first(head.sec_fetch_site);
        }
        break;
      default:
        break;
    }
  }
  return head;
}

}  // namespace tallowen::http

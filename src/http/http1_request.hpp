// What the route tree sees of an HTTP/1.x request head parsed by Beast.
#pragma once

#include <optional>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "core/request.hpp"
#include "http/exchange.hpp"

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

// The field a header parsed by Beast stands for, if the routes read it.
inline std::optional<RouteField> route_field(boost::beast::http::field name,
                                             boost::beast::string_view name_text) {
  namespace bhttp = boost::beast::http;
  switch (name) {
    case bhttp::field::content_type:
      return RouteField::ContentType;
    case bhttp::field::host:
      return RouteField::Host;
    case bhttp::field::origin:
      return RouteField::Origin;
    case bhttp::field::unknown:
      if (boost::beast::iequals(name_text, "sec-fetch-site")) return RouteField::SecFetchSite;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Views into `request`, valid while it lives. One pass over the fields, in the order they came,
// keeps the first occurrence of each header the routes read.
template <typename Allocator>
void read_route_fields(
    const boost::beast::http::request_header<boost::beast::http::basic_fields<Allocator>>& request,
    RouteFields<std::string_view>& fields) {
  fields.clear();
  fields.set_method(to_std(request.method_string()));
  fields.set_target(to_std(request.target()));
  for (const auto& field : request) {
    if (auto name = route_field(field.name(), field.name_string())) {
      fields.keep_first(*name, to_std(field.value()));
    }
  }
}

template <typename Allocator>
RequestHead head_of(
    const boost::beast::http::request_header<boost::beast::http::basic_fields<Allocator>>&
        request) {
  RouteFields<std::string_view> fields;
  read_route_fields(request, fields);
  return fields.head();
}

}  // namespace tallowen::http

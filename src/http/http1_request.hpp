// What the route tree sees of an HTTP/1.x request head parsed by Beast.
#pragma once

#include <optional>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "core/request.hpp"

namespace tallowen::http {

inline std::string_view to_std(boost::beast::string_view text) {
  return std::string_view(text.data(), text.size());
}

// The first occurrence of a header, if any.
template <typename Name>
std::optional<std::string_view> first_field(const boost::beast::http::fields& fields, Name name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return to_std(it->value());
}

// Views into `request`, valid while it lives.
inline RequestHead head_of(const boost::beast::http::request_header<>& request) {
  namespace bhttp = boost::beast::http;
  RequestHead head;
  head.method = to_std(request.method_string());
  head.target = to_std(request.target());
  head.content_type = first_field(request, bhttp::field::content_type);
  head.host = first_field(request, bhttp::field::host);
  head.origin = first_field(request, bhttp::field::origin);
  head.sec_fetch_site = first_field(request, boost::beast::string_view("sec-fetch-site"));
  return head;
}

}  // namespace tallowen::http

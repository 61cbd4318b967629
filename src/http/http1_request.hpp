// What the route tree sees of an HTTP/1.x request head parsed by Beast.
#pragma once

#include <cstdint>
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

// What makes a request head impossible to answer safely: its body cannot be framed, so what
// follows it could be read as a request of its own, or the header that names its host or its
// origin is ambiguous, so the web guard could be shown one value while another means something
// else. Such a request is refused 400 and its connection closed.
enum class HeadFault : std::uint8_t {
  DuplicateHost,
  DuplicateOrigin,
  DuplicateSecFetchSite,
  MissingHost,
  UnframedBody,
};

inline std::string_view head_fault_text(HeadFault fault) {
  switch (fault) {
    case HeadFault::DuplicateHost:
      return "Bad request: duplicate Host header";
    case HeadFault::DuplicateOrigin:
      return "Bad request: duplicate Origin header";
    case HeadFault::DuplicateSecFetchSite:
      return "Bad request: duplicate Sec-Fetch-Site header";
    case HeadFault::MissingHost:
      return "Bad request: missing Host header";
    case HeadFault::UnframedBody:
      return "Bad request: Transfer-Encoding does not end with chunked";
  }
  return "Bad request";
}

// Views into `request`, valid while it lives. One pass over the fields, in the order they came,
// keeps the first occurrence of each header the routes read, and finds what is wrong with the
// head, if anything. `chunked`: the parser frames the body as chunked, which it does only when
// the last transfer coding is chunked.
template <typename Allocator>
std::optional<HeadFault> read_route_fields(
    const boost::beast::http::request_header<boost::beast::http::basic_fields<Allocator>>& request,
    RouteFields<std::string_view>& fields, bool chunked) {
  namespace bhttp = boost::beast::http;
  fields.clear();
  fields.set_method(to_std(request.method_string()));
  fields.set_target(to_std(request.target()));
  std::optional<HeadFault> fault;
  bool host = false, origin = false, sec_fetch_site = false, transfer_encoding = false;
  auto once = [&fault](bool& seen, HeadFault duplicate) {
    if (seen && !fault) fault = duplicate;
    seen = true;
  };
  for (const auto& field : request) {
    if (field.name() == bhttp::field::transfer_encoding) {
      transfer_encoding = true;
      continue;
    }
    const auto name = route_field(field.name(), field.name_string());
    if (!name) continue;
    switch (*name) {
      case RouteField::Host:
        once(host, HeadFault::DuplicateHost);
        break;
      case RouteField::Origin:
        once(origin, HeadFault::DuplicateOrigin);
        break;
      case RouteField::SecFetchSite:
        once(sec_fetch_site, HeadFault::DuplicateSecFetchSite);
        break;
      default:
        break;
    }
    fields.keep_first(*name, to_std(field.value()));
  }
  if (fault) return fault;
  // HTTP/1.0 predates Host; an absolute-form target does not stand in for it.
  if (!host && request.version() >= 11) return HeadFault::MissingHost;
  if (transfer_encoding && !chunked) return HeadFault::UnframedBody;
  return std::nullopt;
}

// What the routes would see of a head, whatever its faults.
template <typename Allocator>
RequestHead head_of(
    const boost::beast::http::request_header<boost::beast::http::basic_fields<Allocator>>&
        request) {
  RouteFields<std::string_view> fields;
  read_route_fields(request, fields, false);
  return fields.head();
}

}  // namespace tallowen::http

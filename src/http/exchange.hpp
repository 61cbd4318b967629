// What both engines do with one request between the wire and the request side: keep the first
// occurrence of each header the routes read, gather a start body up to MAX_BODY_SIZE, hand the
// complete request over for a reply or a job, and leave the body out of a reply to HEAD.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/request.hpp"
#include "core/request_handler.hpp"
#include "http/start_budget.hpp"

namespace tallowen::http {

// The headers the routes read, besides the method and the target.
enum class RouteField : std::uint8_t { ContentType, Host, Authority, Origin, SecFetchSite };

// The names of the headers the routes read, as HTTP/2 sends them (lowercase).
inline constexpr std::array<std::pair<std::string_view, RouteField>, 5> ROUTE_FIELD_NAMES{{
    {":authority", RouteField::Authority},
    {"host", RouteField::Host},
    {"content-type", RouteField::ContentType},
    {"origin", RouteField::Origin},
    {"sec-fetch-site", RouteField::SecFetchSite},
}};

// Each of those names has a length of its own: the length picks the one name to compare with.
inline constexpr auto ROUTE_FIELD_BY_LENGTH = [] {
  std::array<std::int8_t, 16> by_length{};
  by_length.fill(-1);
  for (std::size_t i = 0; i < ROUTE_FIELD_NAMES.size(); ++i) {
    std::int8_t& slot = by_length.at(ROUTE_FIELD_NAMES[i].first.size());
    if (slot >= 0) throw "two route field names of one length";  // stops the build
    slot = static_cast<std::int8_t>(i);
  }
  return by_length;
}();

// The field an HTTP/2 header name stands for, if the routes read it. Inline, and one comparison
// at most: it runs for every header of every HTTP/2 request.
inline std::optional<RouteField> route_field(std::string_view name) {
  if (name.size() >= ROUTE_FIELD_BY_LENGTH.size()) return std::nullopt;
  const int index = ROUTE_FIELD_BY_LENGTH[name.size()];
  if (index < 0) return std::nullopt;
  const auto& [text, field] = ROUTE_FIELD_NAMES[static_cast<std::size_t>(index)];
  if (name != text) return std::nullopt;
  return field;
}

// A request's method, target and the first occurrence of each header the routes read, as the
// request side sees them. Text is std::string_view where the engine's parser keeps the head while
// the request is answered (HTTP/1.1): the head then views the parser's fields. It is std::string
// where the bytes only pass by (HTTP/2): each value is copied once, and the head views the copy,
// which is why a RouteFields never moves.
template <typename Text>
class RouteFields {
 public:
  RouteFields() = default;
  RouteFields(const RouteFields&) = delete;
  RouteFields& operator=(const RouteFields&) = delete;

  void set_method(std::string_view method) { head_.method = keep(method_, method); }
  void set_target(std::string_view target) { head_.target = keep(target_, target); }

  // :authority stands for Host whichever came first.
  void keep_first(RouteField field, std::string_view value) {
    std::optional<std::string_view>* slot = nullptr;
    switch (field) {
      case RouteField::ContentType:
        slot = &head_.content_type;
        break;
      case RouteField::Host:
        if (has_authority_) return;
        slot = &head_.host;
        break;
      case RouteField::Authority:
        if (has_authority_) return;
        has_authority_ = true;
        head_.host.reset();
        slot = &head_.host;
        break;
      case RouteField::Origin:
        slot = &head_.origin;
        break;
      case RouteField::SecFetchSite:
        slot = &head_.sec_fetch_site;
        break;
    }
    if (!*slot) *slot = keep(values_[static_cast<std::size_t>(field)], value);
  }

  // Valid while this lives (and, for views, while what they view lives).
  const RequestHead& head() const { return head_; }

  // Ready for the next request's head.
  void clear() {
    head_ = RequestHead{};
    has_authority_ = false;
  }

 private:
  static constexpr bool OWNED = !std::is_same_v<Text, std::string_view>;

  static std::string_view keep([[maybe_unused]] Text& store, std::string_view value) {
    if constexpr (!OWNED) {
      return value;
    } else {
      store = value;
      return store;
    }
  }

  RequestHead head_;
  bool has_authority_ = false;
  // The copies the head views when Text owns them; unused for views.
  Text method_{};
  Text target_{};
  std::array<Text, 5> values_{};
};

// A start body admitted to be read must have arrived whole this long after its admission; after
// that its lease goes back and its request is answered with BODY_TIME_TEXT, so that clients that
// stop sending cannot keep the budget from the others. Live clients, however slow, send a start
// body of at most 1 MiB well within it.
inline constexpr auto BODY_TIME_LIMIT = std::chrono::seconds(10);
inline constexpr std::string_view BODY_TIME_TEXT = "body not received in time";

// A start body, gathered whole up to MAX_BODY_SIZE, or why its read failed.
class GatheredBody {
 public:
  // Adds the next bytes. False once the body outgrows MAX_BODY_SIZE: nothing is kept then, and
  // the read has failed with BODY_LIMIT_TEXT.
  bool append(std::string_view bytes);
  // The read failed, with the engine's text.
  void fail(std::string text) { body_.read_error = std::move(text); }
  std::size_t size() const { return body_.bytes.size(); }
  // Room for `bytes` in all, so that a body that arrives in small pieces holds no more.
  void reserve(std::size_t bytes) { body_.bytes.reserve(bytes); }
  // Empties it, giving its memory back.
  void clear();

 private:
  friend Routed hand_over(RequestHandler&, const RequestHead&, const ConnectionEnds&,
                          std::string_view, GatheredBody&, StartBudget::Lease&);
  RequestBody body_;
};

// Hands a complete request, with its body as gathered and the connection it came on (its ends, and
// protocol, a constant in static storage), to the request side: a reply now, or a job. The body is
// cleared after. The lease of a start body then keeps only what a queued start holds,
// about its body; any other answer gives all of it back.
Routed hand_over(RequestHandler& requests, const RequestHead& head, const ConnectionEnds& ends,
                 std::string_view protocol, GatheredBody& body, StartBudget::Lease& lease);

// A reply to HEAD carries the headers the GET would have had, Content-Length included, and no
// body.
inline bool reply_carries_body(std::string_view method) { return method != "HEAD"; }

}  // namespace tallowen::http

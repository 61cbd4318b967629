#include "http/http1_session.hpp"

#include <algorithm>
#include <cstdint>

#include <limits>
#include <tuple>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "http/http1_request.hpp"

namespace tallowen::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Once the parser has read the last chunk's line ("0\r\n") and asked for more, Beast asserts
// (where assertions are on) that it is fed again with at least 5 bytes. The body has that many
// left ("0\r\n\r\n"), so waiting for them never stalls it. `rest` starts where the parser
// stopped, at an unfinished chunk line or trailer section.
bool last_chunk_line_only(std::string_view rest) {
  return rest.size() < 5 && rest.starts_with('0') && rest.find("\r\n") != std::string_view::npos;
}

asio::const_buffer rest_of(std::string_view bytes, std::size_t used,
                           std::size_t most = std::string_view::npos) {
  return asio::const_buffer(bytes.data() + used, std::min(bytes.size() - used, most));
}

}  // namespace

Http1Session::Http1Session(RequestHandler& requests, ConnectionEnds ends)
    : requests_(requests), ends_(ends) {
  next();
}

void Http1Session::next() {
  parser_.reset();  // gives back everything taken from the arena
  arena_.reset();
  parser_.emplace(std::piecewise_construct, std::make_tuple(),
                  std::make_tuple(ArenaAllocator<char>(arena_)));
  // Bounded here, not by the parser: an ignored body is read and dropped whatever its size.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  body_.clear();
  gather_ = false;
  continue_due_ = false;
  close_after_ = false;
  line_unfinished_ = false;
  fault_.reset();
  state_ = State::Head;
}

Http1Session::Event Http1Session::feed(std::string_view bytes, std::size_t& used) {
  switch (state_) {
    case State::Head:
      return feed_head(bytes, used);
    case State::Admission:
      return Event::StartBodyAhead;
    case State::Body:
      return begin_body(bytes, used);
    case State::Answering:
      return Event::Request;
    case State::Ended:
      break;
  }
  return Event::Close;
}

Http1Session::Event Http1Session::feed_head(std::string_view bytes, std::size_t& used) {
  while (!parser_->is_header_done()) {
    // The parser is fed everything not yet used each time, as Beast's reads do: its head limit
    // and its search for the blank line both count on it.
    if (used == bytes.size()) return Event::NeedBytes;
    beast::error_code error;
    used += parser_->put(rest_of(bytes, used), error);
    if (error == bhttp::error::need_more) return Event::NeedBytes;
    if (error) return end();  // a malformed request: this connection ends
  }

  const auto& request = parser_->get();
  fault_ = read_route_fields(request, fields_, parser_->chunked());
  if (fault_) {
    // Whatever follows cannot be trusted to be the next request.
    close_after_ = true;
    return answer();
  }
  const BodyUse use = requests_.body_use(fields_.head());
  gather_ = use == BodyUse::Gather;
  if (use == BodyUse::Unread) {
    // Answered without reading the body; if one follows, the connection cannot be reused.
    close_after_ = !parser_->is_done();
    return answer();
  }
  if (!parser_->is_done()) {
    auto expect = first_field(request, bhttp::field::expect);
    continue_due_ = expect && beast::iequals(beast::string_view(expect->data(), expect->size()),
                                             "100-continue");
  }
  state_ = State::Body;
  if (gather_ && !parser_->is_done()) {
    state_ = State::Admission;
    return Event::StartBodyAhead;
  }
  return begin_body(bytes, used);
}

std::optional<std::size_t> Http1Session::declared_length() const {
  if (!parser_) return std::nullopt;
  const auto length = parser_->content_length();
  if (!length) return std::nullopt;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*length, MAX_BODY_SIZE + 1));
}

void Http1Session::admit_start_body() {
  if (state_ == State::Admission) state_ = State::Body;
}

Http1Session::Event Http1Session::begin_body(std::string_view bytes, std::size_t& used) {
  if (continue_due_) {
    continue_due_ = false;
    return Event::SendContinue;
  }
  return feed_body(bytes, used);
}

Http1Session::Event Http1Session::feed_body(std::string_view bytes, std::size_t& used) {
  while (!parser_->is_done()) {
    if (used == bytes.size()) return Event::NeedBytes;
    if (line_unfinished_ && last_chunk_line_only(bytes.substr(used))) return Event::NeedBytes;
    auto& body = parser_->get().body();
    body.data = scratch_.data();
    body.size = scratch_.size();
    beast::error_code error;
    // A chunk line or trailer section that ends past the bound is refused as one that has not
    // ended yet, however the bytes came: one byte past it is all the parser is shown at once.
    // Body bytes come out at most a scratch buffer at a time anyway.
    used += parser_->put(rest_of(bytes, used, MAX_CHUNK_HEADER_SIZE + 1), error);
    if (error == bhttp::error::need_buffer) error = {};
    const std::size_t got = scratch_.size() - body.size;
    if (error && error != bhttp::error::need_more) return body_failed(error.message());
    if (gather_ && !body_.append(std::string_view(scratch_.data(), got))) {
      close_after_ = true;
      return answer();
    }
    line_unfinished_ = error == bhttp::error::need_more;
    if (error) {
      // An unfinished chunk line or trailer section, fed again with what follows: bounded here,
      // since the parser keeps asking for more until its end comes.
      if (bytes.size() - used > MAX_CHUNK_HEADER_SIZE) {
        return body_failed(std::string(CHUNK_HEADER_LIMIT_TEXT));
      }
      return Event::NeedBytes;
    }
  }
  return answer();
}

Http1Session::Event Http1Session::end_of_input() {
  if (state_ != State::Body || !parser_->got_some()) return end();
  // What Beast's reads do at the end of the stream: a body cut short is a failed read.
  beast::error_code error;
  parser_->put_eof(error);
  if (error) return body_failed(error.message());
  return parser_->is_done() ? answer() : end();
}

Http1Session::Event Http1Session::read_failed(const boost::system::error_code& error) {
  if (state_ != State::Body) return end();
  return body_failed(error.message());
}

Http1Session::Event Http1Session::body_too_slow() {
  if (state_ != State::Body) return end();
  return body_failed(std::string(BODY_TIME_TEXT));
}

Http1Session::Event Http1Session::body_failed(std::string message) {
  // The start route answers a failed read of its body; any other request just ends.
  if (!gather_) return end();
  body_.fail(std::move(message));
  close_after_ = true;
  return answer();
}

Http1Session::Event Http1Session::answer() {
  state_ = State::Answering;
  return Event::Request;
}

Http1Session::Event Http1Session::end() {
  state_ = State::Ended;
  return Event::Close;
}

Routed Http1Session::take_routed(StartBudget::Lease& lease) {
  if (fault_) {
    lease.release();
    return Reply{400, TEXT_PLAIN_UTF8, std::string(head_fault_text(*fault_))};
  }
  const std::string_view protocol = parser_->get().version() >= 11 ? "HTTP/1.1" : "HTTP/1.0";
  return hand_over(requests_, fields_.head(), ends_, protocol, body_, lease);
}

ReplyPlan Http1Session::plan(const Reply& reply) const {
  const auto& request = parser_->get();
  ReplyPlan plan;
  const bool keep_alive = request.keep_alive() && !close_after_;
  plan.head = {request.version(), reply.status, reply.content_type, keep_alive, reply.body.size()};
  plan.with_body = reply_carries_body(fields_.head().method);
  plan.after = close_after_ ? AfterReply::Linger
                            : (keep_alive ? AfterReply::NextRequest : AfterReply::Close);
  return plan;
}

}  // namespace tallowen::http

// Arbitrary bytes through Beast's HTTP/1.1 request parser, as a connection reads them, into the
// route tree: each parsed request is answered (hub jobs are not run: they would touch files).
#include <cstdint>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/hub.hpp"
#include "core/routes.hpp"
#include "http/http1_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bhttp = boost::beast::http;
  static tallowen::Hub hub(std::string(64, 'a'));
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.body_limit(tallowen::MAX_BODY_SIZE);
    boost::beast::error_code error;
    std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), error);
    if (error || used == 0 || !parser.is_done()) return 0;
    input.remove_prefix(used);
    const auto& request = parser.get();
    tallowen::RequestHead head = tallowen::http::head_of(request);
    tallowen::RequestBody body;
    if (tallowen::body_use(head) == tallowen::BodyUse::Gather) body.bytes = request.body();
    tallowen::Routed routed = tallowen::answer_request(head, std::move(body), hub);
    if (auto* reply = std::get_if<tallowen::Reply>(&routed)) {
      if (reply->status < 200 || reply->status > 499) __builtin_trap();
    }
  }
  return 0;
}

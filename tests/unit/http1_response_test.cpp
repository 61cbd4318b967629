// The HTTP/1.x reply head written by hand must be byte for byte what Beast's serializer writes for
// the same response, over every version, status, content type and keep-alive choice the
// connection can hand it.
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/beast/http.hpp>

#include "core/request.hpp"
#include "http/http1_response.hpp"

namespace {

namespace bhttp = boost::beast::http;

std::string beast_head(const tallowen::http::ResponseHead& head, std::string body) {
  bhttp::response<bhttp::string_body> response;
  response.version(head.version);
  response.result(head.status);
  if (!head.content_type.empty()) {
    response.set(bhttp::field::content_type,
                 boost::beast::string_view(head.content_type.data(), head.content_type.size()));
  }
  response.body() = std::move(body);
  response.keep_alive(head.keep_alive);
  response.prepare_payload();
  std::ostringstream out;
  out << response.base();
  return out.str();
}

TEST(ResponseHead, MatchesBeastsSerializer) {
  const std::string digest(64, 'f');
  for (unsigned version : {10u, 11u}) {
    for (unsigned status : {200u, 400u, 403u, 404u, 405u, 415u, 500u}) {
      for (std::string_view type :
           {std::string_view(), tallowen::TEXT_PLAIN_UTF8, tallowen::TEXT_PLAIN}) {
        for (bool keep_alive : {true, false}) {
          for (const std::string& body : {std::string(), digest}) {
            const tallowen::http::ResponseHead head{version, status, type, keep_alive, body.size()};
            std::string ours = "stale text from an earlier reply";
            tallowen::http::format_response_head(ours, head);
            EXPECT_EQ(ours, beast_head(head, body))
                << "version " << version << ", status " << status << ", type '" << type
                << "', keep-alive " << keep_alive << ", body " << body.size();
          }
        }
      }
    }
  }
}

}  // namespace

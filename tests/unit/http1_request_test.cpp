// What the route tree sees of an HTTP/1.x head: the first occurrence of each header it reads,
// whatever the case of the name, and nothing for a header that is absent.
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/beast/http.hpp>

#include "http/http1_request.hpp"

namespace {

namespace bhttp = boost::beast::http;
using Field = std::optional<std::string_view>;

// An unset field means the header must be absent, while "" means it was sent with an empty value,
// as in the last case's Host.
struct Case {
  std::string_view wire;
  Field content_type, host, origin, sec_fetch_site;
};

TEST(RequestHead, KeepsTheFirstOccurrenceOfEachHeaderTheRoutesRead) {
  const Case cases[] = {
      {"GET /ping HTTP/1.1\r\n\r\n", {}, {}, {}, {}},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nUser-Agent: x\r\n\r\n",
       {},
       "127.0.0.1:47890",
       {},
       {}},
      {"POST /start HTTP/1.1\r\ncontent-type: application/json\r\nHOST: a\r\n"
       "Content-Type: text/plain\r\nhost: b\r\nContent-Length: 0\r\n\r\n",
       "application/json",
       "a",
       {},
       {}},
      {"GET /ping HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\nOrigin: http://x\r\n"
       "sec-fetch-site: none\r\norigin: http://y\r\n\r\n",
       {},
       {},
       "http://x",
       "cross-site"},
      {"GET /ping HTTP/1.1\r\nSEC-FETCH-SITE: none\r\nSec-Fetch-Mode: cors\r\nHost:\r\n\r\n",
       {},
       "",
       {},
       "none"},
  };
  for (const Case& c : cases) {
    bhttp::request_parser<bhttp::empty_body> parser;
    boost::beast::error_code error;
    // Each wire text is a whole head that ends with its blank line, so a single put must finish
    // the header. A case with a cut head would stop at the assertions below.
    parser.put(boost::asio::buffer(c.wire.data(), c.wire.size()), error);
    ASSERT_FALSE(error) << c.wire;
    ASSERT_TRUE(parser.is_header_done()) << c.wire;
    const tallowen::RequestHead head = tallowen::http::head_of(parser.get());
    EXPECT_EQ(head.content_type, c.content_type) << c.wire;
    EXPECT_EQ(head.host, c.host) << c.wire;
    EXPECT_EQ(head.origin, c.origin) << c.wire;
    EXPECT_EQ(head.sec_fetch_site, c.sec_fetch_site) << c.wire;
    // The expected target is cut from the request line, between the first space and " HTTP". In
    // "GET /ping HTTP/1.1" these are at 3 and 9, so the cut starts at 4 and takes 9 - 3 - 1 = 5
    // characters, "/ping". A target that itself contains a space would break this.
    EXPECT_EQ(head.target,
              c.wire.substr(c.wire.find(' ') + 1, c.wire.find(" HTTP") - c.wire.find(' ') - 1));
    EXPECT_EQ(head.method, c.wire.substr(0, c.wire.find(' ')));
  }
}

}  // namespace

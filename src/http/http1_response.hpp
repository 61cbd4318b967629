// The head of an HTTP/1.x reply, written as text into a buffer the connection reuses: the bytes
// Beast's response serializer writes for the same response, without building its field list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallowen::http {

struct ResponseHead {
  unsigned version = 11;  // 10 * major + minor, as the request had it
  unsigned status = 200;
  std::string_view content_type;  // empty: no Content-Type header
  bool keep_alive = true;
  std::size_t content_length = 0;
};

// Replaces `out` with the status line (standard reason phrase), Content-Type, the Connection
// header the version needs to say keep_alive, Content-Length and the blank line.
void format_response_head(std::string& out, const ResponseHead& head);

}  // namespace tallowen::http

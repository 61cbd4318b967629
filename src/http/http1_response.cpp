/*
 * Builds a reply's head by patching digits into a fixed status line and appending the headers to
 * the caller's string, whose capacity is reused from one reply to the next.
 */
#include "http/http1_response.hpp"

#include <charconv>
#include <ostream>  // Beast's status header uses std::ostream without including it

#include <boost/beast/http/status.hpp>

namespace tallowen::http {

void format_response_head(std::string& out, const ResponseHead& head) {
  namespace bhttp = boost::beast::http;
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(head.status));
  // Digits are overwritten in place: version 10 with status 404 gives "HTTP/1.0 404 ". Each field
  // has a fixed width, so the status must have three digits.
  char status_line[] = "HTTP/1.1 200 ";
  status_line[5] = static_cast<char>('0' + head.version / 10);
  status_line[7] = static_cast<char>('0' + head.version % 10);
  status_line[9] = static_cast<char>('0' + head.status / 100 % 10);
  status_line[10] = static_cast<char>('0' + head.status / 10 % 10);
  status_line[11] = static_cast<char>('0' + head.status % 10);
  // The size less one leaves out the array's terminating null.
  out.assign(status_line, sizeof status_line - 1);
  out.append(reason.data(), reason.size());
  out += "\r\n";
  if (!head.content_type.empty()) {
    out += "Content-Type: ";
    out += head.content_type;
    out += "\r\n";
  }
  // HTTP/1.1 keeps the connection unless told to close; HTTP/1.0 closes unless told to keep it.
  if (head.version < 11 && head.keep_alive) out += "Connection: keep-alive\r\n";
  if (head.version >= 11 && !head.keep_alive) out += "Connection: close\r\n";
  // A 64-bit length has at most 20 digits, so the conversion cannot run out of room. It writes no
  // terminator, hence the append up to `end`.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, head.content_length).ptr;
  out += "Content-Length: ";
  out.append(digits, end);
  out += "\r\n";
  out += "\r\n";
}

}  // namespace tallowen::http

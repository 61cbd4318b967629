// The two HTTP engines' entry points: the listener reads the first bytes of a connection and hands
// it to one of them.
#pragma once

#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "core/connection_ends.hpp"
#include "http/server_context.hpp"

namespace tallowen::http {

// The HTTP/2 client connection preface; a connection that opens with it is served as h2c.
inline constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves a connection as HTTP/1.x; `received` holds the bytes already read from it, `ends` its
// ends as accepted.
void serve_http1(Socket socket, boost::beast::flat_buffer received, const ConnectionEnds& ends,
                 ServerContext& context);

// Serves a connection as cleartext HTTP/2; `received` holds the bytes already read from it, `ends`
// its ends as accepted.
void serve_http2(Socket socket, std::string_view received, const ConnectionEnds& ends,
                 ServerContext& context);

}  // namespace tallowen::http

/*
 * Carries out one client verb as a single blocking HTTP exchange and turns its result into output
 * and an exit code. run_client_verb checks the operand count, has start_body build the JSON for a
 * start, and passes the request to exchange. That returns either a Reply, whatever its status, or
 * a NoReply with the reason. A reply's body goes to standard output before outcome maps it to an
 * exit code, so a refusal's text is seen as well.
 */
#include "tools/tallowenctl/client.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace tallowen::ctl {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// An error's text; the code alone where the system has no text for it.
std::string describe(const boost::system::error_code& error) {
  std::string text = error.message();
  // Drops the trailing full stop and line break, so the text fits at the end of a longer message:
  // "Access is denied.\r\n" becomes "Access is denied". Text made only of such characters becomes
  // empty and falls back to the code.
  const std::size_t end = text.find_last_not_of(" \t\r\n.");
  text.erase(end == std::string::npos ? 0 : end + 1);
  if (text.empty() || text.starts_with("Unknown error")) {
    text = "error " + std::to_string(error.value());
  }
  return text;
}

void write_body(const std::string& body) {
  // Also keeps back() below from being called on an empty string.
  if (body.empty()) return;
  std::fwrite(body.data(), 1, body.size(), stdout);
  if (body.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

std::string json_string(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    // char may be signed: without the cast, UTF-8 bytes from 0x80 up would be negative, pass the
    // test for control characters and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += HEX[byte >> 4];
          out += HEX[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string start_body(std::string_view path, std::string_view arg) {
  return "{\"path\": " + json_string(path) + ", \"arg\": " + json_string(arg) + "}";
}

ExitCode outcome(const Reply& reply, bool is_start) {
  // The status comes first: a body is only read as a launch result when the status is 200.
  if (reply.status != 200) return EXIT_REJECTED;
  if (!is_start || reply.body.empty()) return EXIT_OK;
  return reply.body.starts_with(REFUSAL_PREFIX) ? EXIT_START_REFUSED : EXIT_LAUNCH_FAILED;
}

std::variant<Reply, NoReply> exchange(bool post, std::string_view target, std::string body,
                                      std::string_view content_type) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(CONTROL_HOST), CONTROL_PORT);
  socket.connect(endpoint, error);
  if (error) {
    return NoReply{"cannot connect to " + std::string(CONTROL_HOST) + ":" +
                   std::to_string(CONTROL_PORT) + ": " + describe(error)};
  }

  http::request<http::string_body> request(post ? http::verb::post : http::verb::get,
                                           std::string(target), 11);
  request.set(http::field::host, std::string(CONTROL_HOST) + ":" + std::to_string(CONTROL_PORT));
  request.set(http::field::user_agent, "tallowenctl");
  request.set(http::field::connection, "close");
  if (!content_type.empty()) request.set(http::field::content_type, std::string(content_type));
  request.body() = std::move(body);
  // Sets Content-Length from the body, so it must follow the body's assignment. A stop, which has
  // no body, is sent with a length of 0.
  if (post) request.prepare_payload();
  http::write(socket, request, error);
  if (error) return NoReply{"sending the request failed: " + describe(error)};

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 64 << 20 is 67108864 bytes (64 MiB); a longer body makes the read fail and ends as a NoReply.
  parser.body_limit(64 << 20);
  http::read(socket, buffer, parser, error);
  if (error) return NoReply{"no complete answer from the service: " + describe(error)};
  const auto& response = parser.get();
  // The whole reply has been read by now, so an error from the shutdown is ignored.
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, error);
  return Reply{response.result_int(), std::string(response.reason()), response.body()};
}

bool is_client_verb(std::string_view verb) {
  return verb == "ping" || verb == "start" || verb == "stop" || verb == "logs";
}

int run_client_verb(const std::vector<std::string>& args) {
  // at throws on an empty vector, so the caller must pass at least the verb.
  const std::string& verb = args.at(0);
  const bool is_start = verb == "start";
  const std::size_t operands = args.size() - 1;
  if (is_start ? (operands < 1 || operands > 2) : operands != 0) {
    std::fprintf(
        stderr, "tallowenctl: %s\n",
        is_start ? "start takes PATH and an optional ARG" : (verb + " takes no arguments").c_str());
    return EXIT_USAGE;
  }

  std::variant<Reply, NoReply> answer;
  if (is_start) {
    answer = exchange(true, "/start", start_body(args[1], operands == 2 ? args[2] : ""),
                      "application/json");
  } else {
    // Of the verbs that get here only stop is a POST; ping and logs are GETs. The verb doubles as
    // the path, as in "/logs".
    answer = exchange(verb == "stop", "/" + verb);
  }
  if (const auto* none = std::get_if<NoReply>(&answer)) {
    std::fprintf(stderr, "tallowenctl: the service is unreachable: %s\n", none->reason.c_str());
    return EXIT_UNREACHABLE;
  }
  const Reply& reply = std::get<Reply>(answer);
  write_body(reply.body);
  if (reply.status != 200) {
    std::fprintf(stderr, "tallowenctl: the service answered %u %s\n", reply.status,
                 reply.reason.c_str());
  }
  return outcome(reply, is_start);
}

}  // namespace tallowen::ctl

// The client verbs of tallowenctl: one HTTP/1.1 exchange with the service on 127.0.0.1:47890 per
// verb, and what its answer means as an exit code. Portable.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/control_api.hpp"

namespace tallowen::ctl {

// The tool's exit codes, documented in its --help.
enum ExitCode : int {
  EXIT_OK = 0,
  EXIT_FAILED = 1,         // a system call of install, uninstall or status failed
  EXIT_USAGE = 2,          // unknown verb or wrong arguments
  EXIT_UNREACHABLE = 3,    // no connection to the service, or no complete answer
  EXIT_REJECTED = 4,       // the service answered with a status other than 200
  EXIT_START_REFUSED = 5,  // start: the executable's digest is not the allowed one
  EXIT_LAUNCH_FAILED = 6,  // start: the digest matched, the launch failed
  EXIT_NOT_ELEVATED = 7,
  EXIT_NOT_INSTALLED = 8,
  EXIT_ALREADY_INSTALLED = 9,
  EXIT_WRITABLE_FOLDER = 10,  // install: non-administrators can change the service's code
};

// How the service begins the body of a start it refuses for the digest.
using tallowen::REFUSAL_PREFIX;

struct Reply {
  unsigned status = 0;
  std::string reason;
  std::string body;
};

// Why no reply came: the connection failed or broke off.
struct NoReply {
  std::string reason;
};

// text as a JSON string literal, quotes included: '"', '\\' and control characters escaped, every
// other byte as it is.
std::string json_string(std::string_view text);

// The start route's body: {"path": ..., "arg": ...}.
std::string start_body(std::string_view path, std::string_view arg);

// The exit code a reply means: EXIT_REJECTED for any status but 200; for a start, a 200 with an
// empty body is EXIT_OK, one beginning with REFUSAL_PREFIX EXIT_START_REFUSED, any other
// EXIT_LAUNCH_FAILED.
ExitCode outcome(const Reply& reply, bool is_start);

// GET (no body) or POST (body, with content_type when not empty) of target to the service.
std::variant<Reply, NoReply> exchange(bool post, std::string_view target, std::string body = {},
                                      std::string_view content_type = {});

// ping, start PATH [ARG], stop or logs: prints the body on standard output (with a final newline
// when it has none), a non-200 status or the missing reply on standard error; the exit code.
// args[0] is the verb.
int run_client_verb(const std::vector<std::string>& args);

// Whether verb is one of the client verbs.
bool is_client_verb(std::string_view verb);

}  // namespace tallowen::ctl

// tallowenctl: the administration tool of TallowenHelperService.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <version.hpp>

#include "tools/tallowenctl/client.hpp"
#include "tools/tallowenctl/system.hpp"

namespace {

// Kept apart from OPTIONS because print_usage puts the text of service_verbs_usage between the
// two, so that its verbs continue this list.
constexpr char USAGE[] =
    "Usage: tallowenctl VERB [ARGUMENTS]\n"
    "\n"
    "Talks to TallowenHelperService on 127.0.0.1:47890 over HTTP/1.1.\n"
    "\n"
    "  ping              print the SHA-256 of the one executable the service may launch\n"
    "  start PATH [ARG]  launch PATH with the single argument ARG (default: empty)\n"
    "  stop              stop the launched program and wait until it has ended\n"
    "  logs              print the last lines the launched programs wrote to standard error\n";

// The numbers repeat the ExitCode values in client.hpp by hand; a change to one has to be made in
// both.
constexpr char OPTIONS[] =
    "\n"
    "Options:\n"
    "  --version         print the version\n"
    "  --help            print this help\n"
    "\n"
    "The service's answer is printed on standard output as it came, with a final newline when\n"
    "it has none; failures are described on standard error.\n"
    "\n"
    "Exit codes:\n"
    "  0  done (start: the program runs)\n"
    "  1  a service manager call failed (Windows)\n"
    "  2  wrong usage\n"
    "  3  the service is unreachable, or gave no complete answer\n"
    "  4  the service rejected the request (an HTTP status other than 200)\n"
    "  5  start refused: the program's SHA-256 is not the allowed one\n"
    "  6  start failed: the program's SHA-256 matched, but it could not be launched\n"
    "  7  not run elevated (Windows: install, uninstall, status)\n"
    "  8  the service is not installed (Windows: uninstall, status)\n"
    "  9  the service is already installed (Windows: install)\n"
    "  10 install refused: non-administrators can change the service's folder or executable\n"
    "     (Windows; --allow-writable-folder installs anyway, with a warning)\n";

// Goes to standard error when the verb is missing, with EXIT_USAGE, and to standard output when
// help was asked for.
void print_usage(std::FILE* out) {
  std::fputs(USAGE, out);
  // An empty view may have no data at all: fwrite must not see it.
  if (const std::string_view verbs = tallowen::ctl::service_verbs_usage(); !verbs.empty()) {
    std::fwrite(verbs.data(), 1, verbs.size(), out);
  }
  std::fputs(OPTIONS, out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tallowen::ctl;
  // The verb is expected at index 0, with its operands after it, which is also how run_client_verb
  // counts them.
  const std::vector<std::string> args = command_line(argc, argv);
  if (args.empty()) {
    print_usage(stderr);
    return EXIT_USAGE;
  }
  const std::string& verb = args.front();
  // Options are recognised only in the verb's place: in "start --help" the second word is taken as
  // PATH.
  if (verb == "--help" || verb == "-h") {
    print_usage(stdout);
    return EXIT_OK;
  }
  if (verb == "--version") {
    std::printf("tallowenctl %s\n", tallowen::VERSION);
    return EXIT_OK;
  }
  if (is_client_verb(verb)) return run_client_verb(args);
  // The test is whether a code came back, not its value, so EXIT_OK, which is 0, ends the program
  // here too. Without a code the verb is reported as unknown.
  if (auto code = run_service_verb(args)) return *code;
  std::fprintf(stderr, "tallowenctl: unknown verb '%s' (see tallowenctl --help)\n", verb.c_str());
  return EXIT_USAGE;
}

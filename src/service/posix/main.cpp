// The Linux service host: a systemd service of Type=notify. The listener is set up first, then
// READY=1 is the running report, followed by "STATUS=Serving on 127.0.0.1:47890"; SIGTERM (or
// SIGINT, from a terminal) is the stop: STOPPING=1 and exit code 0. A listener that cannot be set
// up is reported as STATUS=<reason> and ERRNO=<code>, printed to standard error, and the process
// exits 1; a fatal failure once serving is reported as STATUS=<message> before the process aborts.
// Started without a service manager's notify socket it prints one "Error: " line and exits 1, as
// the Windows build does from a console. Every start and stop is audited on standard error, one
// line each with its syslog priority. `--version` prints the version and the built-in caller
// rules.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <version.hpp>

#include "core/fatal.hpp"
#include "http/control_server.hpp"
#include "service/posix/journal_audit.hpp"
#include "service/service.hpp"

namespace {

// Sends one state message to the service manager's notify socket; false when it cannot.
bool notify(std::string_view socket_path, std::string_view state) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract namespace
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&address),
                       length) == static_cast<ssize_t>(state.size());
  ::close(fd);
  return sent;
}

// The notify socket, for the fatal observer; set before any thread that may fail starts.
std::string notify_socket_path;

void report_fatal(std::string_view message) noexcept {
  try {
    notify(notify_socket_path, "STATUS=" + std::string(message));
  } catch (...) {
    // Out of memory: the message still reaches standard error.
  }
}

// Waits for the stop signals and passes each on to the service.
void run_control_thread(tallowen::service::Service& service, sigset_t signals) {
  tallowen::name_this_thread("control");
  for (;;) {
    int signal_number = 0;
    if (::sigwait(&signals, &signal_number) == 0) service.stop();
  }
}

}  // namespace

int main(int argc, char** argv) {
  tallowen::name_this_thread("main");
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s %s\n%s\n", tallowen::PRODUCT_NAME, tallowen::VERSION,
                tallowen::service::version_rules_text().c_str());
    return 0;
  }
  const char* notify_socket = std::getenv("NOTIFY_SOCKET");
  if (notify_socket == nullptr || *notify_socket == '\0') {
    std::fputs(
        "Error: NOTIFY_SOCKET is not set: this service runs under a service manager "
        "(systemd, Type=notify)\n",
        stderr);
    return 1;
  }
  const std::string socket_path = notify_socket;
  notify_socket_path = socket_path;
  tallowen::observe_fatal(report_fatal);

  // Every thread started from here on inherits the blocked stop signals; only the control thread
  // takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Never destroyed: every way out from here on is _exit, so the control thread can reach it until
  // the process ends.
  static tallowen::service::JournalAudit audit;
  tallowen::service::Service service(&audit);
  std::thread(run_control_thread, std::ref(service), signals).detach();

  if (auto failure = service.listen()) {
    std::string state = "STATUS=" + failure->text;
    if (failure->code > 0) state += "\nERRNO=" + std::to_string(failure->code);
    notify(socket_path, state);
    std::fputs((failure->text + "\n").c_str(), stderr);
    ::_exit(1);
  }
  if (!notify(socket_path, "READY=1")) {
    tallowen::fatal("cannot send the running report to NOTIFY_SOCKET");
  }
  notify(socket_path, "STATUS=Serving on " + std::string(tallowen::http::CONTROL_HOST) + ":" +
                          std::to_string(tallowen::http::CONTROL_PORT));

  // The accept loop runs here, on the first loop, like the Windows service-main thread.
  service.serve();
  // Stopped: the process ends at once, draining nothing; a launched child keeps running (the
  // unit's KillMode=process).
  notify(socket_path, "STOPPING=1");
  ::_exit(0);
}

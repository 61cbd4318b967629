// What tallowenctl does differently on each system: its command line, and the verbs that manage
// the service through the system's service manager (install, uninstall, status on Windows; none
// elsewhere).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowen::ctl {

// The arguments after the program name, as UTF-8; standard output set to pass bytes unchanged.
std::vector<std::string> command_line(int argc, char** argv);

// The --help lines of the service manager verbs; empty where there are none.
std::string_view service_verbs_usage();

// Runs a service manager verb and returns its exit code; nothing when args[0] is not one.
std::optional<int> run_service_verb(const std::vector<std::string>& args);

}  // namespace tallowen::ctl

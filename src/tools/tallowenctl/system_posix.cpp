// Other systems than Windows: the arguments as given, and no service manager verbs (a systemd
// unit is installed with the package; systemctl manages it).
#include "tools/tallowenctl/system.hpp"

namespace tallowen::ctl {

std::vector<std::string> command_line(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string_view service_verbs_usage() { return {}; }

std::optional<int> run_service_verb(const std::vector<std::string>&) { return std::nullopt; }

}  // namespace tallowen::ctl

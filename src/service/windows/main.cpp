// The process entry of the Windows service: hands the main thread to the service control
// dispatcher. Started any other way (from a console, say) it prints one "Error: " line and exits 1;
// `--version` prints the version and the built-in caller rules.
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include <version.hpp>

#include "core/fatal.hpp"
#include "platform/windows/local_file.hpp"
#include "platform/windows/system_windows.hpp"
#include "service/service.hpp"
#include "service/windows/service_control.hpp"
#include "service/windows/service_host.hpp"

namespace {

int report(const tallowen::service::ServiceError& error) {
  tallowen::platform::win::write_stderr("Error: " + tallowen::service::printed_form(error) + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  tallowen::name_this_thread("main");
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s %s\n%s\n", tallowen::PRODUCT_NAME, tallowen::VERSION,
                tallowen::service::version_rules_text().c_str());
    return 0;
  }
  // Junctions that non-administrators made are not followed from here on, so no path a client
  // names can lead the service's opens through one. Older systems refuse the policy; the digest's
  // check of the opened handle stands on its own there.
  tallowen::platform::win::enforce_redirection_trust();
  auto name = tallowen::service::to_wide_nul(tallowen::service::SERVICE_NAME, "service name");
  if (auto* error = std::get_if<tallowen::service::ServiceError>(&name)) return report(*error);
  std::wstring& wide_name = std::get<std::wstring>(name);

  SERVICE_TABLE_ENTRYW table[] = {
      {wide_name.data(), tallowen::service::service_main},
      {nullptr, nullptr},
  };
  // The dispatcher keeps this thread for the life of the service; a Stop ends the process in it.
  if (StartServiceCtrlDispatcherW(table)) return 0;
  return report(tallowen::service::winapi_error(GetLastError()));
}

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tools/tallowenctl/service_admin_windows.hpp"

namespace tallowen::ctl {
namespace {

TEST(TallowenctlInstall, StartTypesRoundTripThroughTheirNames) {
  struct Case {
    const char* name;
    DWORD start_type;
    bool delayed;
  };
  const Case cases[] = {
      {"demand", SERVICE_DEMAND_START, false},
      {"auto", SERVICE_AUTO_START, false},
      {"delayed-auto", SERVICE_AUTO_START, true},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_start_type(c.name);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->start_type, c.start_type) << c.name;
    EXPECT_EQ(parsed->delayed, c.delayed) << c.name;
    EXPECT_EQ(start_type_name(parsed->start_type, parsed->delayed), c.name);
  }
  for (const char* wrong : {"", "Demand", "manual", "disabled", "delayed", "auto "}) {
    EXPECT_FALSE(parse_start_type(wrong)) << wrong;
  }
  // A demand start stays demand whatever the delayed flag says.
  EXPECT_EQ(start_type_name(SERVICE_DEMAND_START, true), "demand");
  EXPECT_EQ(start_type_name(SERVICE_DISABLED, false), "disabled");
}

TEST(TallowenctlInstall, RefusesWhenNotElevatedOrDeniedByTheManager) {
  struct Case {
    std::optional<bool> elevated;
    std::optional<DWORD> manager_error;
    bool refused;
  };
  const Case cases[] = {
      {true, std::nullopt, false},
      {false, std::nullopt, true},
      {std::nullopt, std::nullopt, false},  // unknown: the manager decides
      {std::nullopt, ERROR_ACCESS_DENIED, true},
      {true, ERROR_ACCESS_DENIED, true},  // elevated, yet the manager denies: still a refusal
      {true, ERROR_DATABASE_DOES_NOT_EXIST, false},
      {std::nullopt, RPC_S_SERVER_UNAVAILABLE, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused_for_elevation(c.elevated, c.manager_error), c.refused)
        << "elevated=" << (c.elevated ? int(*c.elevated) : -1)
        << " error=" << c.manager_error.value_or(0);
  }
}

TEST(TallowenctlInstall, ServiceExecutableIsBesideTheToolAndQuoted) {
  struct Case {
    const wchar_t* tool;
    const wchar_t* executable;
  };
  const Case cases[] = {
      {L"C:\\Program Files\\Tallowen\\tallowenctl.exe",
       L"C:\\Program Files\\Tallowen\\TallowenHelperService.exe"},
      {L"\\\\?\\C:\\t\\tallowenctl.exe", L"\\\\?\\C:\\t\\TallowenHelperService.exe"},
      {L"C:/t/tallowenctl.exe", L"C:/t/TallowenHelperService.exe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service_executable(c.tool), c.executable);
    EXPECT_EQ(service_binary_path(c.executable), L"\"" + std::wstring(c.executable) + L"\"");
  }
}

}  // namespace
}  // namespace tallowen::ctl

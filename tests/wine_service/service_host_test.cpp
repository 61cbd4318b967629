// The service host's pieces that can run outside a service: the control handler's answers (Stop
// excepted: it ends the process), the status reports and the texts of the process entry's error.
#include "service/windows/service_host.hpp"

#include <gtest/gtest.h>
#include <winsock2.h>

#include <string>
#include <variant>

#include "core/quoted_text.hpp"
#include "platform/windows/system_windows.hpp"

namespace tallowen::service {
namespace {

TEST(ControlHandler, AnswersInterrogateAndRefusesEveryOtherCodeButStop) {
  struct Case {
    DWORD control;
    DWORD expected;
  };
  constexpr DWORD NOT_IMPLEMENTED = ERROR_CALL_NOT_IMPLEMENTED;
  // SERVICE_CONTROL_STOP must stay out of this table, since handling it would end the test process
  // before the remaining cases run.
  const Case cases[] = {
      {SERVICE_CONTROL_PAUSE, NOT_IMPLEMENTED},
      {SERVICE_CONTROL_CONTINUE, NOT_IMPLEMENTED},
      {SERVICE_CONTROL_INTERROGATE, NO_ERROR},
      {SERVICE_CONTROL_SHUTDOWN, NOT_IMPLEMENTED},
      {SERVICE_CONTROL_PARAMCHANGE, NOT_IMPLEMENTED},
      {SERVICE_CONTROL_NETBINDADD, NOT_IMPLEMENTED},
      {SERVICE_CONTROL_NETBINDREMOVE, NOT_IMPLEMENTED},
      {SERVICE_CONTROL_NETBINDENABLE, NOT_IMPLEMENTED},
      {SERVICE_CONTROL_NETBINDDISABLE, NOT_IMPLEMENTED},
      {SERVICE_CONTROL_DEVICEEVENT, NOT_IMPLEMENTED},
      {SERVICE_CONTROL_HARDWAREPROFILECHANGE, NOT_IMPLEMENTED},
      {SERVICE_CONTROL_POWEREVENT, NOT_IMPLEMENTED},
      {SERVICE_CONTROL_SESSIONCHANGE, NOT_IMPLEMENTED},
      {SERVICE_CONTROL_PRESHUTDOWN, NOT_IMPLEMENTED},
      {16, NOT_IMPLEMENTED},   // time change
      {32, NOT_IMPLEMENTED},   // trigger event
      {128, NOT_IMPLEMENTED},  // user-defined controls
      {200, NOT_IMPLEMENTED},
      {255, NOT_IMPLEMENTED},
      {0, NOT_IMPLEMENTED},
      {300, NOT_IMPLEMENTED},
      {0xFFFFFFFF, NOT_IMPLEMENTED},
  };
  // Only the code decides: event type, event data and context never change the answer.
  int event_data = 7;
  struct Extra {
    DWORD event_type;
    LPVOID event_data;
    LPVOID context;
  };
  // The context value 1 is not a usable address, so a handler that followed the pointer would most
  // likely crash here instead of passing unnoticed.
  const Extra extras[] = {
      {0, nullptr, reinterpret_cast<LPVOID>(1)},
      {0x8000, &event_data, nullptr},
      {0xFFFFFFFF, &event_data, &event_data},
  };
  // Runs 22 codes with 3 sets of extras, 66 calls in all; the streamed text names the failing
  // pair, as the line number is the same for each.
  for (const Case& c : cases) {
    for (const Extra& extra : extras) {
      EXPECT_EQ(control_handler(c.control, extra.event_type, extra.event_data, extra.context),
                c.expected)
          << "control " << c.control << ", event type " << extra.event_type;
    }
  }
}

// Every field of a report, so that none is left to chance.
struct Expected {
  // Callers fill these by position and all four are DWORD, so reordering the fields would still
  // compile but compare the wrong values.
  DWORD state;
  DWORD accepted;
  DWORD win32_exit_code;
  DWORD service_exit_code;
};

// The service type, checkpoint and wait hint are fixed here because they are the same for each
// report under test. The last two matter for pending states, and neither running nor stopped is
// one.
void expect_report(const SERVICE_STATUS& status, const Expected& expected) {
  EXPECT_EQ(status.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(status.dwCurrentState, expected.state);
  EXPECT_EQ(status.dwControlsAccepted, expected.accepted);
  EXPECT_EQ(status.dwWin32ExitCode, expected.win32_exit_code);
  EXPECT_EQ(status.dwServiceSpecificExitCode, expected.service_exit_code);
  EXPECT_EQ(status.dwCheckPoint, 0u);
  EXPECT_EQ(status.dwWaitHint, 0u);
}

TEST(StatusReport, RunningAcceptsStopOnlyAndStoppedIsClean) {
  // The accepted mask tells the service control manager what it may send. Interrogate needs no bit
  // there, which is why the handler answers it although only Stop is listed.
  expect_report(running_status(), {SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0});
  expect_report(stopped_status(), {SERVICE_STOPPED, 0, 0, 0});
}

TEST(StatusReport, StartFailureCarriesTheSystemCodeOrOurs) {
  // A nonzero system code goes straight into the Win32 exit code, WSAEADDRINUSE being 10048, and
  // the service's own code is dropped to 0.
  expect_report(start_failed_status(WSAEADDRINUSE, SERVICE_EXIT_START_FAILED),
                {SERVICE_STOPPED, 0, 10048, 0});
  // With system code 0 the Win32 field would read as success, so it holds
  // ERROR_SERVICE_SPECIFIC_ERROR, which directs the reader to the service-specific field.
  expect_report(start_failed_status(0, SERVICE_EXIT_START_FAILED),
                {SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, SERVICE_EXIT_START_FAILED});
}

TEST(ServiceName, IsNulTerminatedUtf16AndRefusesAnInnerNul) {
  auto name = to_wide_nul(SERVICE_NAME, "service name");
  // The assertion ends the test on an error result; std::get would otherwise throw on the wrong
  // alternative.
  ASSERT_TRUE(std::holds_alternative<std::wstring>(name));
  const std::wstring& wide = std::get<std::wstring>(name);
  EXPECT_EQ(wide, L"TallowenHelperService");
  // The terminator is not part of the size: 8 + 6 + 7 letters give 21, and index 21 of c_str() is
  // the NUL.
  EXPECT_EQ(wide.size(), 21u);
  EXPECT_EQ(wide.c_str()[21], L'\0');

  // The two UTF-8 bytes c3 a9 must become the single UTF-16 unit 00e9, so five bytes give four
  // units.
  auto accented = to_wide_nul("caf\xc3\xa9", "service name");
  ASSERT_TRUE(std::holds_alternative<std::wstring>(accented));
  EXPECT_EQ(std::get<std::wstring>(accented), L"caf\u00e9");

  // Explicit lengths keep the NULs in the views. They cover a NUL in the middle, alone and at the
  // end, so even a trailing one is refused rather than taken as a terminator.
  for (std::string_view bad : {std::string_view("Tallowen\0Helper", 15), std::string_view("\0", 1),
                               std::string_view("name\0", 5)}) {
    auto refused = to_wide_nul(bad, "service name");
    ASSERT_TRUE(std::holds_alternative<ServiceError>(refused));
    EXPECT_EQ(printed_form(std::get<ServiceError>(refused)),
              "ArgumentHasNulByte(\"service name\")");
  }
}

TEST(WinapiError, CarriesTheCodeAndItsText) {
  const ServiceError error = winapi_error(1063);
  EXPECT_EQ(error.kind, ServiceError::Kind::Winapi);
  EXPECT_EQ(error.code, 1063u);
  // The text comes from the system and can vary with its language, so it is compared with a fresh
  // lookup, not a literal.
  EXPECT_EQ(error.message, platform::win::os_error_message(1063));
  EXPECT_EQ(printed_form(error), "Winapi(Os { code: 1063, kind: Uncategorized, message: " +
                                     quoted_debug(platform::win::os_error_message(1063)) + " })");
}

// The code prints in decimal: 0x20001234 is 536870912 + 4660 = 536875572.
TEST(WinapiError, CodeWithoutTextHasAnEmptyMessage) {
  // The customer bit: no system table has such a code.
  EXPECT_EQ(printed_form(winapi_error(0x20001234)),
            "Winapi(Os { code: 536875572, kind: Uncategorized, message: \"\" })");
}

}  // namespace
}  // namespace tallowen::service

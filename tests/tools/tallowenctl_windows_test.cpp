/*
 * Checks the decisions made around installing the service, using made-up inputs instead of a live
 * service manager or real folders. Start types, elevation and paths go through tables of plain
 * values. Folder permissions are written as SDDL, which Windows turns into security descriptors
 * for untrusted_writer to judge. What Windows allocates for this is held by a unique_ptr with a
 * LocalFree deleter, so a failed assertion that leaves the test early still releases it.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <memory>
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
  // Both automatic rows share SERVICE_AUTO_START, so the delayed flag alone tells "auto" from
  // "delayed-auto" in either direction.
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
  // Names must match exactly: a capital letter, a trailing space or a near synonym yields no value
  // instead of a guess.
  for (const char* wrong : {"", "Demand", "manual", "disabled", "delayed", "auto "}) {
    EXPECT_FALSE(parse_start_type(wrong)) << wrong;
  }
  // A demand start stays demand whatever the delayed flag says.
  EXPECT_EQ(start_type_name(SERVICE_DEMAND_START, true), "demand");
  // Disabled has a name for display only; the loop above shows that the same word is refused as
  // input.
  EXPECT_EQ(start_type_name(SERVICE_DISABLED, false), "disabled");
}

TEST(TallowenctlInstall, RefusesWhenNotElevatedOrDeniedByTheManager) {
  struct Case {
    std::optional<bool> elevated;
    std::optional<DWORD> manager_error;
    bool refused;
  };
  // A known lack of elevation refuses by itself, before the manager has reported anything.
  // Otherwise only ERROR_ACCESS_DENIED counts as a refusal; other manager errors are different
  // failures and must not be reported as missing rights.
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
    // In a failure message -1 means the elevation is unknown, and error 0 means the manager gave
    // none.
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
    // The quotes matter because Windows splits an unquoted service path at spaces: C:\Program
    // Files\... could be tried as C:\Program.exe first.
    EXPECT_EQ(service_binary_path(c.executable), L"\"" + std::wstring(c.executable) + L"\"");
  }
}

// The SDDL and SID conversion functions return memory that must be released with LocalFree, so
// neither delete nor free would do.
struct LocalFreer {
  void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};

// The folder's (or executable's) permissions as SDDL, judged with the installing user
// S-1-5-21-1-2-3-500 trusted: the SID of the writer named, or none.
TEST(TallowenctlInstall, RefusesFoldersThatNonAdministratorsCanChange) {
  // This SID owns the folder in the first case and has full access there, yet that case expects no
  // writer: it is accepted without being in the trusted list.
  constexpr const wchar_t* TI = L"S-1-5-80-956008885-3425870976-2464297131-3549549720-1717458226";
  // The closing CO entry grants everything but is inherit-only (IO), so it does not apply to the
  // folder itself.
  const std::wstring program_files =
      std::wstring(L"O:") + TI + L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + TI +
      L")(A;OICI;0x1200a9;;;BU)(A;OICI;GRGX;;;S-1-15-2-1)(A;OICIIO;GA;;;CO)";
  struct Case {
    const char* name;
    std::wstring sddl;
    const char* writer;  // a SID the description names, or nullptr for none
  };
  // Aliases come back as SIDs: BU is S-1-5-32-545, AU is S-1-5-11, IU is S-1-5-4. WD means
  // Everyone (S-1-1-0) in the last field of an entry but the right to rewrite permissions in the
  // rights field. Mask 0x1200a9 is read and execute without a write bit, while 0x1301bf adds
  // creating files (0x2), creating folders (0x4) and delete (0x10000). One such right is enough to
  // make its holder a writer, and denying Users does not cancel what Everyone is allowed.
  const Case cases[] = {
      {"Program Files", program_files, nullptr},
      {"administrators and SYSTEM only", L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", nullptr},
      {"owned by the installing user", L"O:S-1-5-21-1-2-3-500D:(A;;FA;;;S-1-5-21-1-2-3-500)",
       nullptr},
      {"Users may read and run", L"O:BAD:(A;;FA;;;BA)(A;;0x1200a9;;;BU)(A;;GRGX;;;WD)", nullptr},
      {"Users' write only for what is created inside", L"O:BAD:(A;;FA;;;BA)(A;OICIIO;FA;;;BU)",
       nullptr},
      {"a denying entry only", L"O:BAD:(A;;FA;;;BA)(D;;FA;;;BU)", nullptr},
      {"CREATOR OWNER on the folder itself", L"O:BAD:(A;;FA;;;BA)(A;;FA;;;CO)", nullptr},
      {"OWNER RIGHTS, owner an administrator", L"O:BAD:(A;;FA;;;OW)", nullptr},
      // wine's view of a 755 folder owned by the installing user, and of a 777 one.
      {"wine, mode 755",
       L"O:S-1-5-21-1-2-3-500D:(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-1-2-3-500)(A;OICI;0x1200a9;;;"
       L"WD)",
       nullptr},
      {"wine, mode 777",
       L"O:S-1-5-21-1-2-3-500D:(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-1-2-3-500)(A;OICI;0x1301ff;;;"
       L"WD)",
       "S-1-1-0"},
      {"a folder made under C:\\",
       L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;AU)(A;OICI;0x1200a9;;;BU)",
       "S-1-5-11"},
      {"Users may add files", L"O:BAD:(A;;FA;;;BA)(A;;0x2;;;BU)", "S-1-5-32-545"},
      {"Users may add folders (append)", L"O:BAD:(A;;FA;;;BA)(A;;0x4;;;BU)", "S-1-5-32-545"},
      {"Everyone may delete children", L"O:BAD:(A;;FA;;;BA)(A;;0x40;;;WD)", "S-1-1-0"},
      {"INTERACTIVE may delete", L"O:BAD:(A;;FA;;;BA)(A;;SD;;;IU)", "S-1-5-4"},
      {"Users may rewrite the permissions", L"O:BAD:(A;;FA;;;BA)(A;;WD;;;BU)", "S-1-5-32-545"},
      {"Users may take ownership", L"O:BAD:(A;;FA;;;BA)(A;;WO;;;BU)", "S-1-5-32-545"},
      {"Users have generic write", L"O:BAD:(A;;FA;;;BA)(A;;GW;;;BU)", "S-1-5-32-545"},
      {"Authenticated Users have generic all", L"O:BAD:(A;;GA;;;AU)", "S-1-5-11"},
      {"another user has full control", L"O:BAD:(A;;FA;;;BA)(A;;FA;;;S-1-5-21-1-2-3-1001)",
       "S-1-5-21-1-2-3-1001"},
      {"Users denied, Everyone allowed", L"O:BAD:(D;;FA;;;BU)(A;;FA;;;WD)", "S-1-1-0"},
      {"owned by Users", L"O:BUD:(A;;FA;;;SY)", "S-1-5-32-545"},
      {"owned by another user", L"O:S-1-5-21-1-2-3-1001D:(A;;FA;;;BA)", "S-1-5-21-1-2-3-1001"},
  };
  // Declared outside the loop because the trusted array and the hand-built descriptor below only
  // point at this SID; it must outlive both.
  std::unique_ptr<void, LocalFreer> installer;
  {
    PSID raw = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-21-1-2-3-500", &raw));
    installer.reset(raw);
  }
  const PSID trusted[] = {installer.get()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PSECURITY_DESCRIPTOR raw = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        c.sddl.c_str(), SDDL_REVISION_1, &raw, nullptr))
        << "error " << ::GetLastError();
    // Takes ownership before the next assertion, since a failing ASSERT returns from the test at
    // once.
    const std::unique_ptr<void, LocalFreer> security(raw);
    const std::optional<std::string> writer = untrusted_writer(security.get(), trusted);
    if (c.writer == nullptr) {
      EXPECT_FALSE(writer) << *writer;
    } else {
      ASSERT_TRUE(writer);
      // Searches for the SID inside the description, so wording around it may change without
      // breaking the cases.
      EXPECT_NE(writer->find(c.writer), std::string::npos) << *writer;
    }
  }
  // No access list at all (built by hand: SDDL's NO_ACCESS_CONTROL gives wine an empty one).
  SECURITY_DESCRIPTOR open_to_all{};
  // Must come first: it resets the descriptor to an empty state, which would discard an owner or
  // access list set earlier.
  ASSERT_TRUE(::InitializeSecurityDescriptor(&open_to_all, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorOwner(&open_to_all, installer.get(), FALSE));
  // TRUE with a null pointer means the list is present but null, which Windows treats as full
  // access for everyone. An empty list would grant nobody access.
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&open_to_all, TRUE, nullptr, FALSE));
  const std::optional<std::string> anyone = untrusted_writer(&open_to_all, trusted);
  ASSERT_TRUE(anyone);
  EXPECT_NE(anyone->find("everyone"), std::string::npos) << *anyone;

  // Without the installer among the trusted, its own folder is refused.
  PSECURITY_DESCRIPTOR raw = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"O:S-1-5-21-1-2-3-500D:(A;;FA;;;SY)", SDDL_REVISION_1, &raw, nullptr));
  const std::unique_ptr<void, LocalFreer> security(raw);
  // The SYSTEM entry is acceptable, so the owner alone causes this result; an owner can always
  // rewrite the permissions.
  EXPECT_TRUE(untrusted_writer(security.get(), {}));
}

}  // namespace
}  // namespace tallowen::ctl

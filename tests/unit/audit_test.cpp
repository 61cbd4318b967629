// Audit records: one line each, whatever a caller puts in its path and argument.
#include "core/audit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowen {
namespace {

TEST(QuotedForRecord, EscapesWhatCouldBreakOrForgeARecord) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"C:\\Program Files\\App\\app.exe", "\"C:\\\\Program Files\\\\App\\\\app.exe\""},
      {"a\"b", "\"a\\\"b\""},
      {"line\nstart launched: forged", "\"line\\u{a}start launched: forged\""},
      {"cr\rlf", "\"cr\\u{d}lf\""},
      {"%1 %%1234 %n", "\"\\u{25}1 \\u{25}\\u{25}1234 \\u{25}n\""},  // event viewer inserts
      {std::string("nul\0x", 5), "\"nul\\u{0}x\""},
      {"esc\x1b[31m", "\"esc\\u{1b}[31m\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"nel\xc2\x85", "\"nel\\u{85}\""},                               // C1 next line
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "\"ls\\u{2028}ps\\u{2029}\""},  // line/paragraph separators
      {"rlo\xe2\x80\xae"
       "exe.txt",
       "\"rlo\\u{202e}exe.txt\""},                                   // bidirectional override
      {"bad\xff\xc3", "\"bad\\x{ff}\\x{c3}\""},                      // not UTF-8
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // kept as it is
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_for_record(c.text), c.quoted) << c.quoted;
}

// The limit counts bytes of the input before escaping. Text of exactly the limit is not marked as
// cut.
TEST(QuotedForRecord, CutsAtTheLimitOnACharacterAndStatesTheFullLength) {
  EXPECT_EQ(quoted_for_record("abcdef", 4), "\"abcd\" (cut, 6 bytes in all)");
  EXPECT_EQ(quoted_for_record("abcd", 4), "\"abcd\"");
  // "é" is two bytes: it does not fit in the fourth byte and is left out whole.
  EXPECT_EQ(quoted_for_record("abc\xc3\xa9", 4), "\"abc\" (cut, 5 bytes in all)");
  const std::string long_arg(5000, 'x');
  const std::string quoted = quoted_for_record(long_arg);
  // This holds only while AUDIT_TEXT_LIMIT is below 5000; a larger limit needs a longer argument
  // here.
  EXPECT_EQ(quoted, "\"" + std::string(AUDIT_TEXT_LIMIT, 'x') + "\" (cut, 5000 bytes in all)");
}

// The empty fifth field is the image digest, and the expected record text shows nothing for it.
// The last field is the detail printed in parentheses after the user.
Caller resolved_caller() {
  Caller caller;
  caller.status = LookupStatus::Resolved;
  caller.process =
      CallerProcess{4242, "/usr/bin/client", "1000", {"1000"}, "", "uid 1000, euid 1000"};
  return caller;
}

TEST(AuditText, NamesTheCallerTheRequestAndTheOutcomeOnOneLine) {
  const Caller caller = resolved_caller();
  const StartParams params{"/opt/app/bin\nstart launched: forged", "--mode \"x\"\r\n%1"};
  const std::string digest(64, 'a');
  AuditRecord record;
  record.event = AuditEvent::StartLaunched;
  // Milliseconds since the epoch; the last three digits, 456, must reappear as the fraction of the
  // second.
  record.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797470523456));
  record.protocol = "HTTP/2";
  // The record points at the caller and the parameters without owning them, so both locals must
  // live until audit_text has run.
  record.caller = &caller;
  record.start = &params;
  record.digest = digest;
  // The byte count is that of the raw argument: 10 for --mode "x", 2 for the line break and 2 for
  // %1 make 14, although the escaped form is longer. The forged second line stays inside the
  // quoted path.
  EXPECT_EQ(audit_text(record),
            "start launched: time 2026-12-17T01:22:03.456Z; protocol HTTP/2; caller pid 4242 image "
            "\"/usr/bin/client\" user \"1000\" (\"uid 1000, euid 1000\"); path "
            "\"/opt/app/bin\\u{a}start launched: forged\"; digest " +
                digest + "; arg \"--mode \\\"x\\\"\\u{d}\\u{a}\\u{25}1\" (14 bytes)");
}

TEST(AuditText, SaysHowALookupThatDidNotResolveEnded) {
  Caller ambiguous;
  ambiguous.status = LookupStatus::Ambiguous;
  ambiguous.holders = {10, 11};
  ambiguous.socket_user = "1000";
  Caller denied;
  denied.status = LookupStatus::Denied;
  denied.socket_user = "0";
  denied.reason = "no right to read\nother users' descriptors";
  AuditRecord record;
  record.event = AuditEvent::Stopped;
  record.protocol = "HTTP/1.1";
  record.caller = &ambiguous;
  // Only the caller part is searched for, since the time and the other fields are left unset here.
  EXPECT_NE(audit_text(record).find("; caller ambiguous pids 10,11 socket user \"1000\""),
            std::string::npos)
      << audit_text(record);
  // With no holders the pids part disappears, while the socket's user is still named. The reason
  // is escaped like other text, so its newline cannot split the record.
  record.caller = &denied;
  EXPECT_NE(audit_text(record).find(
                "; caller denied socket user \"0\" reason \"no right to read\\u{a}other users' "
                "descriptors\""),
            std::string::npos)
      << audit_text(record);
}

// Both kinds of refusal, by file and by caller, rank as warnings; only a start that failed is an
// error.
TEST(AuditSeverity, RefusalsWarnFailuresAreErrors) {
  EXPECT_EQ(severity_of(AuditEvent::StartLaunched), AuditSeverity::Information);
  EXPECT_EQ(severity_of(AuditEvent::Stopped), AuditSeverity::Information);
  EXPECT_EQ(severity_of(AuditEvent::StartRefused), AuditSeverity::Warning);
  EXPECT_EQ(severity_of(AuditEvent::StartCallerRefused), AuditSeverity::Warning);
  EXPECT_EQ(severity_of(AuditEvent::StopCallerRefused), AuditSeverity::Warning);
  EXPECT_EQ(severity_of(AuditEvent::StartFailed), AuditSeverity::Error);
}

}  // namespace
}  // namespace tallowen

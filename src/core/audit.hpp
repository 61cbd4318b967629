// The audit trail: one record for every start (launched, refused for its digest, failed to launch,
// refused for its caller) and every stop, naming who asked. Records are made in one place on the
// request side and written by the host's sink: the Windows event log, or standard error lines with
// a syslog priority that the journal reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/caller.hpp"
#include "core/start_params.hpp"

namespace tallowen {

enum class AuditEvent {
  StartLaunched,       // information
  StartRefused,        // warning: the file's digest is not the allowed one
  StartFailed,         // error: the launch (or the pin) failed
  StartCallerRefused,  // warning: the caller rules refused the caller
  Stopped,             // information
  StopCallerRefused,   // warning
};

enum class AuditSeverity { Information, Warning, Error };

AuditSeverity severity_of(AuditEvent event);

// The bytes of a path or argument a record shows; the rest is cut, and the full length stated.
inline constexpr std::size_t AUDIT_TEXT_LIMIT = 1024;

struct AuditRecord {
  AuditEvent event = AuditEvent::Stopped;
  std::chrono::system_clock::time_point time;
  std::string_view protocol;           // "HTTP/1.1", "HTTP/2"
  const Caller* caller = nullptr;      // never null once made by the request side
  const StartParams* start = nullptr;  // starts only
  std::string_view digest;             // starts: the computed digest, empty if none
  std::string_view allowed;            // StartRefused: the allowed digest
  std::string_view detail;             // StartFailed: the failure; *CallerRefused: the reply
};

// The record as one line of printable text: no line break or other control character, nothing
// a viewer could read as an insertion sequence ('%'), every caller-controlled text quoted.
std::string audit_text(const AuditRecord& record);

// text in double quotes for a record: " and \ escaped; control characters (C0, DEL, C1), '%',
// line and paragraph separators and bidirectional controls as \u{hex}; bytes that are not UTF-8
// as \x{hex}. Past limit bytes of text it is cut (never inside a character) and the quote is
// followed by " (cut, N bytes in all)".
std::string quoted_for_record(std::string_view text, std::size_t limit = AUDIT_TEXT_LIMIT);

// Where records go: the host's log. Called on the start and stop lanes, from several threads.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual void record(const AuditRecord& record) noexcept = 0;
};

}  // namespace tallowen

/*
 * Turns fatal messages, start failures and audit records into entries of the Windows event log.
 * The public calls choose an event type and a message id, then all go through report, which
 * converts the text to UTF-16 and passes it on as the single insert. No failure reaches the
 * caller: an entry that cannot be written is lost and the service goes on.
 */
#include "service/windows/event_log.hpp"

#include <new>
#include <optional>
#include <string>

#include <messages.h>

#include "platform/windows/system_windows.hpp"

namespace tallowen::service {

EventLog::EventLog() : source_(RegisterEventSourceW(nullptr, L"TallowenHelperService")) {}

void EventLog::fatal(std::string_view text) noexcept {
  report(EVENTLOG_ERROR_TYPE, MSG_FATAL, text);
}

void EventLog::start_failed(std::string_view text) noexcept {
  report(EVENTLOG_ERROR_TYPE, MSG_START_FAILED, text);
}

void EventLog::record(const AuditRecord& record) noexcept {
  // Preset to the id for Stopped, which is why that case below only breaks.
  DWORD message_id = MSG_STOPPED;
  switch (record.event) {
    case AuditEvent::StartLaunched:
      message_id = MSG_START_LAUNCHED;
      break;
    case AuditEvent::StartRefused:
      message_id = MSG_START_REFUSED;
      break;
    case AuditEvent::StartFailed:
      message_id = MSG_LAUNCH_FAILED;
      break;
    case AuditEvent::StartCallerRefused:
    case AuditEvent::StopCallerRefused:
      message_id = MSG_CALLER_REFUSED;
      break;
    case AuditEvent::Stopped:
      break;
  }
  WORD type = EVENTLOG_INFORMATION_TYPE;
  switch (severity_of(record.event)) {
    case AuditSeverity::Information:
      break;
    case AuditSeverity::Warning:
      type = EVENTLOG_WARNING_TYPE;
      break;
    case AuditSeverity::Error:
      type = EVENTLOG_ERROR_TYPE;
      break;
  }
  // audit_text may run out of memory; an exception leaving this noexcept function would end the
  // process.
  try {
    report(type, message_id, audit_text(record));
  } catch (const std::bad_alloc&) {
    // Dropped.
  }
}

void EventLog::report(WORD type, DWORD message_id, std::string_view text) noexcept {
  if (!source_) return;
  try {
    // Texts here are the service's own and valid UTF-8; anything else is written as "?".
    std::wstring insert = platform::win::to_wide(text).value_or(L"?");
    // Only borrows the text, so insert has to live until ReportEventW returns.
    LPCWSTR strings[] = {insert.c_str()};
    // Best effort: a full or unavailable log has no one else to tell.
    ReportEventW(source_.get(), type, 0, message_id, nullptr, 1, 0, strings, nullptr);
  } catch (const std::bad_alloc&) {
    // Dropped.
  }
}

}  // namespace tallowen::service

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

void EventLog::start_refused(std::string_view text) noexcept {
  report(EVENTLOG_WARNING_TYPE, MSG_START_REFUSED, text);
}

void EventLog::launch_failed(std::string_view text) noexcept {
  report(EVENTLOG_ERROR_TYPE, MSG_LAUNCH_FAILED, text);
}

void EventLog::report(WORD type, DWORD message_id, std::string_view text) noexcept {
  if (!source_) return;
  try {
    // Texts here are the service's own and valid UTF-8; anything else is written as "?".
    std::wstring insert = platform::win::to_wide(text).value_or(L"?");
    LPCWSTR strings[] = {insert.c_str()};
    // Best effort: a full or unavailable log has no one else to tell.
    ReportEventW(source_.get(), type, 0, message_id, nullptr, 1, 0, strings, nullptr);
  } catch (const std::bad_alloc&) {
    // Dropped.
  }
}

}  // namespace tallowen::service

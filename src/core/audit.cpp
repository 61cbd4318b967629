/*
 * Turns an audit record into one printable line and gives each event its severity. audit_text
 * joins the fields with "; " and sends paths, arguments, caller facts and details through
 * quoted_for_record. That function walks the text one UTF-8 character at a time and escapes what
 * could upset a viewer. Nothing here keeps state between calls.
 */
#include "core/audit.hpp"

#include <cstdint>
#include <cstdio>

#include "core/utf8.hpp"

namespace tallowen {

namespace {

// The length of the UTF-8 character at text[i] and its code point; 0 when the bytes there are not
// one.
std::size_t character_at(std::string_view text, std::size_t i, std::uint32_t& code_point) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // The lead byte alone picks the length, so a stray continuation byte such as 0x80 is first taken
  // for a two-byte lead; the validity check below has to turn it down.
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // The size test catches a character cut off by the end of the text, since substr would quietly
  // return fewer bytes.
  if (i + length > text.size() || !is_valid_utf8(text.substr(i, length))) return 0;
  // Indexed by length, so slot 0 is never used. For E2 82 AC the mask leaves 2, the next byte
  // makes it 0x82 and the last 0x20AC.
  static constexpr unsigned char LEAD_MASK[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  code_point = lead & LEAD_MASK[length];
  for (std::size_t k = 1; k < length; ++k) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  return length;
}

// Characters a record shows as escapes: what could break its line or its layout in a viewer, or be
// read by the event viewer as an insertion sequence.
bool escaped(std::uint32_t c) {
  // The double quote and backslash are missing here because quoted_for_record handles them first,
  // with a plain backslash.
  return c < 0x20 || c == 0x7F || c == '%' || (c >= 0x80 && c <= 0x9F) ||  // C0, DEL, C1
         c == 0x2028 || c == 0x2029 ||                                     // line, paragraph
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||   // bidirectional
         c == 0x200E || c == 0x200F || c == 0x061C || c == 0xFEFF;
}

void append_hex(std::string& out, const char* format, std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(value));
  out += buffer;
}

std::string_view event_name(AuditEvent event) {
  switch (event) {
    case AuditEvent::StartLaunched:
      return "start launched";
    case AuditEvent::StartRefused:
      return "start refused: digest not allowed";
    case AuditEvent::StartFailed:
      return "start failed to launch";
    case AuditEvent::StartCallerRefused:
      return "start refused: caller not allowed";
    case AuditEvent::Stopped:
      return "stop";
    case AuditEvent::StopCallerRefused:
      break;
  }
  return "stop refused: caller not allowed";
}

// UTC, to the millisecond: "2026-12-17T01:02:03.456Z".
std::string utc_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds towards the past even for times before 1970, so the time of day left after taking
  // off the day is never negative.
  const auto millis = floor<milliseconds>(time);
  const auto day = floor<days>(millis);
  const year_month_day date(day);
  const hh_mm_ss clock(millis - day);
  char buffer[40];
  std::snprintf(
      buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return buffer;
}

// Only a resolved caller with a process is described in full. Any other gets its status name, then
// whatever is known: holders, socket user, reason.
void append_caller(std::string& out, const Caller& caller) {
  out += "caller ";
  if (caller.status == LookupStatus::Resolved && caller.process) {
    const CallerProcess& process = *caller.process;
    out += "pid " + std::to_string(process.pid) + " image " + quoted_for_record(process.image_path);
    out += " user " + quoted_for_record(process.user);
    if (!process.details.empty()) out += " (" + quoted_for_record(process.details) + ")";
    return;
  }
  out += std::string(lookup_status_name(caller.status));
  if (caller.status == LookupStatus::Ambiguous && !caller.holders.empty()) {
    out += " pids";
    // Holders 12 and 34 come out as " pids 12,34".
    for (std::size_t i = 0; i < caller.holders.size(); ++i) {
      out += i == 0 ? " " : ",";
      out += std::to_string(caller.holders[i]);
    }
  }
  if (!caller.socket_user.empty()) out += " socket user " + quoted_for_record(caller.socket_user);
  if (!caller.reason.empty()) out += " reason " + quoted_for_record(caller.reason);
}

}  // namespace

AuditSeverity severity_of(AuditEvent event) {
  switch (event) {
    case AuditEvent::StartLaunched:
    case AuditEvent::Stopped:
      return AuditSeverity::Information;
    case AuditEvent::StartFailed:
      return AuditSeverity::Error;
    case AuditEvent::StartRefused:
    case AuditEvent::StartCallerRefused:
    case AuditEvent::StopCallerRefused:
      // Refusals leave the switch for the final return, so a value outside the enumeration counts
      // as a warning too.
      break;
  }
  return AuditSeverity::Warning;
}

std::string quoted_for_record(std::string_view text, std::size_t limit) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t c = 0;
    std::size_t length = character_at(text, i, c);
    // The limit counts bytes of the input, not of the escaped output, and a bad byte counts as
    // one. With limit 4, "abc" followed by a three-byte character stops at i = 3, because 3 + 3 is
    // over 4.
    if (i + (length == 0 ? 1 : length) > limit) break;
    if (length == 0) {
      // Only one byte is skipped, so decoding picks up again at the very next byte and a valid
      // character after a bad one is kept.
      append_hex(out, "\\x{%02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (escaped(c)) {
      append_hex(out, "\\u{%x}", c);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
  // The loop ends early only at the limit, so i short of the size means a cut. The note stands
  // outside the closing quote, and quotes within the text are escaped, so the text cannot imitate
  // it.
  if (i < text.size()) out += " (cut, " + std::to_string(text.size()) + " bytes in all)";
  return out;
}

// Protocol, digest and allowed are copied unquoted, so whoever fills the record must supply plain
// printable text for them.
std::string audit_text(const AuditRecord& record) {
  std::string out(event_name(record.event));
  out += ": time " + utc_time(record.time);
  out += "; protocol " + std::string(record.protocol.empty() ? "unknown" : record.protocol);
  out += "; ";
  if (record.caller != nullptr) append_caller(out, *record.caller);
  // Stops carry no start, so their records go straight from the caller to the detail.
  if (record.start != nullptr) {
    out += "; path " + quoted_for_record(record.start->path);
    out += "; digest " + std::string(record.digest.empty() ? "none" : record.digest);
    if (!record.allowed.empty()) out += "; allowed " + std::string(record.allowed);
    out += "; arg " + quoted_for_record(record.start->arg);
    // The argument's full size is given whether or not the quoted text was cut.
    out += " (" + std::to_string(record.start->arg.size()) + " bytes)";
  }
  if (!record.detail.empty()) out += "; detail " + quoted_for_record(record.detail);
  return out;
}

}  // namespace tallowen

#include "service/posix/journal_audit.hpp"

#include <unistd.h>

#include <new>
#include <string>

namespace tallowen::service {

namespace {

const char* priority_prefix(AuditSeverity severity) {
  switch (severity) {
    case AuditSeverity::Information:
      return "<6>";
    case AuditSeverity::Warning:
      return "<4>";
    case AuditSeverity::Error:
      break;
  }
  return "<3>";
}

}  // namespace

std::string journal_line(const AuditRecord& record) {
  std::string line = priority_prefix(severity_of(record.event));
  line += audit_text(record);
  line += '\n';
  return line;
}

void JournalAudit::record(const AuditRecord& record) noexcept {
  try {
    const std::string line = journal_line(record);
    std::lock_guard lock(mutex_);
    // One write per line where the pipe takes it whole, so that lines never interleave.
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (written <= 0) return;  // best effort: nobody else to tell
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  } catch (const std::bad_alloc&) {
    // Dropped.
  }
}

}  // namespace tallowen::service

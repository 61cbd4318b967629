// The Linux host's audit sink: each record one line on standard error, which systemd hands to the
// journal, led by its syslog priority ("<6>" information, "<4>" warning, "<3>" error) so that
// `journalctl -u tallowen-helper -p warning` shows the refusals.
#pragma once

#include <mutex>

#include "core/audit.hpp"

namespace tallowen::service {

class JournalAudit final : public AuditSink {
 public:
  void record(const AuditRecord& record) noexcept override;

 private:
  std::mutex mutex_;  // one line at a time, whole
};

// The line record becomes, with its priority prefix and newline.
std::string journal_line(const AuditRecord& record);

}  // namespace tallowen::service

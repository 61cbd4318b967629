// The service's events in the Application log, under the source "TallowenHelperService", with the
// message table compiled into the service executable (messages.mc): fatal failures, failures to
// start serving, and the audit record of every start and stop, each with its text as the one
// insert.
#pragma once

#include <windows.h>

#include <memory>
#include <string_view>
#include <type_traits>

#include "core/audit.hpp"

namespace tallowen::service {

class EventLog final : public AuditSink {
 public:
  // Registers the event source; when that fails every report is dropped.
  EventLog();

  void fatal(std::string_view text) noexcept;
  void start_failed(std::string_view text) noexcept;
  void record(const AuditRecord& record) noexcept override;

 private:
  void report(WORD type, DWORD message_id, std::string_view text) noexcept;

  struct Deregister {
    void operator()(HANDLE source) const noexcept { DeregisterEventSource(source); }
  };
  std::unique_ptr<std::remove_pointer_t<HANDLE>, Deregister> source_;
};

}  // namespace tallowen::service

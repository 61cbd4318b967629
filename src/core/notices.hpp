// What the service tells an administrator besides its replies: starts it refused and launches that
// failed. The Windows host writes them to the Application event log; the Linux host has no such
// log (standard error goes to the journal) and passes none.
#pragma once

#include <string_view>

namespace tallowen {

class Notices {
 public:
  virtual ~Notices() = default;
  // text is the reply the client gets: the refusal naming both digests, or the launch failure.
  virtual void start_refused(std::string_view text) noexcept = 0;
  virtual void launch_failed(std::string_view text) noexcept = 0;
};

}  // namespace tallowen

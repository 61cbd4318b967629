// What goes with a hub job to its lane, besides the job itself.
#pragma once

#include <atomic>
#include <memory>

#include "http/start_budget.hpp"

namespace tallowen::http {

// The lease a start holds on the budget until it has run, and a flag the engine sets once nobody
// waits for the reply (a reset stream, a closed connection): a job that has not begun by then is
// dropped, since its client has said it no longer wants it.
struct JobTicket {
  StartBudget::Lease lease;
  std::shared_ptr<const std::atomic<bool>> abandoned;
};

}  // namespace tallowen::http

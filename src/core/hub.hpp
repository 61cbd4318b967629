// The process hub: the one recorded child, the log ring, and the operations on them.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/hash_gate.hpp"
#include "core/log_ring.hpp"
#include "core/notices.hpp"
#include "core/platform.hpp"
#include "core/reader_pool.hpp"
#include "core/request.hpp"
#include "core/start_params.hpp"

namespace tallowen {

class Hub {
 public:
  // notices, when given, outlives the hub and hears of every refused start and failed launch.
  // hash_seats: how many files are hashed at once (0: all processors but one).
  explicit Hub(std::string allowed_digest, Notices* notices = nullptr, unsigned hash_seats = 0);

  const std::string& allowed_digest() const { return allowed_digest_; }

  // Checks the digest of params.path; on a match stops the recorded child and launches the file.
  // Returns "" when launched, the refusal message, or a launch failure's text (also logged). Once
  // gone says the client is gone, hashing stops at its next slice and nothing is launched or
  // noticed: the reply (CANCELLED_TEXT) is for nobody.
  std::string start_child(const StartParams& params, const ClientGone& gone = {});
  // Terminates the recorded child, waits for it to end and forgets it. Always "".
  std::string stop_child();
  std::string read_logs() const { return logs_->read(); }
  void push_log(std::string line) { logs_->push(std::move(line)); }

 private:
  void stop_locked();

  const std::string allowed_digest_;
  Notices* const notices_;
  std::mutex slot_mutex_;  // taken before the log ring's lock, never after
  std::unique_ptr<platform::ChildProcess> slot_;
  HashGate hash_gate_;
  // Shared with the reader threads, which may outlive a Hub (they are detached).
  std::shared_ptr<LogRing> logs_ = std::make_shared<LogRing>();
  ReaderPool readers_;
};

// What start_child answers a client that is gone (nobody reads it).
inline constexpr std::string_view CANCELLED_TEXT = "The start was cancelled: its client is gone.";

// "The SHA256 hash of the program requesting execution is: ..." naming both digests.
std::string refusal_message(std::string_view computed, std::string_view allowed);

// Copies a child's standard error into the ring line by line until the stream ends, a read fails
// or a line is not valid UTF-8. Runs on the reader thread.
void read_child_output(platform::ByteSource& source, LogRing& ring);

}  // namespace tallowen

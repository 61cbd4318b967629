// The process hub: the one recorded child, the log ring, and the operations on them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "core/hash_gate.hpp"
#include "core/log_ring.hpp"
#include "core/platform.hpp"
#include "core/reader_pool.hpp"
#include "core/request.hpp"
#include "core/start_params.hpp"

namespace tallowen {

// How a start ended.
struct ChildStarted {
  std::string digest;  // of the bytes launched
};
struct DigestRefused {
  std::string computed;  // empty when the file could not be read
  std::string allowed;
};
struct LaunchFailed {
  std::string digest;
  std::string text;  // "<system message> (os error N)", also in the logs
};
struct StartCancelled {};  // its client is gone: nothing was launched, and nobody reads a reply
using StartOutcome = std::variant<ChildStarted, DigestRefused, LaunchFailed, StartCancelled>;

// A file hashed and pinned by Hub::check_start, to be launched by Hub::launch.
struct CheckedStart {
  platform::HashedExecutable hashed;
};

class Hub {
 public:
  // hash_seats: how many files are hashed at once (0: all processors but one).
  explicit Hub(std::string allowed_digest, unsigned hash_seats = 0);

  const std::string& allowed_digest() const { return allowed_digest_; }

  // The whole start: check_start, then launch.
  StartOutcome start_child(const StartParams& params, const ClientGone& gone = {});
  // Hashes and pins params.path, touching nothing else of the hub: a file to launch, or the
  // outcome (refused, failed to pin, cancelled). Once gone says the client is gone, hashing stops
  // at its next slice.
  std::variant<CheckedStart, StartOutcome> check_start(const StartParams& params,
                                                       const ClientGone& gone = {});
  // Stops the recorded child and launches the checked file of the same params in its place; a
  // failure is logged. Nothing is stopped or launched once gone says the client is gone.
  StartOutcome launch(CheckedStart checked, const StartParams& params, const ClientGone& gone = {});
  // Terminates the recorded child, waits for it to end and forgets it.
  void stop_child();
  std::string read_logs() const { return logs_->read(); }
  void push_log(std::string line) { logs_->push(std::move(line)); }

 private:
  void stop_locked();

  const std::string allowed_digest_;
  std::mutex slot_mutex_;  // taken before the log ring's lock, never after
  std::unique_ptr<platform::ChildProcess> slot_;
  HashGate hash_gate_;
  // Shared with the reader threads, which may outlive a Hub (they are detached).
  std::shared_ptr<LogRing> logs_ = std::make_shared<LogRing>();
  ReaderPool readers_;
};

// What a start's client that is gone is answered (nobody reads it).
inline constexpr std::string_view CANCELLED_TEXT = "The start was cancelled: its client is gone.";

// The reply text of an outcome: empty once started, the refusal naming both digests, the launch
// failure's text, or CANCELLED_TEXT.
std::string outcome_text(const StartOutcome& outcome);

// "The SHA256 hash of the program requesting execution is: ..." naming both digests.
std::string refusal_message(std::string_view computed, std::string_view allowed);

// Copies a child's standard error into the ring line by line until the stream ends, a read fails
// or a line is not valid UTF-8. Runs on the reader thread.
void read_child_output(platform::ByteSource& source, LogRing& ring);

}  // namespace tallowen

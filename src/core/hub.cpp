#include "core/hub.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <thread>

#include "core/control_api.hpp"
#include "core/fatal.hpp"
#include "core/utf8.hpp"

namespace tallowen {

namespace {

constexpr std::size_t OUTPUT_BUFFER_SIZE = 8192;

// Validates and trims one line ("\n", then "\r"); false when it is not UTF-8.
bool finish_line(std::string& line) {
  if (!is_valid_utf8(line)) return false;
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return true;
}

// Paces one start's hashing: through the hub's gate, and not a slice further once its client is
// gone.
class StartPacer final : public platform::HashPacer {
 public:
  StartPacer(HashGate& gate, const ClientGone& gone) : hasher_(gate), gone_(gone) {}

  bool go_on(std::uint64_t bytes_left) noexcept override {
    if (!stopped_ && (gone_() || !hasher_.pass(bytes_left, gone_))) stopped_ = true;
    return !stopped_;
  }
  bool stopped() const noexcept { return stopped_; }

 private:
  HashGate::Hasher hasher_;
  const std::function<bool()> gone_;
  bool stopped_ = false;
};

// All processors but one: the I/O loops keep one, so that however many files are hashed at once,
// /ping and the other quick replies never wait for a processor.
unsigned seats_or_processors(unsigned seats) {
  if (seats != 0) return seats;
  const unsigned processors = std::thread::hardware_concurrency();
  return processors > 1 ? processors - 1 : 1;
}

}  // namespace

std::string refusal_message(std::string_view computed, std::string_view allowed) {
  std::string message(REFUSAL_PREFIX);
  message += computed;
  message += ". The helper program only allows execution of applications with the SHA256 hash: ";
  message += allowed;
  message += '.';
  return message;
}

void read_child_output(platform::ByteSource& source, LogRing& ring) {
  std::array<char, OUTPUT_BUFFER_SIZE> buffer;
  std::string pending;  // a line not yet ended by "\n", possibly longer than the buffer
  for (;;) {
    platform::ReadResult result = source.read(buffer);
    if (!result.ok) return;
    if (result.bytes == 0) {
      if (!pending.empty() && finish_line(pending)) ring.push(std::move(pending));
      return;
    }
    std::string_view chunk(buffer.data(), result.bytes);
    while (!chunk.empty()) {
      std::size_t newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      std::string line;
      if (pending.empty()) {
        line.assign(chunk.substr(0, newline + 1));
      } else {
        line = std::move(pending);
        line.append(chunk.substr(0, newline + 1));
        pending = std::string();
      }
      if (!finish_line(line)) return;  // not UTF-8: this child's capture ends here
      ring.push(std::move(line));
      chunk.remove_prefix(newline + 1);
    }
  }
}

std::string outcome_text(const StartOutcome& outcome) {
  struct Text {
    std::string operator()(const ChildStarted&) const { return {}; }
    std::string operator()(const DigestRefused& refused) const {
      return refusal_message(refused.computed, refused.allowed);
    }
    std::string operator()(const LaunchFailed& failed) const { return failed.text; }
    std::string operator()(const StartCancelled&) const { return std::string(CANCELLED_TEXT); }
  };
  return std::visit(Text{}, outcome);
}

Hub::Hub(std::string allowed_digest, unsigned hash_seats)
    : allowed_digest_(std::move(allowed_digest)), hash_gate_(seats_or_processors(hash_seats)) {}

void Hub::stop_locked() {
  if (slot_) {
    slot_->terminate_and_wait();
    slot_.reset();
  }
}

void Hub::stop_child() {
  std::lock_guard lock(slot_mutex_);
  stop_locked();
}

StartOutcome Hub::start_child(const StartParams& params, const ClientGone& gone) {
  auto checked = check_start(params, gone);
  if (auto* outcome = std::get_if<StartOutcome>(&checked)) return std::move(*outcome);
  return launch(std::move(std::get<CheckedStart>(checked)), params, gone);
}

std::variant<CheckedStart, StartOutcome> Hub::check_start(const StartParams& params,
                                                          const ClientGone& gone) {
  platform::HashedExecutable hashed;
  {
    // The seat at the gate is held only while hashing, never through the launch.
    StartPacer pacer(hash_gate_, gone);
    // Hashing is the service's bulk work: under contention the I/O loops go first.
    platform::BulkWorkPriority bulk;
    hashed = platform::hash_and_pin(params.path, allowed_digest_, &pacer);
    if (pacer.stopped()) return StartCancelled{};
  }
  if (hashed.digest_hex.size() != 64 || hashed.digest_hex != allowed_digest_) {
    return DigestRefused{std::move(hashed.digest_hex), allowed_digest_};
  }
  return CheckedStart{std::move(hashed)};
}

StartOutcome Hub::launch(CheckedStart checked, const StartParams& params, const ClientGone& gone) {
  // A client gone after the last slice: nothing is stopped or launched for nobody.
  if (gone()) return StartCancelled{};
  std::string digest = std::move(checked.hashed.digest_hex);

  // Held from the stop of the previous child to the end of the launch, so that two overlapping
  // starts never leave a child running unrecorded.
  std::lock_guard lock(slot_mutex_);
  stop_locked();

  // A file that matched but could not be pinned fails like any launch.
  auto launched = checked.hashed.pinned
                      ? platform::launch_child(*checked.hashed.pinned, params.path, params.arg)
                      : std::variant<platform::Launched, platform::LaunchFailure>(
                            checked.hashed.pin_failure.value_or(
                                platform::LaunchFailure{platform::os_error_text(0)}));
  if (auto* failure = std::get_if<platform::LaunchFailure>(&launched)) {
    logs_->push(failure->text);
    return LaunchFailed{std::move(digest), std::move(failure->text)};
  }
  auto& child = std::get<platform::Launched>(launched);
  slot_ = std::move(child.child);
  readers_.run([ring = logs_, source = std::shared_ptr<platform::ByteSource>(std::move(
                                  child.stderr_source))] { read_child_output(*source, *ring); });
  return ChildStarted{std::move(digest)};
}

}  // namespace tallowen

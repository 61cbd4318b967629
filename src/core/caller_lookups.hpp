// Caller lookups beside the work of their requests: a start begins its lookup, hashes meanwhile,
// then takes the answer. Each lookup runs on a thread of its own up to a cap, and ends unavailable
// past its time bound; past the cap a lookup is not queued but answered unavailable at once, so
// that lookups never wait behind each other and one slow lookup cannot slow every start.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "core/caller.hpp"
#include "core/elastic_pool.hpp"

namespace tallowen {

class CallerLookups {
 public:
  using Identify = std::function<Caller(const CallerQuery&)>;

  // time_limit and max_running: the platform's when not given.
  explicit CallerLookups(Identify identify = platform::identify_caller,
                         std::chrono::milliseconds time_limit = {}, unsigned max_running = 0);
  CallerLookups(const CallerLookups&) = delete;
  CallerLookups& operator=(const CallerLookups&) = delete;

  struct Shared;

  // A lookup under way; its answer is taken once.
  class Pending {
   public:
    // Waits for the answer, at most until the lookup's time bound has passed.
    Caller take();

   private:
    friend class CallerLookups;
    std::shared_ptr<Shared> shared_;
    std::chrono::steady_clock::time_point deadline_;
  };

  // Begins looking up the caller on the client end of ends; hash_image when rules need its digest.
  Pending begin(const ConnectionEnds& ends, bool hash_image);

 private:
  const Identify identify_;
  const std::chrono::milliseconds time_limit_;
  const unsigned max_running_;
  std::atomic<unsigned> running_{0};
  ElasticPool threads_;
};

// The reasons a lookup ends unavailable on the request side.
inline constexpr std::string_view LOOKUP_TIME_TEXT = "lookup time bound passed";
inline constexpr std::string_view LOOKUP_BUSY_TEXT = "too many lookups at once";

}  // namespace tallowen

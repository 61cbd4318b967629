// The memory that start bodies being gathered and start jobs waiting to run may hold, for the whole
// service. A body is admitted with a lease of its whole allowance before its first byte is read,
// so that every admitted body can be read to its end; at the ceiling, engines stop reading further
// start bodies (they do not refuse them) until a lease is given back. Once gathered, the lease
// shrinks to what the job holds and goes with the job.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace tallowen {

class StartBudget {
 public:
  // Per queued job, besides its body: the job, its closure and its stream's state.
  static constexpr std::size_t JOB_OVERHEAD = 1024;
  static constexpr std::size_t DEFAULT_CEILING = std::size_t{32} << 20;

  explicit StartBudget(std::size_t ceiling = DEFAULT_CEILING) : ceiling_(ceiling) {}
  StartBudget(const StartBudget&) = delete;
  StartBudget& operator=(const StartBudget&) = delete;

  // A share of the budget, given back when it is destroyed.
  class Lease {
   public:
    Lease() noexcept = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    std::size_t bytes() const noexcept { return bytes_; }
    // Gives back all but `keep` bytes (a lease never grows).
    void shrink_to(std::size_t keep);
    void release() { shrink_to(0); }

   private:
    friend class StartBudget;
    Lease(StartBudget* budget, std::size_t bytes) noexcept : budget_(budget), bytes_(bytes) {}
    StartBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // A lease of `bytes`, or none while the budget cannot cover it. Then a non-empty `wake` is
  // called once, on the thread that next gives bytes back, and the caller tries again; a caller
  // that already waits passes none. `wake` must not call into the budget.
  std::optional<Lease> try_acquire(std::size_t bytes, std::function<void()> wake);

  std::size_t in_use() const;
  std::size_t ceiling() const noexcept { return ceiling_; }

 private:
  void give_back(std::size_t bytes);

  const std::size_t ceiling_;
  mutable std::mutex mutex_;
  std::size_t in_use_ = 0;
  std::vector<std::function<void()>> waiting_;
};

// What a start body may need, with the job it becomes: its declared length, or the most a body
// may be.
std::size_t start_allowance(std::optional<std::size_t> declared_length);

}  // namespace tallowen

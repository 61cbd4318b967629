// The memory that start bodies being gathered and start jobs waiting to run may hold, for the whole
// service. A body still to be read is admitted with a lease of its whole allowance before its
// first byte is read, so that every admitted body can be read to its end; at the ceiling, engines
// stop reading further start bodies (they do not refuse them) until a lease is given back. Once
// gathered, the lease shrinks to what the job holds and goes with the job.
//
// Bodies still to be read may take all but a reserve; the reserve is for bodies that have already
// arrived whole (a usual start: its head and its few hundred bytes come together), whose memory is
// spent already and which need no more reading. So however many clients stall bodies they were
// admitted to send, a genuine small start is taken as soon as it has arrived.
//
// Waiters are served in the order they came, per kind: a caller that keeps trying cannot overtake
// one that waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace tallowen::http {

class StartBudget {
 public:
  // Per queued job, besides its body: the job, its closure and its stream's state.
  static constexpr std::size_t JOB_OVERHEAD = 1024;
  static constexpr std::size_t DEFAULT_CEILING = std::size_t{32} << 20;
  static constexpr std::size_t DEFAULT_RESERVE = std::size_t{4} << 20;

  enum class Kind : std::uint8_t {
    ToRead,    // a body still to be read: its whole allowance, from all but the reserve
    Received,  // a body already received whole: its size, from anywhere up to the ceiling
  };

  explicit StartBudget(std::size_t ceiling = DEFAULT_CEILING,
                       std::size_t reserve = DEFAULT_RESERVE);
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
    Lease(StartBudget* budget, std::size_t bytes, Kind kind) noexcept
        : budget_(budget), bytes_(bytes), kind_(kind) {}
    StartBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
    Kind kind_ = Kind::ToRead;
  };

  // A caller's place in the line of one kind, left when it is destroyed (or given a lease). One
  // place stands for one caller, whatever it asks for each time it tries. Not movable: the budget
  // knows it by its number only, but its owner must not lose it while it waits.
  class Place {
   public:
    Place() noexcept = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { leave(); }

    bool waiting() const noexcept { return budget_ != nullptr; }
    // Leaves the line; the one behind, if now first, is woken.
    void leave();

   private:
    friend class StartBudget;
    StartBudget* budget_ = nullptr;
    Kind kind_ = Kind::ToRead;
    std::uint64_t number_ = 0;
  };

  // A lease of `bytes`, or none while the budget cannot cover it or others of the same kind wait
  // ahead of `place`. Refused, the caller keeps its place in line, and a non-empty `wake` is called
  // once, when the caller is first in line and bytes come back (or it has just become first), on
  // whichever thread that happens; the caller then tries again with the same place. `wake` must
  // not call into the budget.
  std::optional<Lease> try_acquire(std::size_t bytes, Kind kind, Place& place,
                                   std::function<void()> wake);
  // A lease of `bytes` now, without waiting in line: none while it does not fit or others of the
  // same kind wait.
  std::optional<Lease> try_acquire(std::size_t bytes, Kind kind = Kind::ToRead);

  std::size_t in_use() const;
  std::size_t ceiling() const noexcept { return ceiling_; }
  std::size_t reserve() const noexcept { return reserve_; }

 private:
  struct Waiter {
    std::uint64_t number;
    std::function<void()> wake;
  };
  using Line = std::deque<Waiter>;

  Line& line(Kind kind) { return lines_[static_cast<std::size_t>(kind)]; }
  bool fits(std::size_t bytes, Kind kind) const;
  void give_back(std::size_t bytes, Kind kind);
  void leave(Place& place);
  // The wake of the first in `line`, taken out of it (empty if none or already taken).
  static std::function<void()> take_first_wake(Line& line);

  const std::size_t ceiling_;
  const std::size_t reserve_;
  mutable std::mutex mutex_;
  std::size_t in_use_ = 0;       // every lease
  std::size_t to_read_use_ = 0;  // leases of bodies that were still to be read
  std::uint64_t next_number_ = 0;
  Line lines_[2];
};

// What a start body may need, with the job it becomes: its declared length, or the most a body
// may be.
std::size_t start_allowance(std::optional<std::size_t> declared_length);

}  // namespace tallowen::http

// Who hashes now: at most a fixed number of files are hashed at once, and between slices the turn
// goes to the waiting file with the fewest bytes left. A program-sized file then waits about one
// slice for its turn, however many huge files others have asked for, and each file's hashing
// costs its caller about its own work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

namespace tallowen {

class HashGate {
 public:
  // seats: how many hashers may run at once (at least one).
  explicit HashGate(unsigned seats);
  HashGate(const HashGate&) = delete;
  HashGate& operator=(const HashGate&) = delete;

  // One file's hashing, from its first slice to its end; used by one thread at a time. Gives its
  // seat back when destroyed.
  class Hasher {
   public:
    explicit Hasher(HashGate& gate);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    // Before each slice. Keeps the seat unless a waiting hasher has fewer bytes left (on a tie,
    // the one that came first goes first); otherwise waits for a seat. While waiting, stopped is
    // asked now and then (it may be empty): once it says true, gives up and returns false.
    bool pass(std::uint64_t bytes_left, const std::function<bool()>& stopped);

   private:
    HashGate& gate_;
    const std::uint64_t order_;  // when it came, for ties
    bool seated_ = false;
  };

  // Hashers waiting for a seat (tests).
  std::size_t waiting() const;

 private:
  struct Waiter {
    Waiter(std::uint64_t bytes_left, std::uint64_t order) : bytes_left(bytes_left), order(order) {}
    std::uint64_t bytes_left;
    std::uint64_t order;
    bool seated = false;
    std::condition_variable wake;
  };
  struct Fewest {
    bool operator()(const Waiter* a, const Waiter* b) const {
      return a->bytes_left != b->bytes_left ? a->bytes_left < b->bytes_left : a->order < b->order;
    }
  };
  // Gives a freed seat to the first waiter, or keeps it free.
  void hand_on_locked();

  mutable std::mutex mutex_;
  unsigned free_seats_;
  std::uint64_t arrivals_ = 0;
  std::set<Waiter*, Fewest> waiting_;
};

}  // namespace tallowen

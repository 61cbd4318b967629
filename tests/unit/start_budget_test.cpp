// The start budget's leases: granted up to the ceiling, given back exactly once (when destroyed,
// shrunk or moved from), a refused caller woken once when bytes come back, waiters served in the
// order they came, and the reserve kept for bodies received whole.
#include "http/start_budget.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "core/request.hpp"

namespace tallowen::http {
namespace {

TEST(StartBudget, GrantsLeasesUpToTheCeilingAndTakesThemBackWhenDestroyed) {
  StartBudget budget(100, 0);
  std::optional<StartBudget::Lease> first = budget.try_acquire(60);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes(), 60u);
  {
    std::optional<StartBudget::Lease> rest = budget.try_acquire(40);
    ASSERT_TRUE(rest) << "the ceiling itself may be reached";
    EXPECT_EQ(budget.in_use(), 100u);
    EXPECT_FALSE(budget.try_acquire(1));
  }
  EXPECT_EQ(budget.in_use(), 60u);
  EXPECT_FALSE(budget.try_acquire(41));
  EXPECT_TRUE(budget.try_acquire(40));
  first.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(StartBudget, ShrinkingGivesBackTheDifferenceAndNeverGrows) {
  StartBudget budget(100, 0);
  std::optional<StartBudget::Lease> lease = budget.try_acquire(80);
  ASSERT_TRUE(lease);
  lease->shrink_to(30);
  EXPECT_EQ(lease->bytes(), 30u);
  EXPECT_EQ(budget.in_use(), 30u);
  lease->shrink_to(50);
  EXPECT_EQ(lease->bytes(), 30u);
  EXPECT_EQ(budget.in_use(), 30u);
  lease->release();
  EXPECT_EQ(budget.in_use(), 0u);
  lease.reset();
  EXPECT_EQ(budget.in_use(), 0u) << "a released lease gives nothing back when destroyed";
}

TEST(StartBudget, AMovedLeaseIsGivenBackOnce) {
  StartBudget budget(100, 0);
  std::optional<StartBudget::Lease> a = budget.try_acquire(30);
  std::optional<StartBudget::Lease> b = budget.try_acquire(20);
  ASSERT_TRUE(a && b);
  {
    StartBudget::Lease moved(std::move(*a));
    EXPECT_EQ(moved.bytes(), 30u);
    EXPECT_EQ(a->bytes(), 0u);
    a.reset();
    EXPECT_EQ(budget.in_use(), 50u) << "the moved-from lease holds nothing";
    moved = std::move(*b);  // the 30 bytes it held go back, the 20 of the other come over
    EXPECT_EQ(budget.in_use(), 20u);
    b.reset();
    EXPECT_EQ(budget.in_use(), 20u);
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(StartBudget, ARefusedCallerIsWokenOnceWhenBytesComeBack) {
  StartBudget budget(100, 0);
  std::optional<StartBudget::Lease> held = budget.try_acquire(90);
  ASSERT_TRUE(held);
  int wakes = 0;
  const auto wake = [&wakes] { ++wakes; };
  StartBudget::Place place;
  EXPECT_FALSE(budget.try_acquire(50, StartBudget::Kind::ToRead, place, wake));
  EXPECT_TRUE(place.waiting());
  EXPECT_EQ(wakes, 0);

  held->shrink_to(70);  // not yet enough for 50, but the waiter is told to try again
  EXPECT_EQ(wakes, 1);
  held->shrink_to(40);
  EXPECT_EQ(wakes, 1) << "woken once per refusal";

  std::optional<StartBudget::Lease> retried =
      budget.try_acquire(50, StartBudget::Kind::ToRead, place, wake);
  ASSERT_TRUE(retried);
  EXPECT_FALSE(place.waiting()) << "a place is left once it is served";
  EXPECT_FALSE(budget.try_acquire(20, StartBudget::Kind::ToRead, place, wake));
  retried.reset();
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(budget.in_use(), 40u);
}

// One caller that keeps trying (one connection's many streams) cannot overtake another that waits:
// only the first in line is woken, and it alone may take what comes back, even when a smaller
// request behind it would fit.
TEST(StartBudget, WaitersAreServedInTheOrderTheyCame) {
  StartBudget budget(100, 0);
  std::optional<StartBudget::Lease> held = budget.try_acquire(100);
  ASSERT_TRUE(held);
  std::array<int, 3> wakes{};
  std::array<StartBudget::Place, 3> places;
  const std::array<std::size_t, 3> wants = {60, 10, 10};
  std::array<std::optional<StartBudget::Lease>, 3> leases;
  const auto try_again = [&](std::size_t i) {
    leases[i] = budget.try_acquire(wants[i], StartBudget::Kind::ToRead, places[i],
                                   [&wakes, i] { ++wakes[i]; });
    return leases[i].has_value();
  };
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(try_again(i));

  held->shrink_to(50);
  EXPECT_EQ(wakes, (std::array<int, 3>{1, 0, 0})) << "only the first in line is woken";
  EXPECT_FALSE(try_again(1)) << "10 would fit, but the one before it waits";
  EXPECT_FALSE(budget.try_acquire(10)) << "nor may a newcomer pass the line";
  EXPECT_FALSE(try_again(0)) << "60 does not fit in 50";
  EXPECT_TRUE(places[1].waiting());

  held.reset();
  EXPECT_EQ(wakes, (std::array<int, 3>{2, 0, 0}));
  EXPECT_TRUE(try_again(0));
  EXPECT_EQ(wakes, (std::array<int, 3>{2, 1, 0})) << "the next in line is woken by the grant";
  EXPECT_TRUE(try_again(1));
  EXPECT_EQ(wakes, (std::array<int, 3>{2, 1, 1}));
  EXPECT_TRUE(try_again(2));
  EXPECT_EQ(budget.in_use(), 80u);
  for (const auto& place : places) EXPECT_FALSE(place.waiting());
}

// A waiter that gives up (its connection closed) must not hold up the line behind it.
TEST(StartBudget, AWaiterThatLeavesWakesTheNextInLine) {
  StartBudget budget(100, 0);
  std::optional<StartBudget::Lease> held = budget.try_acquire(100);
  ASSERT_TRUE(held);
  int second_wakes = 0;
  StartBudget::Place second;
  {
    StartBudget::Place first;
    EXPECT_FALSE(budget.try_acquire(50, StartBudget::Kind::ToRead, first, [] {}));
    EXPECT_FALSE(
        budget.try_acquire(50, StartBudget::Kind::ToRead, second, [&] { ++second_wakes; }));
    held->shrink_to(40);  // wakes the first, which never tries again
    EXPECT_EQ(second_wakes, 0);
  }
  EXPECT_EQ(second_wakes, 1);
  EXPECT_TRUE(budget.try_acquire(50, StartBudget::Kind::ToRead, second, [] {}));

  // Leaving from behind the first wakes nobody.
  StartBudget::Place first;
  EXPECT_FALSE(budget.try_acquire(100, StartBudget::Kind::ToRead, first, [] {}));
  {
    StartBudget::Place behind;
    EXPECT_FALSE(budget.try_acquire(1, StartBudget::Kind::ToRead, behind, [&] { ++second_wakes; }));
  }
  EXPECT_EQ(second_wakes, 1);
}

// Bodies still to be read cannot take the reserve, so that a body already received whole finds
// room however many admitted bodies stall; the two kinds wait in lines of their own.
TEST(StartBudget, TheReserveIsForBodiesReceivedWhole) {
  using Kind = StartBudget::Kind;
  StartBudget budget(100, 30);
  EXPECT_FALSE(budget.try_acquire(71, Kind::ToRead));
  std::optional<StartBudget::Lease> to_read = budget.try_acquire(70, Kind::ToRead);
  ASSERT_TRUE(to_read);
  StartBudget::Place reader;
  int reader_wakes = 0;
  EXPECT_FALSE(budget.try_acquire(1, Kind::ToRead, reader, [&] { ++reader_wakes; }));

  std::optional<StartBudget::Lease> received = budget.try_acquire(20, Kind::Received);
  ASSERT_TRUE(received) << "a waiting reader does not hold up a received body";
  StartBudget::Place whole;
  int whole_wakes = 0;
  EXPECT_FALSE(budget.try_acquire(11, Kind::Received, whole, [&] { ++whole_wakes; }))
      << "the ceiling binds received bodies";

  received->shrink_to(5);  // back to the reserve: the reader still does not fit
  EXPECT_EQ(whole_wakes, 1);
  EXPECT_EQ(reader_wakes, 1);
  EXPECT_FALSE(budget.try_acquire(1, Kind::ToRead, reader, [&] { ++reader_wakes; }));
  EXPECT_TRUE(budget.try_acquire(11, Kind::Received, whole, [] {}));

  // A received body's lease may also take what readers leave free.
  to_read->shrink_to(10);
  std::optional<StartBudget::Lease> large = budget.try_acquire(80, Kind::Received);
  ASSERT_TRUE(large);
  EXPECT_EQ(budget.in_use(), 95u);
  large.reset();
  EXPECT_TRUE(budget.try_acquire(60, Kind::ToRead, reader, [] {}))
      << "given back, a received body's lease frees room for readers too";
}

TEST(StartAllowance, IsTheDeclaredLengthUpToOnePastTheLimitPlusTheJobOverhead) {
  const struct {
    std::optional<std::size_t> declared;
    std::size_t body;
  } cases[] = {
      {0, 0},
      {1000, 1000},
      {MAX_BODY_SIZE, MAX_BODY_SIZE},
      {std::nullopt, MAX_BODY_SIZE + 1},
      {MAX_BODY_SIZE + 1, MAX_BODY_SIZE + 1},
      {std::size_t{1} << 40, MAX_BODY_SIZE + 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_allowance(c.declared), c.body + StartBudget::JOB_OVERHEAD)
        << "declared " << (c.declared ? std::to_string(*c.declared) : "none");
  }
}

}  // namespace
}  // namespace tallowen::http

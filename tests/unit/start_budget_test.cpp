// The start budget's leases: granted up to the ceiling, given back exactly once (when destroyed,
// shrunk or moved from), and a refused caller woken once when bytes come back.
#include "core/start_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "core/request.hpp"

namespace tallowen {
namespace {

TEST(StartBudget, GrantsLeasesUpToTheCeilingAndTakesThemBackWhenDestroyed) {
  StartBudget budget(100);
  std::optional<StartBudget::Lease> first = budget.try_acquire(60, nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes(), 60u);
  {
    std::optional<StartBudget::Lease> rest = budget.try_acquire(40, nullptr);
    ASSERT_TRUE(rest) << "the ceiling itself may be reached";
    EXPECT_EQ(budget.in_use(), 100u);
    EXPECT_FALSE(budget.try_acquire(1, nullptr));
  }
  EXPECT_EQ(budget.in_use(), 60u);
  EXPECT_FALSE(budget.try_acquire(41, nullptr));
  EXPECT_TRUE(budget.try_acquire(40, nullptr));
  first.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(StartBudget, ShrinkingGivesBackTheDifferenceAndNeverGrows) {
  StartBudget budget(100);
  std::optional<StartBudget::Lease> lease = budget.try_acquire(80, nullptr);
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
  StartBudget budget(100);
  std::optional<StartBudget::Lease> a = budget.try_acquire(30, nullptr);
  std::optional<StartBudget::Lease> b = budget.try_acquire(20, nullptr);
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
  StartBudget budget(100);
  std::optional<StartBudget::Lease> held = budget.try_acquire(90, nullptr);
  ASSERT_TRUE(held);
  int wakes = 0;
  EXPECT_FALSE(budget.try_acquire(50, [&wakes] { ++wakes; }));
  // A caller that already waits passes no wake: it must not be registered (an empty function
  // would throw when called).
  EXPECT_FALSE(budget.try_acquire(50, nullptr));
  EXPECT_EQ(wakes, 0);

  held->shrink_to(70);  // not yet enough for 50, but the waiter is told to try again
  EXPECT_EQ(wakes, 1);
  held->shrink_to(40);
  EXPECT_EQ(wakes, 1) << "woken once per refusal";

  std::optional<StartBudget::Lease> retried = budget.try_acquire(50, nullptr);
  ASSERT_TRUE(retried);
  EXPECT_FALSE(budget.try_acquire(20, [&wakes] { ++wakes; }));
  retried.reset();
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(budget.in_use(), 40u);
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
}  // namespace tallowen

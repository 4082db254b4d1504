// PollBudget: one poll per budget of work, whatever the size of the steps spending it.
#include <gtest/gtest.h>

#include "core/base/progress.hpp"
#include "support/progress.hpp"

namespace merova::base_progress_test {
namespace {

TEST(PollBudget, PollsOncePerBudgetSpent) {
  test_support::PollCounter counter;
  PollBudget budget(counter, 10);
  for (int i = 0; i < 9; ++i) budget.spend(1);
  EXPECT_EQ(counter.polls, 0u);
  budget.spend(1);
  EXPECT_EQ(counter.polls, 1u);
  budget.spend(25);  // one large step: one poll, and the count starts over
  EXPECT_EQ(counter.polls, 2u);
  budget.spend(9);
  EXPECT_EQ(counter.polls, 2u);
  test_support::PollCounter stop(1);
  PollBudget stopping(stop, 4);
  stopping.spend(3);
  EXPECT_THROW(stopping.spend(1), test_support::StopRequest);
}

}  // namespace
}  // namespace merova::base_progress_test

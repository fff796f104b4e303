// The budget for request bodies in flight: shares are taken and grown only
// within the limit, and go back when their holder is gone.
#include "common/body_budget.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(BodyBudget, SharesStayWithinTheLimitAndGoBackWithTheirHolder) {
  qn::BodyBudget budget(100);
  auto a = budget.take(60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.take(41));  // one byte past the limit
  {
    auto b = budget.take(40);     // exactly the limit
    ASSERT_TRUE(b);
    EXPECT_EQ(budget.in_use(), 100u);
    EXPECT_FALSE(budget.take(1));
  }
  EXPECT_EQ(budget.in_use(), 60u);

  // Growing asks for the difference; a refused growth leaves the share.
  EXPECT_TRUE(a->grow_to(90));
  EXPECT_TRUE(a->grow_to(50));  // smaller: nothing changes
  EXPECT_EQ(a->size(), 90u);
  EXPECT_FALSE(a->grow_to(101));
  EXPECT_EQ(a->size(), 90u);
  EXPECT_EQ(budget.in_use(), 90u);

  // A moved share is given back once.
  std::optional<qn::BodyBudget::Share> moved(std::move(*a));
  a.reset();
  EXPECT_EQ(budget.in_use(), 90u);
  moved.reset();
  EXPECT_EQ(budget.in_use(), 0u);

  // Huge figures do not wrap around.
  auto c = budget.take(10);
  EXPECT_FALSE(budget.take(static_cast<std::size_t>(-1)));
  EXPECT_FALSE(c->grow_to(static_cast<std::size_t>(-1)));
  EXPECT_EQ(budget.in_use(), 10u);
}

}  // namespace

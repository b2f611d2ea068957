#include "internal/base/wait_testutil.h"

#include <gtest/gtest.h>

namespace tarno::base::testutil {
namespace {

using namespace std::chrono_literals;

TEST(WaitUntil, TrueOnceThePredicateHolds) {
  int calls = 0;
  EXPECT_TRUE(WaitUntil([&] { return ++calls == 3; }, 10s, 1ms));
  EXPECT_EQ(calls, 3);
}

TEST(WaitUntil, FalseAfterTheDeadlineWithOneLastLook) {
  int calls = 0;
  EXPECT_FALSE(WaitUntil([&] { return ++calls < 0; }, 20ms, 5ms));
  EXPECT_GE(calls, 2);  // the first look and the one at the deadline
}

}  // namespace
}  // namespace tarno::base::testutil

// The connection's queues: the same elements in the same order as a std::deque given the
// same operations, across growth and wrap-around at either end, and every element's
// resources released as it leaves.
#include "internal/transport/ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

namespace tarno::transport::detail {
namespace {

TEST(RingTest, MatchesADequeUnderAnyMixOfOperations) {
  struct Case {
    const char* name;
    int push_back, push_front, pop;  // weights of the operations
  };
  for (const Case& tc : {Case{"fifo", 1, 0, 1}, Case{"growing fifo", 3, 0, 1},
                         Case{"front and back", 2, 2, 3}, Case{"mostly front", 1, 4, 2},
                         Case{"draining", 1, 1, 4}}) {
    SCOPED_TRACE(tc.name);
    std::mt19937 rng(7);
    std::discrete_distribution<int> op({double(tc.push_back), double(tc.push_front),
                                        double(tc.pop), 0.05});
    Ring<std::unique_ptr<int>> ring;
    std::deque<int> model;
    for (int i = 0; i < 20000; ++i) {
      switch (op(rng)) {
        case 0:
          ring.push_back(std::make_unique<int>(i));
          model.push_back(i);
          break;
        case 1:
          ring.push_front(std::make_unique<int>(i));
          model.push_front(i);
          break;
        case 2:
          if (model.empty()) break;
          ASSERT_EQ(*ring.front(), model.front());
          ring.pop_front();
          model.pop_front();
          break;
        default:
          ring.clear();
          model.clear();
      }
      ASSERT_EQ(ring.size(), model.size());
      ASSERT_EQ(ring.empty(), model.empty());
      if (!model.empty()) {
        ASSERT_EQ(*ring.back(), model.back());
      }
      if (i % 97 == 0) {
        for (size_t k = 0; k < model.size(); ++k) ASSERT_EQ(*ring[k], model[k]) << k;
      }
    }
  }
}

TEST(RingTest, ReleasesWhatLeaves) {
  auto held = std::make_shared<int>(1);
  Ring<std::shared_ptr<int>> ring;
  for (int i = 0; i < 9; ++i) ring.push_back(held);  // grows twice, moving them
  ring.push_front(held);
  EXPECT_EQ(held.use_count(), 11);
  ring.pop_front();
  ring.pop_front();
  EXPECT_EQ(held.use_count(), 9);
  ring.clear();
  EXPECT_EQ(held.use_count(), 1);
  ring.push_back(held);  // usable again after clear
  EXPECT_EQ(ring.size(), 1u);
  EXPECT_EQ(held.use_count(), 2);
}

}  // namespace
}  // namespace tarno::transport::detail

/*
 * Checks which error a waiter gets and that both a post and a cancelled context end the wait.
 */
#include "internal/server/boot/fatal.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarno::server::boot {
namespace {

TEST(FatalQueueTest, FirstErrorWinsAndPostNeverBlocks) {
  FatalQueue q(3);
  // Ten posts meet three places: 0 to 2 are kept, the rest dropped.
  for (int i = 0; i < 10; ++i) q.Post(base::Error("err " + std::to_string(i)));
  auto e = q.Wait(base::Context::Background());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Text(), "err 0");
}

TEST(FatalQueueTest, WaitEndsWithContext) {
  FatalQueue q(3);
  auto ctx = base::Context::Background().WithCancel();
  // May run before or during the wait; either way it must end.
  std::thread t([&] { ctx.Cancel(); });
  EXPECT_FALSE(q.Wait(ctx).has_value());
  t.join();
}

TEST(FatalQueueTest, WaitWakesOnPost) {
  FatalQueue q(3);
  std::thread t([&] { q.Post(base::Error("quic serve: boom")); });
  auto e = q.Wait(base::Context::Background());
  t.join();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Text(), "quic serve: boom");
}

}  // namespace
}  // namespace tarno::server::boot

/*
 * Checks that repeated signals merge, that removal stops delivery, and that a wait ends by token
 * or by context.
 */
#include "internal/server/api/notifier.h"

#include <thread>

#include <gtest/gtest.h>

namespace tarno::server::api {
namespace {

TEST(Notifier, CoalescesAndNeverBlocks) {
  notifier n;
  n.notify();  // nobody listens: nothing happens
  auto [q, unsub] = n.subscribe();
  auto [q2, unsub2] = n.subscribe();
  for (int i = 0; i < 10; ++i) n.notify();
  EXPECT_TRUE(q->TryTake());
  EXPECT_FALSE(q->TryTake()) << "ten notifications leave one token";
  EXPECT_TRUE(q2->TryTake());
  unsub2();
  unsub2();  // harmless twice
  n.notify();
  // The shared pointer keeps q2 usable after its removal; it just receives no more tokens.
  EXPECT_FALSE(q2->TryTake());
  EXPECT_TRUE(q->Wait(base::Context::Background()));
  unsub();
}

TEST(Notifier, WaitEndsWithATokenOrTheContext) {
  notifier n;
  auto [q, unsub] = n.subscribe();
  // Either thread may go first: a token offered before Wait starts stays in the queue.
  std::thread t([&n] { n.notify(); });
  EXPECT_TRUE(q->Wait(base::Context::Background().WithTimeout(std::chrono::seconds(10))));
  t.join();
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  // The first Wait took the only token, so just the cancelled context can end this one.
  EXPECT_FALSE(q->Wait(ctx));
  unsub();
}

}  // namespace
}  // namespace tarno::server::api

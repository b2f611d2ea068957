#include "internal/server/hub/hub.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarno::server::hub {
namespace {

using namespace std::chrono_literals;
using Event = WakeQueue::Event;

// A context that has already ended: Wait answers Closed for a closed queue, else Canceled.
base::Context Ended() {
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  return ctx;
}

// Takes a pending wake-up at once; with none pending it answers Canceled after a short
// deadline, which is how the tests see that nothing is pending.
Event WaitBriefly(WakeQueue& q) {
  return q.Wait(base::Context::Background().WithTimeout(50ms));
}

TEST(HubTest, ManyPokesLeaveExactlyOnePendingWake) {
  Hub hub;
  auto sub = hub.Subscribe("h1");
  for (int i = 0; i < 10; i++) hub.Poke("h1");
  EXPECT_EQ(WaitBriefly(*sub.Queue()), Event::Wake);
  EXPECT_EQ(WaitBriefly(*sub.Queue()), Event::Canceled);  // nothing further pending
}

TEST(HubTest, PokeWhileBusyLeavesOneMoreWake) {
  Hub hub;
  auto sub = hub.Subscribe("h1");
  hub.Poke("h1");
  ASSERT_EQ(WaitBriefly(*sub.Queue()), Event::Wake);
  // The session is now "pushing"; changes land meanwhile.
  hub.Poke("h1");
  hub.Poke("h1");
  EXPECT_EQ(WaitBriefly(*sub.Queue()), Event::Wake);
  EXPECT_EQ(WaitBriefly(*sub.Queue()), Event::Canceled);
}

TEST(HubTest, PokeWithoutSubscriberIsLost) {
  Hub hub;
  hub.Poke("h1");  // must neither block nor be kept for later
  auto sub = hub.Subscribe("h1");
  EXPECT_EQ(WaitBriefly(*sub.Queue()), Event::Canceled);
}

TEST(HubTest, PokesReachOnlyTheirHost) {
  Hub hub;
  auto a = hub.Subscribe("a");
  auto b = hub.Subscribe("b");
  hub.Poke("a");
  EXPECT_EQ(WaitBriefly(*a.Queue()), Event::Wake);
  EXPECT_EQ(WaitBriefly(*b.Queue()), Event::Canceled);
}

TEST(HubTest, NewerSubscriptionClosesTheOlderAndSurvivesItsCancel) {
  Hub hub;
  auto first = hub.Subscribe("h1");
  auto second = hub.Subscribe("h1");
  EXPECT_TRUE(first.Queue()->Closed());
  EXPECT_EQ(first.Queue()->Wait(base::Context::Background()), Event::Closed);

  first.Cancel();
  first.Cancel();  // harmless twice
  EXPECT_FALSE(second.Queue()->Closed());
  hub.Poke("h1");
  EXPECT_EQ(WaitBriefly(*second.Queue()), Event::Wake);
}

TEST(HubTest, CancelClosesAndRemovesTheCurrentQueue) {
  Hub hub;
  auto sub = hub.Subscribe("h1");
  auto queue = sub.Queue();
  sub.Cancel();
  EXPECT_TRUE(queue->Closed());
  hub.Poke("h1");  // no subscriber any more
  auto next = hub.Subscribe("h1");
  EXPECT_EQ(WaitBriefly(*next.Queue()), Event::Canceled);
}

TEST(HubTest, DestroyingASubscriptionCancelsIt) {
  Hub hub;
  std::shared_ptr<WakeQueue> queue;
  {
    auto sub = hub.Subscribe("h1");
    queue = sub.Queue();
    Subscription moved = std::move(sub);  // the moved-from one must not cancel
    EXPECT_FALSE(queue->Closed());
  }
  EXPECT_TRUE(queue->Closed());
}

TEST(HubTest, ClosedOutranksAPendingWake) {
  Hub hub;
  auto first = hub.Subscribe("h1");
  hub.Poke("h1");
  auto second = hub.Subscribe("h1");
  EXPECT_EQ(first.Queue()->Wait(Ended()), Event::Closed);
}

TEST(HubTest, WaitEndsWhenContextIsCancelled) {
  Hub hub;
  auto sub = hub.Subscribe("h1");
  auto ctx = base::Context::Background().WithCancel();
  std::jthread canceller([&] { ctx.Cancel(); });
  EXPECT_EQ(sub.Queue()->Wait(ctx), Event::Canceled);
}

TEST(HubTest, WaiterWakesOnPokeFromAnotherThread) {
  Hub hub;
  auto sub = hub.Subscribe("h1");
  std::jthread poker([&] { hub.Poke("h1"); });
  EXPECT_EQ(sub.Queue()->Wait(base::Context::Background().WithTimeout(10s)), Event::Wake);
}

TEST(HubTest, WaiterWakesWhenReplaced) {
  Hub hub;
  auto sub = hub.Subscribe("h1");
  Subscription newer;
  std::jthread replacer([&] { newer = hub.Subscribe("h1"); });
  EXPECT_EQ(sub.Queue()->Wait(base::Context::Background().WithTimeout(10s)), Event::Closed);
}

// Pokers, subscribers and a waiter side by side; pokes must never block, whatever the
// waiter does. Run under the thread sanitizer this finds races.
TEST(HubTest, ConcurrentPokesSubscribesAndWaits) {
  Hub hub;
  std::vector<std::jthread> threads;
  for (int p = 0; p < 3; p++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) hub.Poke("h1");
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; i++) {
      auto sub = hub.Subscribe("h1");
      sub.Queue()->Wait(Ended());
    }
  });
  threads.clear();
  auto sub = hub.Subscribe("h1");
  hub.Poke("h1");
  EXPECT_EQ(WaitBriefly(*sub.Queue()), Event::Wake);
}

}  // namespace
}  // namespace tarno::server::hub

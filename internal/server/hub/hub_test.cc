#include "internal/server/hub/hub.h"

#include <chrono>
#include <string>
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

// A holder told through the notify function takes wake-ups without waiting: it is told
// once per wake-up that becomes pending (pokes merge as they do for a waiter), and once
// when its queue closes, whether by replacement or by its own cancel.
TEST(HubTest, NotifyTellsOfEachPendingWakeAndOfTheClose) {
  struct Case {
    std::string name;
    bool replaced;  // closed by a newer subscription, else by its own cancel
  };
  for (const Case& c : {Case{"replaced", true}, Case{"cancelled", false}}) {
    Hub hub;
    auto sub = hub.Subscribe("h1");
    WakeQueue& q = *sub.Queue();
    int told = 0;
    q.SetNotify([&] { ++told; });
    EXPECT_EQ(q.Poll(), Event::Empty) << c.name;

    for (int i = 0; i < 5; i++) hub.Poke("h1");
    EXPECT_EQ(told, 1) << c.name;
    EXPECT_EQ(q.Poll(), Event::Wake) << c.name;
    EXPECT_EQ(q.Poll(), Event::Empty) << c.name;
    hub.Poke("h1");
    EXPECT_EQ(told, 2) << c.name;
    hub.Poke("h2");  // another host's poke tells nobody here
    EXPECT_EQ(told, 2) << c.name;

    Subscription newer;
    if (c.replaced) {
      newer = hub.Subscribe("h1");
    } else {
      sub.Cancel();
    }
    EXPECT_EQ(told, 3) << c.name;
    EXPECT_EQ(q.Poll(), Event::Closed) << c.name;  // even with a wake-up still pending
    hub.Poke("h1");
    sub.Cancel();
    EXPECT_EQ(told, 3) << c.name;  // nothing more once closed
  }
}

// The notify function runs with no lock held: it may poke and poll the hub itself.
TEST(HubTest, NotifyMayCallBackIntoTheHub) {
  Hub hub;
  std::vector<Event> polled;  // outlives `sub`: its cancel at the end notifies too
  auto sub = hub.Subscribe("h1");
  sub.Queue()->SetNotify([&] {
    polled.push_back(sub.Queue()->Poll());
    if (polled.size() == 1) hub.Poke("h1");  // pending again: told again, inside this call
  });
  hub.Poke("h1");
  EXPECT_EQ(polled, (std::vector<Event>{Event::Wake, Event::Wake}));
}

}  // namespace
}  // namespace tarno::server::hub

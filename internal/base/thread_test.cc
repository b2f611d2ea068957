#include "internal/base/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/taskgroup.h"

namespace tarno::base {
namespace {

// The stack size of the calling thread as the system set it up.
size_t OwnStackSize() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  size_t size = 0;
  ::pthread_attr_getstacksize(&attr, &size);
  ::pthread_attr_destroy(&attr);
  return size;
}

// The stack a thread gets when nobody asks for a size.
size_t DefaultStackSize() {
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) != 0) return 0;
  size_t size = 0;
  ::pthread_attr_getstacksize(&attr, &size);
  ::pthread_attr_destroy(&attr);
  return size;
}

TEST(Thread, RunsOnAStackOfTheAskedSize) {
  // The C library may hand a thread a cached stack of an ended one, larger than asked (and
  // ThreadSanitizer raises small stacks to a floor of its own); never a smaller one, nor
  // anything near the default of several MiB.
  const size_t stack_min = static_cast<size_t>(PTHREAD_STACK_MIN);
  const size_t default_size = DefaultStackSize();
  ASSERT_GE(default_size, 4u * 1024 * 1024);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    size_t asked;
    size_t least;  // what the thread must get at least
  };
  const Case cases[] = {
      {256 * 1024, 256 * 1024},
      {100 * 1024 + 1, 100 * 1024 + page},  // rounded up to pages
      {1, stack_min},                       // raised to the minimum
  };
  for (const Case& c : cases) {
    size_t seen = 0;
    auto t = SystemThreads().Start(c.asked, [&] { seen = OwnStackSize(); });
    ASSERT_TRUE(t) << t.error().Text();
    t->Join();
    EXPECT_FALSE(t->Joinable());
    EXPECT_GE(seen, c.least) << c.asked;
    EXPECT_LE(seen, default_size / 4) << c.asked;
  }
}

// Fails every start once `fail` is set; otherwise starts system threads.
class SwitchableStarter final : public ThreadStarter {
 public:
  std::atomic<bool> fail{false};
  Result<Thread> Start(size_t stack_size, std::function<void()> fn) override {
    if (fail) return Fail("start thread: Resource temporarily unavailable");
    return SystemThreads().Start(stack_size, std::move(fn));
  }
};

TEST(Thread, GroupReportsAThreadItCouldNotMakeAndGoesOn) {
  SwitchableStarter starter;
  TaskGroup g(starter, 128 * 1024);
  Context hold = Context::Background().WithCancel();
  std::atomic<size_t> stack{0};
  ASSERT_TRUE(g.TryGo([&, hold] {
    stack = OwnStackSize();
    hold.Wait();
  }));

  starter.fail = true;
  auto token = std::make_shared<int>(0);
  bool ran = false;
  auto st = g.TryGo([&ran, token] { ran = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "start thread: Resource temporarily unavailable");
  EXPECT_EQ(token.use_count(), 1);  // the task is gone, not parked
  EXPECT_EQ(g.Running(), 1u);
  EXPECT_THROW(g.Go([] {}), std::system_error);

  starter.fail = false;
  ASSERT_TRUE(g.TryGo([&ran] { ran = true; }));
  hold.Cancel();
  g.Wait();
  EXPECT_TRUE(ran);
  EXPECT_EQ(g.Running(), 0u);
  EXPECT_GE(stack.load(), 128u * 1024);
  EXPECT_LT(stack.load(), 1024u * 1024);
}

}  // namespace
}  // namespace tarno::base

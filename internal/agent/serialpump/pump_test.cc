// The pumps on real hypervisor processes (tarno-fakehv) and a real state directory: the
// driver boots each VM with the Manager as its PumpHooks, and viewers attach as console
// tunnels do.
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/cloudhv/cloudhv_testutil.h"
#include "internal/agent/serialpump/serialpump.h"
#include "internal/agent/serialpump/serialpump_testutil.h"
#include "internal/base/file.h"

namespace tarno::agent::serialpump {
namespace {

using namespace std::chrono_literals;
using testutil::kWait;
using testutil::MemStream;

class PumpTest : public cloudhv::testutil::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    log_path_ = [this](const std::string& vm) { return st_->SerialLogPath(vm); };
  }
  void TearDown() override {
    // As the tunnel does after Attach: closing the streams ends the input tasks. A held
    // write is let go too, so that a test that failed half-way still ends.
    for (auto& s : streams_) {
      s->Close();
      s->Hold(false);
    }
    for (auto& f : attaches_) f.wait();
    mgr_.reset();
    DriverTest::TearDown();
  }

  // The manager, made on first use with the settings of the test so far.
  Manager& Mgr() {
    if (!mgr_) {
      auto src = std::make_unique<testutil::CountingSource>(std::make_unique<DriverSource>(
          cloudhv::ConsoleSource([this](const std::string& vm) { return st_->SerialSocketPath(vm); })));
      source_ = src.get();
      mgr_ = std::make_unique<Manager>(std::move(src), log_path_);
      mgr_->Logger = &lines_.Logger();
      if (sleeper_) mgr_->Sleep = sleeper_->Func();
    }
    return *mgr_;
  }

  // Boots a new VM whose driver starts its pump.
  std::string BootVM() {
    const std::string vm = NewVMID();
    auto d = NewDriver();
    d->Pumps = &Mgr();
    EXPECT_GT(BootReady(*d, Spec(vm)), 0);
    return vm;
  }

  std::string Banner(const std::string& vm) {
    return "tarno-fakehv serial console of VM " + vm + "\r\n";
  }

  struct Viewer {
    std::shared_ptr<MemStream> s;
    std::shared_future<base::Status> done;
    std::shared_ptr<std::atomic<int>> readies;
    // The result, once Attach has returned; nullopt while it has not after kWait.
    std::optional<base::Status> Result() const {
      if (done.wait_for(kWait) != std::future_status::ready) return std::nullopt;
      return done.get();
    }
  };
  // Attach on a task of its own, as a tunnel runs it.
  Viewer Attach(const std::string& vm, std::shared_ptr<MemStream> s = nullptr,
                std::function<base::Status()> ready = nullptr) {
    if (!s) s = std::make_shared<MemStream>();
    auto readies = std::make_shared<std::atomic<int>>(0);
    auto on_ready = [readies, ready]() -> base::Status {
      (*readies)++;
      return ready ? ready() : base::Status{};
    };
    Manager& m = Mgr();
    std::shared_future<base::Status> f =
        std::async(std::launch::async, [&m, vm, s, on_ready] {
          return m.Attach(base::Context::Background(), vm, s, on_ready);
        }).share();
    streams_.push_back(s);
    attaches_.push_back(f);
    return {s, f, readies};
  }

  std::function<std::string(const std::string&)> log_path_;
  std::optional<testutil::StepSleeper> sleeper_;
  testutil::LogLines lines_;
  testutil::CountingSource* source_ = nullptr;
  std::unique_ptr<Manager> mgr_;
  std::vector<std::shared_ptr<MemStream>> streams_;
  std::vector<std::shared_future<base::Status>> attaches_;
};

TEST_F(PumpTest, AttachWithoutAPumpFailsBeforeReady) {
  Viewer v = Attach("vm-nowhere");
  auto r = v.Result();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Text(), "no console for vm \"vm-nowhere\" (powered off, or not on this host?)");
  EXPECT_EQ(*v.readies, 0);
}

TEST_F(PumpTest, AFailingReadyEndsAttachBeforeAnyByte) {
  const std::string vm = BootVM();
  Viewer first = Attach(vm);
  ASSERT_TRUE(first.s->WaitFor(Banner(vm)));  // there is a backlog to send
  Viewer v = Attach(vm, nullptr, [] { return base::Status(base::Fail("write ok: stream reset")); });
  auto r = v.Result();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Text(), "write ok: stream reset");
  EXPECT_EQ(*v.readies, 1);
  EXPECT_TRUE(v.s->Writes().empty());
}

TEST_F(PumpTest, ALateViewerGetsTheRingTailThenWhatFollows) {
  const std::string vm = BootVM();
  const std::string log = st_->SerialLogPath(vm);
  Viewer a = Attach(vm);
  ASSERT_TRUE(a.s->WaitFor(Banner(vm)));
  EXPECT_EQ(*a.readies, 1);
  // A viewer may fall 64 chunks behind a flood and be dropped before it wrote a byte of
  // it (the pump never waits), so the log, written before any viewer is offered a chunk,
  // says when the flood is over. "end" is typed only then: the guest echoes a whole read
  // before it runs the commands in it.
  a.s->Type("!flood 307200\n");
  const std::string flooded = Banner(vm) + "!flood 307200\n" + testutil::Flood(307200);
  ASSERT_TRUE(testutil::WaitFileEndsWith(log, flooded));
  a.s->Type("end\n");
  const std::string all = flooded + "end\n";
  ASSERT_TRUE(testutil::WaitFileEndsWith(log, "end\n"));
  ASSERT_EQ(*base::ReadFile(log), all);  // every byte, raw

  Viewer b = Attach(vm);
  const std::string tail = all.substr(all.size() - defaultRingMax);
  ASSERT_TRUE(b.s->WaitBytes(tail.size()));
  EXPECT_EQ(b.s->Writes().front(), tail);  // the backlog, in one write
  Viewer c = Attach(vm);
  ASSERT_TRUE(c.s->WaitBytes(tail.size()));

  // Then only what follows; input from either viewer reaches the guest, and both see the
  // same bytes.
  b.s->Type("abc\n");
  ASSERT_TRUE(c.s->WaitFor(tail + "abc\n"));
  c.s->Type("xyz\n");
  ASSERT_TRUE(b.s->WaitFor(tail + "abc\nxyz\n"));
  ASSERT_TRUE(c.s->WaitFor(tail + "abc\nxyz\n"));
  EXPECT_EQ(b.s->Bytes(), tail + "abc\nxyz\n");
  EXPECT_EQ(c.s->Bytes(), tail + "abc\nxyz\n");
  EXPECT_EQ(*base::ReadFile(log), all + "abc\nxyz\n");
}

TEST_F(PumpTest, AViewerThatStopsReadingIsDroppedAndTheOthersGoOn) {
  const std::string vm = BootVM();
  Viewer reader = Attach(vm);
  ASSERT_TRUE(reader.s->WaitFor(Banner(vm)));
  auto held = std::make_shared<MemStream>();
  held->Hold(true);
  Viewer slow = Attach(vm, held);
  ASSERT_TRUE(held->WaitBlocked());  // in its backlog write, queueing what follows

  // One chunk at a time (each echo is one, and the reader takes it before the next): the
  // reader never has more than one queued, while the held viewer's queue fills. Its 64
  // chunks are full after line 63; line 64 drops it.
  std::string want = Banner(vm);
  for (int i = 0; i <= 64; i++) {
    const std::string line = fmt::format("line {}\n", i);
    EXPECT_EQ(slow.done.wait_for(0s), std::future_status::timeout) << i;
    reader.s->Type(line);
    want += line;
    ASSERT_TRUE(reader.s->WaitFor(want)) << i;
  }
  auto r = slow.Result();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_TRUE(base::Is(r->error(), ErrViewerDetached));
  EXPECT_EQ(r->error().Text(), "console viewer detached (slow reader, stream closed, or pump stopped)");
  EXPECT_TRUE(held->Writes().empty());  // its one write was cut short

  reader.s->Type("still here\n");
  ASSERT_TRUE(reader.s->WaitFor(want + "still here\n"));
  EXPECT_EQ(reader.s->Bytes(), want + "still here\n");
  EXPECT_EQ(reader.done.wait_for(0s), std::future_status::timeout);  // still attached
}

TEST_F(PumpTest, AViewerWhoseStreamEndsIsDetached) {
  const std::string vm = BootVM();
  Viewer v = Attach(vm);
  ASSERT_TRUE(v.s->WaitFor(Banner(vm)));
  v.s->Close();
  auto r = v.Result();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(base::Is(r->error(), ErrViewerDetached)) << r->error().Text();
}

TEST_F(PumpTest, StopEndsViewersAndANewPumpStartsWithoutHistory) {
  const std::string vm = BootVM();
  Viewer a = Attach(vm);
  Viewer b = Attach(vm);
  ASSERT_TRUE(a.s->WaitFor(Banner(vm)));
  a.s->Type("before stop\n");
  ASSERT_TRUE(b.s->WaitFor("before stop\n"));

  Mgr().Stop(vm);
  for (Viewer* v : {&a, &b}) {
    auto r = v->Result();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->error().Text(), "console viewer detached (slow reader, stream closed, or pump stopped)");
  }
  Viewer gone = Attach(vm);
  auto r = gone.Result();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error().Text(),
            "no console for vm \"" + vm + "\" (powered off, or not on this host?)");
  EXPECT_EQ(*gone.readies, 0);

  Mgr().Ensure(vm);
  Viewer fresh = Attach(vm);
  ASSERT_TRUE(fresh.s->WaitFor(Banner(vm)));
  fresh.s->Type("after\n");
  ASSERT_TRUE(fresh.s->WaitFor("after\n"));
  EXPECT_EQ(fresh.s->Bytes(), Banner(vm) + "after\n");  // nothing from the first pump
  // The log goes on where it was.
  EXPECT_EQ(*base::ReadFile(st_->SerialLogPath(vm)),
            Banner(vm) + "before stop\n" + Banner(vm) + "after\n");
}

TEST_F(PumpTest, AnUnwritableLogWarnsOncePerPump) {
  const std::string file = dir_ + "/not-a-directory";
  std::ofstream(file) << "";
  log_path_ = [file](const std::string&) { return file + "/serial.log"; };
  const std::string vm = BootVM();
  Viewer v = Attach(vm);
  ASSERT_TRUE(v.s->WaitFor(Banner(vm)));
  for (const char* line : {"one\n", "two\n", "three\n"}) {
    v.s->Type(line);
    ASSERT_TRUE(v.s->WaitFor(line));
  }
  EXPECT_EQ(lines_.Count("serial log persistence failing; console history will not survive "
                         "agent restart"),
            1);
  EXPECT_EQ(lines_.Count("op=open"), 1);
}

TEST_F(PumpTest, DialsBackOffDoublingToThirtyTwoSecondsAndEnsureRedialsAtOnce) {
  sleeper_.emplace();
  const std::string vm = NewVMID();  // no hypervisor yet: every dial fails
  Mgr().Ensure(vm);
  sleeper_->Allow(9);
  ASSERT_TRUE(sleeper_->WaitCalls(10));
  const std::vector<base::Duration> want = {250ms, 500ms, 1s, 2s, 4s, 8s, 16s, 32s, 32s, 32s};
  EXPECT_EQ(sleeper_->Calls(), want);
  EXPECT_EQ(source_->Dials(), 10);

  Mgr().Ensure(vm);  // cuts the tenth wait short: a dial at once, and the back-off restarts
  ASSERT_TRUE(sleeper_->WaitCalls(11));
  EXPECT_EQ(source_->Dials(), 11);
  EXPECT_EQ(sleeper_->Calls().back(), base::Duration(250ms));

  // Once the hypervisor serves, Ensure brings the console up without any wait elapsing.
  // (Boot calls Ensure too, possibly a moment before the socket exists.)
  auto d = NewDriver();
  d->Pumps = &Mgr();
  ASSERT_GT(BootReady(*d, Spec(vm)), 0);
  Mgr().Ensure(vm);
  Viewer v = Attach(vm);
  EXPECT_TRUE(v.s->WaitFor(Banner(vm)));
  for (size_t i = 10; i < sleeper_->Calls().size(); i++) {
    EXPECT_EQ(sleeper_->Calls()[i], base::Duration(250ms)) << i;
  }
}

}  // namespace
}  // namespace tarno::agent::serialpump

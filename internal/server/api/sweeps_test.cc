// The background sweeps, one tick at a time on an injected clock over a real store file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "internal/server/api/api.h"
#include "internal/server/api/api_testutil.h"

namespace tarno::server::api {
namespace {

using namespace std::chrono_literals;
using testutil::Fixture;

// One tenant with one host, plus a subscription to the API's change queue. No test reports for
// host_, so the sweeps find it not online and its tombstoned VMs are theirs to reap.
class Sweeps : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = f_.SignUp("alice@example.test");
    host_ = f_.AddHost(alice_.tenant);
    changes_ = f_.api->changes().subscribe().first;
  }
  // Writes the VM straight to the store, past the API's handlers, so a wake-up seen later on
  // changes_ comes from sweepTick. The id is looked up by name, so names must differ within one
  // test.
  std::string NewVM(const std::string& name, const std::string& host_id) {
    store::VM vm;
    vm.HostID = host_id;
    vm.Name = name;
    vm.ImageURL = "https://images.test/i";
    vm.ImageSHA256 = std::string(64, 'a');
    vm.VCPUs = 1;
    vm.MemMB = 512;
    vm.DiskGB = 1;
    vm.PowerState = "running";
    EXPECT_TRUE(f_.st->CreateVM(vm));
    return f_.st->VMByTenantName(alice_.tenant, name)->ID;
  }
  bool Exists(const std::string& vm_id) { return f_.st->GetVM(vm_id).has_value(); }
  // Gives -1 when the listing fails, a value that no expected count can match by accident.
  int Audits(const std::string& action) {
    int n = 0;
    auto rows = f_.st->ListAudit(alice_.tenant, 1000);
    EXPECT_TRUE(rows);
    if (!rows) return -1;
    for (const auto& e : *rows) n += e.Action == action;
    return n;
  }

  Fixture f_;
  Fixture::SignedIn alice_;
  store::Host host_;
  std::shared_ptr<notifier::WakeQueue> changes_;
};

TEST_F(Sweeps, ReapsVMsTombstonedFifteenMinutesOnHostsThatAreNotOnline) {
  auto online = f_.AddHost(alice_.tenant, "online");
  const std::string gone = NewVM("gone", host_.ID);
  const std::string kept = NewVM("kept", online.ID);
  const std::string back = NewVM("back", host_.ID);
  const std::string live = NewVM("live", host_.ID);
  // "live" is left out on purpose: it shares the offline host but has no DeletedAt, so age alone
  // must not reap it.
  for (const auto& id : {gone, kept, back}) ASSERT_TRUE(f_.st->TombstoneVM(id));

  f_.clock.Advance(14min);
  // Time has moved on, so the online host must report again before each tick or it would count as
  // silent.
  f_.Report(online.ID, "v0.0.9");
  EXPECT_FALSE(f_.api->sweepTick(f_.clock.Now()));
  EXPECT_FALSE(changes_->TryTake());  // an idle tick wakes nobody
  EXPECT_TRUE(Exists(gone));
  ASSERT_TRUE(f_.st->RestoreVM(back));

  // The tombstones are now exactly 15 minutes old. The sweep skips only ages below the grace, so
  // the boundary itself is already due.
  f_.clock.Advance(1min);
  f_.Report(online.ID, "v0.0.9");
  EXPECT_TRUE(f_.api->sweepTick(f_.clock.Now()));
  EXPECT_TRUE(changes_->TryTake());
  EXPECT_FALSE(Exists(gone));
  EXPECT_TRUE(Exists(kept));  // its host is online: its agent destroys it
  EXPECT_TRUE(Exists(back));  // restored in time
  EXPECT_TRUE(Exists(live));
  auto rows = f_.st->ListAudit(alice_.tenant, 1);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0].Action, "vm.reap");
  // Compared as parsed JSON, so key order and spacing in the stored detail do not matter.
  EXPECT_EQ(nlohmann::json::parse((*rows)[0].Detail),
            (nlohmann::json{{"host_id", host_.ID},
                            {"reason", "tombstoned VM reaped server-side: host offline past grace"},
                            {"vm_id", gone}}));
  // A second tick at the same instant finds only "kept", whose host is online, so it reports no
  // change and wakes nobody.
  EXPECT_FALSE(f_.api->sweepTick(f_.clock.Now()));
  EXPECT_FALSE(changes_->TryTake());

  // Once its host falls silent, the one left to the agent goes too.
  f_.clock.Advance(31s);
  // 31 seconds without a report turn the host offline. The tombstone is 15 min 31 s old by then,
  // so no new grace period starts.
  EXPECT_TRUE(f_.api->sweepTick(f_.clock.Now()));
  EXPECT_FALSE(Exists(kept));
  EXPECT_EQ(Audits("vm.reap"), 2);
}

// Walks one host through the answers RemoveHost can give: refused for its VM, refused for two
// volumes, then for one, and finally removed.
TEST_F(Sweeps, DecommissionedHostsGoOnceDrainedAndStuckOnesAreLoggedOncePerCount) {
  const std::string vm = NewVM("v", host_.ID);
  auto c1 = f_.st->CreateVolumeClaimOnHost(alice_.tenant, "one", 1, host_.ID);
  auto c2 = f_.st->CreateVolumeClaimOnHost(alice_.tenant, "two", 1, host_.ID);
  ASSERT_TRUE(c1 && c2);
  ASSERT_TRUE(f_.st->DecommissionHost(host_.ID));
  // Counts over the whole log, which keeps growing, so the expected values below are running
  // totals.
  auto stuck = [&] {
    int n = 0;
    for (const auto& l : f_.log.Lines()) n += l.find("decommission is stuck") != std::string::npos;
    return n;
  };

  // VM rows still draining: nothing, not even a warning.
  EXPECT_FALSE(f_.api->sweepTick(f_.clock.Now()));
  // The host holds two volumes as well, but while a VM row remains RemoveHost fails with a
  // different error, and the sweep passes over it silently.
  EXPECT_EQ(stuck(), 0);
  ASSERT_TRUE(f_.st->HardDeleteVM(vm, host_.ID));

  // The first tick warns and remembers the count 2 in volumeStuck_; the next two find the same
  // count and stay quiet.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(f_.api->sweepTick(f_.clock.Now()));
  ASSERT_EQ(stuck(), 1);
  const std::string line = f_.log.All();
  EXPECT_NE(line.find("host=" + host_.ID), std::string::npos) << line;
  EXPECT_NE(line.find("volumes=2"), std::string::npos) << line;
  EXPECT_NE(line.find(c1->BoundVolumeID), std::string::npos) << line;
  EXPECT_NE(line.find("remedy=\"delete the volume claims placed on this host\""), std::string::npos) << line;
  EXPECT_FALSE(changes_->TryTake());

  ASSERT_TRUE(f_.st->TombstoneVolumeClaim(c1->ID));
  ASSERT_TRUE(f_.st->HardDeleteVolume(c1->BoundVolumeID));
  // The count falls from 2 to 1, which differs from the remembered one, so this tick warns again
  // and the following one does not.
  EXPECT_FALSE(f_.api->sweepTick(f_.clock.Now()));
  EXPECT_FALSE(f_.api->sweepTick(f_.clock.Now()));
  EXPECT_EQ(stuck(), 2);
  EXPECT_NE(f_.log.Lines().back().find("volumes=1"), std::string::npos);

  ASSERT_TRUE(f_.st->TombstoneVolumeClaim(c2->ID));
  ASSERT_TRUE(f_.st->HardDeleteVolume(c2->BoundVolumeID));
  EXPECT_TRUE(f_.api->sweepTick(f_.clock.Now()));
  EXPECT_TRUE(changes_->TryTake());
  EXPECT_TRUE(base::Is(f_.st->GetHost(host_.ID).error(), store::ErrNotFound));
  EXPECT_EQ(stuck(), 2);
}

TEST_F(Sweeps, StartBackgroundTicksUntilItsContextEnds) {
  const std::string gone = NewVM("gone", host_.ID);
  ASSERT_TRUE(f_.st->TombstoneVM(gone));
  // Makes the tombstone due before the thread starts. The loop's wait is not given this clock, so
  // advancing it does not hasten the tick.
  f_.clock.Advance(kAbandonedVMReapGrace);
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread t([&] { f_.api->StartBackground(ctx); });
  // The first tick, kSweepInterval from now, reaps and notifies.
  EXPECT_TRUE(changes_->Wait(base::Context::Background().WithTimeout(20s)));
  // sweepTick notifies after both sweeps have finished, so the deletion is already visible once
  // the wait returns.
  EXPECT_FALSE(Exists(gone));
  // Cancelling ends the loop's wait and with it StartBackground. The thread holds ctx and the
  // fixture by reference, so it must be joined before either goes away.
  ctx.Cancel();
  t.join();
}

}  // namespace
}  // namespace tarno::server::api

// Volumes: sparse creation, refusal of foreign ids, reclaim after the grace, the reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "internal/agent/reconcile/reconcile_testutil.h"

namespace tarno::agent::reconcile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::EngineTest;

class VolumesTest : public EngineTest {
 protected:
  static pb::Snapshot WithVolumes(uint64_t epoch,
                                  std::vector<std::tuple<std::string, int64_t, bool>> vols) {
    pb::Snapshot s = Snap(epoch, {});
    for (auto& [id, size, tomb] : vols) {
      pb::VolumeSpec* v = s.add_volumes();
      v->set_volume_id(id);
      v->set_size_gb(size);
      v->set_tombstoned(tomb);
    }
    return s;
  }
};

TEST_F(VolumesTest, ANewVolumeIsASparseFileOfItsSize) {
  NewEngine();
  const std::string id = VolumeID(1);
  auto r = StepAndWait(WithVolumes(1, {{id, 10, false}}));
  auto v = VolumeOf(r, id);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->present());
  EXPECT_EQ(v->size_gb(), 10);
  struct stat st {};
  ASSERT_EQ(::stat(st_->VolumePath(id).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, int64_t{10} << 30);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);  // it takes no disk space until written
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(st_->VolumePath(id) + ".partial"));
  // Never resized: a larger size later has no effect and the real size is shown.
  r = StepAndWait(WithVolumes(2, {{id, 20, false}}));
  EXPECT_EQ(VolumeOf(r, id)->size_gb(), 10);
}

TEST_F(VolumesTest, RefusedIDsAndSizes) {
  struct Case {
    std::string id;
    int64_t size;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"F0000000000000000000000000000001", 1, "reconcile: refusing a volume id that is not one"},
      {"f000000000000000000000000000001", 1, "reconcile: refusing a volume id that is not one"},
      {"../../../../etc/passwd0000000000", 1, "reconcile: refusing a volume id that is not one"},
      {VolumeID(2), 0, "size_gb 0 out of range"},
      {VolumeID(3), 1048577, "size_gb 1048577 out of range"},
      {VolumeID(4), -1, "size_gb -1 out of range"},
  };
  NewEngine();
  uint64_t epoch = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + std::to_string(c.size));
    const int before = Logged(c.log);
    for (int step = 0; step < 2; ++step) {  // reported not present on every step
      auto r = StepAndWait(WithVolumes(++epoch, {{c.id, c.size, false}}));
      ASSERT_EQ(r.volumes_size(), 1);
      EXPECT_EQ(r.volumes(0).volume_id(), c.id);
      EXPECT_FALSE(r.volumes(0).present());
    }
    EXPECT_EQ(Logged(c.log), before + 2);
  }
  EXPECT_TRUE(fs::is_empty(st_->VolumesDir()));
}

// A tombstoned volume stays for the grace from its marker's time, across restarts.
TEST_F(VolumesTest, ATombstonedVolumeIsReclaimedAfterTheGrace) {
  NewEngine();
  const std::string id = VolumeID(1);
  StepAndWait(WithVolumes(1, {{id, 1, false}}));
  auto r = StepAndWait(WithVolumes(2, {{id, 1, true}}));
  EXPECT_TRUE(VolumeOf(r, id)->present());
  const std::string marker = st_->VolumeTombstonePath(id);
  ASSERT_TRUE(fs::exists(marker));
  struct stat ms {};
  ASSERT_EQ(::stat(marker.c_str(), &ms), 0);
  EXPECT_EQ(ms.st_mode & 07777, 0600u);
  const base::TimePoint marked{std::chrono::seconds(ms.st_mtim.tv_sec) +
                               std::chrono::nanoseconds(ms.st_mtim.tv_nsec)};

  clock_.Set(marked + 5min - 1ns);
  NewEngine();  // a restart within the grace keeps the first marker time
  r = StepAndWait(WithVolumes(3, {{id, 1, true}}));
  EXPECT_TRUE(VolumeOf(r, id)->present());
  struct stat again {};
  ASSERT_EQ(::stat(marker.c_str(), &again), 0);
  EXPECT_EQ(again.st_mtim.tv_nsec, ms.st_mtim.tv_nsec);
  EXPECT_EQ(again.st_mtim.tv_sec, ms.st_mtim.tv_sec);

  clock_.Set(marked + 5min);
  r = StepAndWait(WithVolumes(4, {{id, 1, true}}));
  EXPECT_FALSE(VolumeOf(r, id)->present());
  EXPECT_FALSE(fs::exists(st_->VolumeDir(id)));
  r = StepAndWait(WithVolumes(5, {{id, 1, true}}));
  EXPECT_FALSE(VolumeOf(r, id)->present());
}

TEST_F(VolumesTest, ATombstonedVolumeWithoutAFileIsAbsentAtOnce) {
  NewEngine();
  auto r = StepAndWait(WithVolumes(1, {{VolumeID(1), 1, true}}));
  EXPECT_FALSE(VolumeOf(r, VolumeID(1))->present());
  EXPECT_FALSE(fs::exists(st_->VolumeDir(VolumeID(1))));
}

// A volume the snapshot does not name is reported with its size and never removed; so is
// every volume in a fence report. Entries that are no volume are left out.
TEST_F(VolumesTest, UnnamedVolumesAreReportedAndKept) {
  NewEngine();
  const std::string known = VolumeID(1), forgotten = VolumeID(2);
  StepAndWait(WithVolumes(1, {{known, 1, false}, {forgotten, 2, false}}));
  fs::create_directories(st_->VolumeDir(VolumeID(3)));  // no volume file
  std::ofstream(st_->VolumesDir() + "/stray-file") << "x";
  auto r = StepAndWait(WithVolumes(2, {{known, 1, false}}));
  ASSERT_EQ(r.volumes_size(), 2);
  EXPECT_TRUE(VolumeOf(r, forgotten)->present());
  EXPECT_EQ(VolumeOf(r, forgotten)->size_gb(), 2);
  EXPECT_TRUE(fs::exists(st_->VolumePath(forgotten)));

  r = eng_->Step(base::Context::Background(), WithVolumes(1, {{known, 1, true}}));
  EXPECT_TRUE(r.fence_violation());
  EXPECT_EQ(r.volumes_size(), 2);
  EXPECT_TRUE(VolumeOf(r, known)->present());
  EXPECT_FALSE(fs::exists(st_->VolumeTombstonePath(known)));  // nothing changed
}

// A VM desired running boots only with its volumes on the host; a VM in the same snapshot
// as its new volume finds it.
TEST_F(VolumesTest, AVMBootsWithTheVolumesOfItsSnapshot) {
  NewEngine();
  const std::string vm = VMID(1), vol = VolumeID(1);
  pb::Snapshot s = WithVolumes(1, {{vol, 1, false}});
  pb::VMSpec v = VM(vm);
  v.add_volume_ids(vol);
  *s.add_vms() = v;
  auto r = Pass(s);
  EXPECT_EQ(VMOf(r, vm)->phase(), "ready");
  EXPECT_EQ(prov_.Booted(vm)->VolumeIDs, std::vector<std::string>{vol});
  // Converge refuses to boot it again without the file.
  fs::remove_all(st_->VolumeDir(vol));
  prov_.Crash(vm);
  s.clear_volumes();
  r = Pass(s);
  EXPECT_EQ(VMOf(r, vm)->phase(), "failed");
  EXPECT_EQ(VMOf(r, vm)->last_error(), "volume " + vol + " not materialized on this host");
}

}  // namespace
}  // namespace tarno::agent::reconcile

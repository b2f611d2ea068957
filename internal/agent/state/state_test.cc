#include "internal/agent/state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "internal/agent/state/files.h"
#include "internal/agent/state/vmindex.h"

namespace tarno::agent::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kID1[] = "0123456789abcdef0123456789abcdef";
constexpr char kID2[] = "fedcba9876543210fedcba9876543210";
const std::string kFP(64, 'a');

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tarno-state-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    auto st = Store::Open(root_ / "state");
    ASSERT_TRUE(st) << st.error().Text();
    store_.emplace(*st);
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string Slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static void Put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  // Names in `dir` starting with ".tmp-".
  static int Temps(const fs::path& dir) {
    int n = 0;
    for (auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with(".tmp-");
    return n;
  }

  Record Rec(std::string id) {
    Record r;
    r.Spec.VMID = std::move(id);
    r.Spec.Name = "web";
    return r;
  }

  fs::path root_;
  std::optional<Store> store_;
};

TEST_F(StateTest, OpenCreatesTheTreeWithPrivateModes) {
  fs::path d = root_ / "state";
  for (const char* sub : {"", "vms", "images", "volumes"}) {
    fs::path p = *sub ? d / sub : d;
    EXPECT_TRUE(fs::is_directory(p)) << p;
    EXPECT_EQ(Mode(p), 0700u) << p;
  }
  // Opening again is fine and changes nothing.
  EXPECT_TRUE(Store::Open(d.string()));
  // A plain file where the directory should be fails.
  Put(root_ / "file", "x");
  EXPECT_FALSE(Store::Open((root_ / "file").string()));
}

TEST_F(StateTest, PathsAreCleanJoins) {
  auto s = Store::Open((root_ / "state").string() + "//./");
  ASSERT_TRUE(s);
  std::string d = (root_ / "state").string();
  EXPECT_EQ(s->VMDir(kID1), d + "/vms/" + kID1);
  EXPECT_EQ(s->HostKeyPath(kID1), d + "/vms/" + kID1 + "/ssh_host_ed25519_key");
  EXPECT_EQ(s->SerialLogPath(kID1), d + "/vms/" + kID1 + "/serial.log");
  EXPECT_EQ(s->VolumePath(kID2), d + "/volumes/" + kID2 + "/disk.raw");
  EXPECT_EQ(s->VolumeTombstonePath(kID2), d + "/volumes/" + kID2 + "/tombstoned");
  EXPECT_EQ(s->ImagesDir(), d + "/images");
  EXPECT_EQ(CleanPath("a/../../b/./c//"), "../b/c");
  EXPECT_EQ(CleanPath("/../x"), "/x");
}

TEST_F(StateTest, RecordRoundTripAndFileForm) {
  Record r = Rec(kID1);
  r.Spec.CloudInit = "#cloud-config\nruncmd: [\"a < b && c > d\"]\n";
  r.Spec.VolumeIDs = std::vector<std::string>{kID2};
  r.Spec.VCPUs = 2;
  r.Spec.MemMB = 2048;
  r.IP = "10.77.1.5";
  r.QuarantinedAt = base::TimePoint(std::chrono::seconds(1767225600)) + 123456780ns;
  r.CreateAttempts = 2;
  r.LastError = "boom";
  ASSERT_TRUE(store_->SaveVM(r));

  fs::path file = root_ / "state/vms" / kID1 / "record.json";
  std::string text = Slurp(file);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(file.parent_path()), 0700u);
  EXPECT_EQ(Temps(file.parent_path()), 0);
  EXPECT_NE(text.find(R"("CloudInit": "#cloud-config\nruncmd: [\"a \u003c b \u0026\u0026 c \u003e d\"]\n")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("QuarantinedAt": "2026-01-01T00:00:00.12345678Z")"), std::string::npos);
  EXPECT_NE(text.find(R"("CreatedAt": "0001-01-01T00:00:00Z")"), std::string::npos);
  EXPECT_EQ(text.back(), '}');

  auto got = store_->Get(kID1);
  ASSERT_TRUE(got && *got) << (got ? "missing" : got.error().Text());
  EXPECT_TRUE((*got)->Spec.Equal(r.Spec));
  EXPECT_EQ((*got)->QuarantinedAt, r.QuarantinedAt);
  EXPECT_FALSE((*got)->CreatedAt.has_value());
  EXPECT_EQ(EncodeRecord(**got), text);
}

TEST_F(StateTest, IdentityFileIsExactlyTheIndentedForm) {
  Identity id{"h1", "cred", "10.77.1.0/24", "srv:7443", kFP};
  ASSERT_TRUE(store_->SaveIdentity(id));
  fs::path file = root_ / "state/identity.json";
  EXPECT_EQ(Slurp(file), "{\n"
                         "  \"HostID\": \"h1\",\n"
                         "  \"Credential\": \"cred\",\n"
                         "  \"BridgeCIDR\": \"10.77.1.0/24\",\n"
                         "  \"ServerQUICAddr\": \"srv:7443\",\n"
                         "  \"ServerCertSHA256\": \"" + kFP + "\"\n"
                         "}");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(store_->Identity(), id);
}

TEST_F(StateTest, IdentityDecodingIsLenient) {
  Put(root_ / "state/identity.json",
      R"({"hostid":"h2","CREDENTIAL":"c","extra":1,"BridgeCIDR":null,"ServerCertSHA256":")" + kFP + "\"}");
  auto id = store_->Identity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->HostID, "h2");
  EXPECT_EQ(id->Credential, "c");
  EXPECT_EQ(id->BridgeCIDR, "");
  for (std::string bad : std::vector<std::string>{"{", "[]", R"({"HostID": 5})"}) {
    Put(root_ / "state/identity.json", bad);
    EXPECT_FALSE(store_->Identity()) << bad;
  }
  fs::remove(root_ / "state/identity.json");
  EXPECT_FALSE(store_->Identity());
}

TEST_F(StateTest, SaveIdentityRefusesAnUnusablePin) {
  Identity good{"h1", "cred", "", "srv:7443", kFP};
  ASSERT_TRUE(store_->SaveIdentity(good));
  std::string before = Slurp(root_ / "state/identity.json");
  for (std::string fp : std::vector<std::string>{std::string(64, 'A'), std::string(63, 'a'), std::string()}) {
    Identity bad = good;
    bad.HostID = "other";
    bad.ServerCertSHA256 = fp;
    auto st = store_->SaveIdentity(bad);
    ASSERT_FALSE(st) << fp;
    EXPECT_EQ(st.error().Text(),
              "refusing to persist server cert fingerprint \"" + fp +
                  "\": it must be 64 lowercase hex, because it is the agent's only means of "
                  "authenticating the control plane — an unusable one enrolls cleanly and then "
                  "refuses every server this host ever dials");
  }
  EXPECT_EQ(Slurp(root_ / "state/identity.json"), before);
}

TEST_F(StateTest, LoadVMsSkipsDamageAndKeysByRecordedID) {
  ASSERT_TRUE(store_->SaveVM(Rec(kID1)));
  // A directory whose name differs from the id inside.
  Put(root_ / "state/vms/x/record.json", EncodeRecord(Rec(kID2)));
  // Damaged, foreign and invalid entries.
  Put(root_ / "state/vms/ffffffffffffffffffffffffffffffff/record.json", "{");
  Put(root_ / "state/vms/plainfile", "x");
  fs::create_directories(root_ / "state/vms/empty");
  Put(root_ / "state/vms/evil/record.json", EncodeRecord(Rec("../../etc")));

  auto all = store_->LoadVMs();
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE(all->contains(kID1));
  EXPECT_TRUE(all->contains(kID2));

  auto damaged = store_->Get("ffffffffffffffffffffffffffffffff");
  EXPECT_FALSE(damaged);
  auto missing = store_->Get("00000000000000000000000000000000");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// VMIndex gives LoadVMs' ids through every kind of change, whether it trusts a file's times
// at once (a clock far ahead of every change) or only after they settle (the real clock).
TEST_F(StateTest, VMIndexListsTheIdsLoadVMsKeysThroughEveryChange) {
  const std::string kID3 = "00000000000000000000000000000003";
  const fs::path vms = root_ / "state/vms";
  // Writes `text` over the file in place, then moves its modification time a second on:
  // two writes within one tick of the file clock may leave every time as it was, and the
  // trusting index takes an unchanged file's times at their word.
  auto rewrite = [&](const fs::path& p, const std::string& text) {
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    std::ofstream(p, std::ios::binary) << text;
    timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    times[1].tv_sec++;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  auto damage = [&](const std::string& id) {  // the same length, the last byte off
    std::string text = Slurp(vms / id / "record.json");
    text.back() = 'x';
    rewrite(vms / id / "record.json", text);
  };
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"nothing yet", [] {}},
      {"records, damage and strangers",
       [&] {
         ASSERT_TRUE(store_->SaveVM(Rec(kID1)));
         ASSERT_TRUE(store_->SaveVM(Rec(kID3)));
         Put(vms / "x/record.json", EncodeRecord(Rec(kID2)));  // keyed by the id inside
         Put(vms / "ffffffffffffffffffffffffffffffff/record.json", "{");
         Put(vms / "plainfile", "x");
         fs::create_directories(vms / "empty");
         Put(vms / "evil/record.json", EncodeRecord(Rec("../../etc")));
         fs::create_directory_symlink(vms / "x", vms / "link");
         Put(vms / "emptyfile/record.json", "");
       }},
      {"unchanged", [] {}},
      {"damaged in place", [&] { damage(kID1); }},
      {"replaced whole", [&] { ASSERT_TRUE(store_->SaveVM(Rec(kID1))); }},
      {"mended in place",
       [&] {
         rewrite(vms / "ffffffffffffffffffffffffffffffff/record.json", EncodeRecord(Rec(kID2)));
       }},
      {"the id inside changed",
       [&] { rewrite(vms / "x/record.json", EncodeRecord(Rec(kID3))); }},
      {"record made a directory",
       [&] {
         fs::remove(vms / kID3 / "record.json");
         fs::create_directories(vms / kID3 / "record.json");
       }},
      {"directory removed", [&] { fs::remove_all(vms / "x"); }},
      {"record back", [&] { ASSERT_TRUE(store_->SaveVM(Rec(kID2))); }},
  };
  auto keys = [&]() {
    std::set<std::string> out;
    auto all = store_->LoadVMs();
    EXPECT_TRUE(all) << all.error().Text();
    if (all) {
      for (const auto& [id, rec] : *all) out.insert(id);
    }
    return out;
  };
  for (bool trusting : {true, false}) {
    fs::remove_all(vms);
    fs::create_directories(vms);
    VMIndex index = trusting ? VMIndex(*store_, [] { return std::chrono::system_clock::now() + 24h; })
                             : VMIndex(*store_);
    for (const Change& c : changes) {
      c.apply();
      for (int round = 0; round < 2; round++) {  // the second round from what it learned
        auto ids = index.IDs();
        ASSERT_TRUE(ids) << ids.error().Text();
        EXPECT_EQ(*ids, keys()) << c.name << ", trusting " << trusting << ", round " << round;
      }
    }
  }
  fs::remove_all(vms);
  EXPECT_FALSE(VMIndex(*store_).IDs()) << "no vms directory: no listing";
}

TEST_F(StateTest, IdsThatAreNotOursNeverReachTheFileSystem) {
  Put(root_ / "keep", "precious");
  for (std::string id : std::vector<std::string>{"..", "../..", "", "0123456789ABCDEF0123456789ABCDEF",
                         std::string(kID1) + "/x", std::string(kID1).substr(1)}) {
    auto del = store_->DeleteVM(id);
    ASSERT_FALSE(del) << id;
    EXPECT_TRUE(base::Is(del.error(), ErrInvalidID));
    EXPECT_FALSE(store_->SaveVM(Rec(id))) << id;
    EXPECT_FALSE(store_->Get(id)) << id;
  }
  EXPECT_TRUE(fs::exists(root_ / "keep"));
  EXPECT_TRUE(fs::exists(root_ / "state/vms"));
}

TEST_F(StateTest, DeleteVMRemovesEverything) {
  ASSERT_TRUE(store_->SaveVM(Rec(kID1)));
  Put(root_ / "state/vms" / kID1 / "disk.raw", "disk");
  ASSERT_TRUE(store_->DeleteVM(kID1));
  EXPECT_FALSE(fs::exists(root_ / "state/vms" / kID1));
  EXPECT_TRUE(store_->DeleteVM(kID1));  // already gone
}

TEST_F(StateTest, Epoch) {
  EXPECT_EQ(store_->Epoch(), 0u);
  struct {
    std::string text;
    uint64_t want;
  } cases[] = {{"42\n", 42}, {" 7 ", 7}, {"-1", 0}, {"abc", 0}, {"+5", 0}, {"", 0},
               {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0}};
  for (const auto& c : cases) {
    Put(root_ / "state/epoch", c.text);
    EXPECT_EQ(store_->Epoch(), c.want) << c.text;
  }
  ASSERT_TRUE(store_->SaveEpoch(99));
  EXPECT_EQ(Slurp(root_ / "state/epoch"), "99");
  EXPECT_EQ(Mode(root_ / "state/epoch"), 0600u);
  EXPECT_EQ(Temps(root_ / "state"), 0);
}

TEST(StateSpec, EqualTreatsEmptyAndAbsentVolumesAlike) {
  VMSpec a, b;
  a.VolumeIDs = std::vector<std::string>{};
  EXPECT_TRUE(a.Equal(b));
  a.VolumeIDs = std::vector<std::string>{"v1", "v2"};
  b.VolumeIDs = std::vector<std::string>{"v2", "v1"};
  EXPECT_FALSE(a.Equal(b));
  b.VolumeIDs = a.VolumeIDs;
  EXPECT_TRUE(a.Equal(b));
  b.DiskGB = 1;
  EXPECT_FALSE(a.Equal(b));
}


// The VM definition's compact form, as quarantine entries carry it: the record's keys and escapes,
// and text that is not UTF-8 (a cloud-init payload, say) repaired rather than thrown on.
TEST(StateSpec, EncodeSpecIsCompactEscapedAndNeverThrows) {
  VMSpec s;
  s.VMID = kID1;
  s.Name = "web";
  s.CloudInit = "a<b>&\xff";
  s.VCPUs = 2;
  EXPECT_EQ(EncodeSpec(s),
            "{\"VMID\":\"0123456789abcdef0123456789abcdef\",\"Name\":\"web\",\"ImageURL\":\"\","
            "\"ImageSHA256\":\"\",\"CloudInit\":\"a\\u003cb\\u003e\\u0026\xef\xbf\xbd\","
            "\"SSHAuthorizedKey\":\"\",\"Network\":\"\",\"VolumeIDs\":null,\"VCPUs\":2,"
            "\"MemMB\":0,\"DiskGB\":0}");
  s.VolumeIDs = std::vector<std::string>{"v1"};
  EXPECT_NE(EncodeSpec(s).find("\"VolumeIDs\":[\"v1\"]"), std::string::npos);
}
TEST(StateMAC, DerivedFromTheID) {
  EXPECT_EQ(MAC("abc"), "52:54:00:ba:78:16");
  EXPECT_EQ(NetMAC("abc"), "56:91:b8:80:4f:5a");
}

TEST_F(StateTest, HostKeyIsMadeOnceAndThenOnlyRead) {
  std::string path = store_->HostKeyPath(kID1);
  auto k1 = LoadOrCreateHostKey(path);
  ASSERT_TRUE(k1) << k1.error().Text();
  EXPECT_TRUE(k1->PublicLine.starts_with("ssh-ed25519 AAAA")) << k1->PublicLine;
  EXPECT_EQ(k1->PublicLine.find(' ', 12), std::string::npos);  // no comment
  EXPECT_TRUE(k1->PrivatePEM.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----"));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(fs::path(path).parent_path()), 0700u);
  auto before = fs::last_write_time(path);

  auto k2 = LoadOrCreateHostKey(path);
  ASSERT_TRUE(k2);
  EXPECT_EQ(k2->PublicLine, k1->PublicLine);
  EXPECT_EQ(k2->PrivatePEM, Slurp(path));
  EXPECT_EQ(fs::last_write_time(path), before);

  Put(path, "garbage");
  auto bad = LoadOrCreateHostKey(path);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("parse host key: ")) << bad.error().Text();
}

}  // namespace
}  // namespace tarno::agent::state

/*
 * Checks the agent's flag parsing, enrollment, refusals to serve, guest subnet choice, reservation
 * replay and host-network failures. The flag tests call the parser directly through a small
 * wrapper, while the RunTest fixture gives each test its own state directory and captures what the
 * program prints. Enrollment runs through RunCLI against a local fake server, and the results are
 * read back from a newly opened store. Tests of the platform use a recording command runner, so
 * the commands it is given are noted and not executed.
 */
#include "internal/agent/run/run.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/enrollclient/fixture_testutil.h"
#include "internal/agent/run/platform.h"
#include "internal/flags/flags.h"
#include "internal/agent/statelock/statelock.h"
#include "internal/base/encoding.h"
#include "internal/joinblob/joinblob.h"

namespace tarno::agent::run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using enrollclient::testutil::EnrollServer;
using enrollclient::testutil::EnrolledBody;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One fingerprint serves both the join blobs and the expected identities, so a test can tell that
// it travels unchanged from blob to disk.
const std::string kFP(64, 'c');

// Parses on construction and keeps both outcomes: the result and whatever the parser wrote to the
// error stream.
struct Parse {
  std::string err_out;
  base::Result<ParsedArgs> res = base::Fail("unset");
  explicit Parse(const std::vector<std::string>& args) {
    // Done in the body, not in an initializer, so that `err_out` and `res` both exist before the
    // callback appends and the result is assigned.
    res = ParseConfigOn("linux", args, [this](std::string_view s) { err_out += s; });
  }
  // Empty on success, so the text can be compared or streamed without first testing the result.
  std::string Error() const { return res ? "" : res.error().Text(); }
};

// Spells each default out as a literal instead of using the header's constants, so that changing a
// constant shows up here as a failure.
TEST(Flags, Defaults) {
  Parse p({});
  ASSERT_TRUE(p.res);
  const Config& c = p.res->config;
  EXPECT_EQ(c.StateDir, "/var/lib/tarno-agent");
  EXPECT_EQ(c.CHBin, "cloud-hypervisor");
  EXPECT_EQ(c.Firmware, "/usr/share/tarno/CLOUDHV.fd");
  EXPECT_EQ(c.VfkitBin, "vfkit");
  EXPECT_EQ(c.BridgeCIDR, "");
  EXPECT_EQ(c.BootstrapURL, "https://releases.tarno.dev/dl/latest/manifest.json");
  EXPECT_EQ(c.TombstoneGrace, base::Duration(5min));
  EXPECT_EQ(c.VanishGrace, base::Duration(1h));
  EXPECT_EQ(c.VMTimeout, base::Duration(15min));
  EXPECT_EQ(c.ImageCacheMaxGB, 20);
  EXPECT_EQ(c.MaxConcurrentCreates, 4);
  EXPECT_EQ(c.MaxVCPUs, 0);
  EXPECT_TRUE(c.HostNetworks.empty());
  EXPECT_TRUE(p.res->rest.empty());
  EXPECT_EQ(p.err_out, "");
}

// One and two dashes mean the same, and a value may follow "=" or be the next argument. Integers
// take base prefixes and single underscores: 0x10 is 16, 010 is octal 8, 1_000 is 1000 and -0b11
// is -3. Negative durations and cache sizes pass, unlike negative resource caps.
TEST(Flags, SyntaxAndValues) {
  Parse p({"-state-dir", "/s", "--ch-bin=/ch", "--bridge-cidr", "10.9.0.0/24", "-vm-timeout=-1.5s",
           "-max-vcpus", "0x10", "-max-mem-mb=010", "-max-disk-gb", "1_000", "-image-cache-max-gb",
           "-0b11", "-host-network", "lab=br0", "--host-network=dmz=br1=x", "join", "blob",
           "-state-dir", "/other"});
  ASSERT_TRUE(p.res) << p.Error();
  const Config& c = p.res->config;
  EXPECT_EQ(c.StateDir, "/s");
  EXPECT_EQ(c.CHBin, "/ch");
  EXPECT_EQ(c.BridgeCIDR, "10.9.0.0/24");
  EXPECT_EQ(c.VMTimeout, base::Duration(-1500ms));
  EXPECT_EQ(c.MaxVCPUs, 16);
  EXPECT_EQ(c.MaxMemMB, 8);
  EXPECT_EQ(c.MaxDiskGB, 1000);
  EXPECT_EQ(c.ImageCacheMaxGB, -3);
  // The split is at the first "=", so "dmz=br1=x" names network "dmz" and bridge "br1=x"; repeated
  // flags add to the map.
  EXPECT_EQ(c.HostNetworks, (std::map<std::string, std::string>{{"lab", "br0"}, {"dmz", "br1=x"}}));
  // Parsing stops at "join": what follows is left over, flags included.
  EXPECT_EQ(p.res->rest, (std::vector<std::string>{"join", "blob", "-state-dir", "/other"}));

  // The "--" ends the flags and is itself dropped, so the second -state-dir is left over and does
  // not replace "/a".
  Parse dd({"-state-dir", "/a", "--", "-state-dir", "/b"});
  ASSERT_TRUE(dd.res);
  EXPECT_EQ(dd.res->config.StateDir, "/a");
  EXPECT_EQ(dd.res->rest, (std::vector<std::string>{"-state-dir", "/b"}));
  // A lone dash is an ordinary argument: it stops the parsing but, unlike "--", stays in the
  // leftovers.
  Parse dash({"-", "x"});
  ASSERT_TRUE(dash.res);
  EXPECT_EQ(dash.res->rest, (std::vector<std::string>{"-", "x"}));
}

// Messages name the flag with one dash however it was typed. Among the numbers, 08 fails because a
// leading zero means octal and 8 is no octal digit, 1__0 because underscores may not be doubled,
// and 9223372036854775808 because it is one more than the largest int64_t. The network name of 33
// letters is one over the limit.
TEST(Flags, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--version"}, "flag provided but not defined: -version"},
      {{"-state-dir", "/x", "--version"}, "flag provided but not defined: -version"},
      {{"-state-dir"}, "flag needs an argument: -state-dir"},
      {{"---state-dir", "x"}, "bad flag syntax: ---state-dir"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-max-vcpus", "abc"}, "invalid value \"abc\" for flag -max-vcpus: parse error"},
      {{"-max-vcpus", "08"}, "invalid value \"08\" for flag -max-vcpus: parse error"},
      {{"-max-vcpus", "1__0"}, "invalid value \"1__0\" for flag -max-vcpus: parse error"},
      {{"-max-vcpus=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -max-vcpus: value out of range"},
      {{"-vanish-grace", "1d"}, "invalid value \"1d\" for flag -vanish-grace: parse error"},
      {{"-host-network", "lab"}, "invalid value \"lab\" for flag -host-network: want name=bridge, got \"lab\""},
      {{"-host-network", "lab="}, "invalid value \"lab=\" for flag -host-network: want name=bridge, got \"lab=\""},
      {{"-host-network", "nat=br0"},
       "invalid value \"nat=br0\" for flag -host-network: invalid network name \"nat\" (1-32 of "
       "[a-z0-9-], no leading/trailing hyphen, \"nat\" reserved)"},
      {{"-host-network", "-a=br0"},
       "invalid value \"-a=br0\" for flag -host-network: invalid network name \"-a\" (1-32 of "
       "[a-z0-9-], no leading/trailing hyphen, \"nat\" reserved)"},
      {{"-host-network", std::string(33, 'a') + "=br0"},
       "invalid value \"" + std::string(33, 'a') + "=br0\" for flag -host-network: invalid network "
       "name \"" + std::string(33, 'a') + "\" (1-32 of [a-z0-9-], no leading/trailing hyphen, "
       "\"nat\" reserved)"},
      {{"-host-network", "lab=br0", "-host-network", "lab=br1"},
       "invalid value \"lab=br1\" for flag -host-network: network \"lab\" declared twice"},
  };
  for (const auto& c : cases) {
    Parse p(c.args);
    ASSERT_FALSE(p.res) << c.want;
    EXPECT_EQ(p.Error(), c.want);
    // The parser showed the message, then the usage.
    EXPECT_THAT(p.err_out, StartsWith(c.want + "\nUsage of tarno-agent:\n"));
  }
}

TEST(Flags, HelpAndResourceCaps) {
  Parse h({"-help"});
  ASSERT_FALSE(h.res);
  // Asking for help also comes back as a failure, but with its own sentinel, which lets a caller
  // tell it from a bad flag. No message line precedes the usage here.
  EXPECT_TRUE(base::Is(h.res.error(), flags::ErrHelp));
  EXPECT_EQ(h.Error(), "flag: help requested");
  EXPECT_THAT(h.err_out, StartsWith("Usage of tarno-agent:\n"));
  EXPECT_THAT(h.err_out, HasSubstr("  -tombstone-grace duration\n"));

  // The "-1" is taken as the flag's value although it starts with a dash. Caps are checked once
  // parsing has succeeded, which is why no usage text is printed.
  Parse mem({"-max-mem-mb", "-1"});
  EXPECT_EQ(mem.Error(), "resource cap --max-mem-mb must be >= 0 (0 = unlimited), got -1");
  EXPECT_EQ(mem.err_out, "");
  // With two bad caps the report names the vCPU one, though the disk flag came first: the order of
  // the checks decides, not that of the command line.
  Parse both({"-max-disk-gb", "-2", "-max-vcpus", "-3"});
  EXPECT_EQ(both.Error(), "resource cap --max-vcpus must be >= 0 (0 = unlimited), got -3");
}

// `env_` has no signal dispatcher and no runner, so a test that reaches Serve must expect it to
// refuse before it needs either.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs side by side apart. The directory is removed but not
    // made here: opening the store creates it, and one test needs to put a file in its place.
    dir_ = fs::temp_directory_path() /
           ("tarno-run-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    env_.out = [this](std::string_view s) { out_ += s; };
    env_.err = [this](std::string_view s) { err_ += s; };
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string State() const { return (dir_ / "state").string(); }
  // Opens the directory anew on each call, so assertions see what reached the disk.
  state::Store Store() { return *state::Store::Open(State()); }
  base::Status Cli(std::vector<std::string> args) {
    // The flag goes in front because parsing stops at the first plain word; after "join" it would
    // be left over and the default directory used.
    args.insert(args.begin(), {"-state-dir", State()});
    return RunCLI(args, env_);
  }
  std::string Blob(const std::string& url) { return *joinblob::Encode(url, "srv.example:7443", "tok-1", kFP); }
  static std::string Slurp(const fs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  fs::path dir_;
  Env env_;
  std::string out_, err_;
};

TEST_F(RunTest, JoinStoresTheIdentityAndPrintsIt) {
  EnrollServer srv;
  srv.Answer(201, EnrolledBody("h-42", "h-42.1.1700000000.abcd", "10.77.5.0/24"));
  // The blob is wrapped in spaces and a newline, as a pasted one may be, and must still decode.
  auto st = Cli({"join", "  " + Blob(srv.URL()) + "\n"});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(out_, "Enrolled: host_id=h-42 guest_cidr=10.77.5.0/24\n");
  auto id = Store().Identity();
  ASSERT_TRUE(id);
  // The id, credential and subnet come from the server's answer; the QUIC address and fingerprint
  // come from the blob.
  EXPECT_EQ(*id, (state::Identity{"h-42", "h-42.1.1700000000.abcd", "10.77.5.0/24",
                                  "srv.example:7443", kFP}));
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].body, HasSubstr(R"("token":"tok-1")"));
  // The closing brace right after the provisioner shows that no subnet is sent when the flag is
  // absent.
  EXPECT_THAT(seen[0].body, HasSubstr(R"("os":"linux","arch":"amd64","provisioner":"cloudhv"})"));
}

TEST_F(RunTest, JoinWithBridgeCIDRSendsAndKeepsIt) {
  EnrollServer srv;
  srv.Answer(201, EnrolledBody("h-1", "c", "10.77.5.0/24"));
  // The server suggests a different subnet, so the printed and stored values show that the flag
  // wins.
  ASSERT_TRUE(Cli({"-bridge-cidr", "10.9.0.0/24", "join", Blob(srv.URL())}));
  EXPECT_EQ(out_, "Enrolled: host_id=h-1 guest_cidr=10.9.0.0/24\n");
  EXPECT_THAT(srv.Requests()[0].body, HasSubstr(R"("bridge_cidr":"10.9.0.0/24")"));
  EXPECT_EQ(Store().Identity()->BridgeCIDR, "10.9.0.0/24");

  // Enrolling again replaces the identity and settles the subnet afresh.
  out_.clear();
  srv.Answer(201, EnrolledBody("h-2", "c2", "10.77.6.0/24"));
  ASSERT_TRUE(Cli({"join", Blob(srv.URL())}));
  EXPECT_EQ(out_, "Enrolled: host_id=h-2 guest_cidr=10.77.6.0/24\n");
  EXPECT_EQ(Store().Identity()->HostID, "h-2");
}

TEST_F(RunTest, JoinFailures) {
  EnrollServer srv;
  std::string url = srv.URL();
  // Put together by hand because the case needs version 2, while Encode yields blobs that decode
  // as version 1.
  std::string v2 = "tarno_join_" +
                   base::Base64Encode(R"({"v":2,"h":")" + url + R"(","q":"a:1","t":"t","f":")" + kFP + "\"}",
                                      base::Base64Variant::kUrlUnpadded);
  // A status of 0 marks a case that must fail before any request is made, so no answer is queued.
  // A bare prefix gets as far as the JSON parser with nothing to parse, while "=" padding is
  // already refused by the base64url step.
  struct Case {
    std::string blob;
    int status;
    std::string body;
    std::string want;  // prefix of the error
  } cases[] = {
      {"", 0, "", "usage: tarno-agent join <join-blob>"},
      {"tarno_join_", 0, "", "invalid join blob: join blob JSON malformed: "},
      {"tarno_join_e30=", 0, "", "invalid join blob: join blob is not valid base64url: "},
      {v2, 0, "", "invalid join blob: unsupported join blob version 2 (want 1)"},
      {Blob(url), 403, "forbidden\n",
       "enroll rejected: token already used or expired — mint a new join token"},
      {Blob(url), 429, "rate limited\n", "enroll failed: enroll failed (HTTP 429): rate limited\n"},
      {Blob(url), 201, "not json", "enroll failed: parse enroll response: "},
  };
  for (const auto& c : cases) {
    if (c.status != 0) srv.Answer(c.status, c.body);
    auto st = Cli({"join", c.blob});
    ASSERT_FALSE(st) << c.want;
    // A prefix is enough, since several messages end in detail from a lower-level parser.
    EXPECT_THAT(st.error().Text(), StartsWith(c.want));
    // Here the expected text is the whole message, so it is compared exactly, including the
    // newline kept from the server's body.
    if (c.status == 429) {
      EXPECT_EQ(st.error().Text(), c.want);
    }
    EXPECT_FALSE(Store().Identity()) << "nothing is stored: " << c.want;
  }
  EXPECT_EQ(out_, "");
  // Even the usage failure created the state directory.
  EXPECT_TRUE(fs::is_directory(dir_ / "state/vms"));
}

TEST_F(RunTest, ServeRefusesAnUnenrolledHost) {
  auto st = Cli({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "not enrolled — run with 'join <blob>' subcommand first");
  // An identity file cut off in the middle must count as not enrolled. Writing it relies on the
  // first call having created the state directory.
  std::ofstream(dir_ / "state/identity.json") << "{\"HostID\": ";
  // Words other than "join" do not make a subcommand, so this still goes to Serve.
  st = Cli({"anything", "else"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "not enrolled — run with 'join <blob>' subcommand first");
}

TEST_F(RunTest, ServeRefusesWhileAnotherHoldsTheLock) {
  // Opened for its side effect: the directory must exist before the lock can be taken in it.
  ASSERT_TRUE(state::Store::Open(State()));
  auto held = statelock::Acquire(State());
  ASSERT_TRUE(held);
  // The host is not enrolled either, so getting the lock's message shows that the lock is tried
  // before the identity is read. The pid in it is this process's own, as the test holds the lock.
  auto st = Cli({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "an agent is already running with this identity (pid " + std::to_string(::getpid()) + ")");
}

TEST_F(RunTest, StateDirThatCannotBeMadeFails) {
  fs::create_directories(dir_);
  // A regular file where the directory should be makes the open fail whatever the user's
  // permissions.
  std::ofstream(dir_ / "state") << "a file";
  // The blob is missing too, but the store is opened first, so its error is the one reported.
  auto st = Cli({"join"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("open state dir: "));
}

TEST_F(RunTest, GuestSubnetSettling) {
  state::Store st = Store();
  Config cfg;
  // No identity: nothing to persist, but the choice is still made.
  EXPECT_EQ(ResolveGuestCIDR(st, "10.1.0.0/24", cfg), "10.1.0.0/24");
  EXPECT_EQ(ResolveGuestCIDR(st, "", cfg), "");

  // The same shape Join saves: an identity whose subnet is still empty, ready to be settled.
  ASSERT_TRUE(st.SaveIdentity({"h", "c", "", "s:1", kFP}));
  cfg.BridgeCIDR = "10.2.0.0/24";
  EXPECT_EQ(ResolveGuestCIDR(st, "10.1.0.0/24", cfg), "10.2.0.0/24");  // the flag beats the suggestion
  EXPECT_EQ(st.Identity()->BridgeCIDR, "10.2.0.0/24");

  // A stored subnet wins and nothing is written.
  std::string before = Slurp(dir_ / "state/identity.json");
  // Equal contents alone would not reveal a rewrite with the same bytes; the modification time
  // does.
  auto mtime = fs::last_write_time(dir_ / "state/identity.json");
  cfg.BridgeCIDR = "10.3.0.0/24";
  // Both a new flag and a new suggestion are offered, and the stored subnet beats them.
  EXPECT_EQ(ResolveGuestCIDR(st, "10.4.0.0/24", cfg), "10.2.0.0/24");
  EXPECT_EQ(Slurp(dir_ / "state/identity.json"), before);
  EXPECT_EQ(fs::last_write_time(dir_ / "state/identity.json"), mtime);
}

TEST_F(RunTest, GuestAddrReadsTheRecord) {
  state::Store st = Store();
  state::Record r;
  r.Spec.VMID = "0123456789abcdef0123456789abcdef";
  r.IP = "10.77.1.9";
  ASSERT_TRUE(st.SaveVM(r));
  EXPECT_EQ(GuestAddr(st, r.Spec.VMID), "10.77.1.9");
  // A well-formed id with no record, then one shaped like a path: both give an empty address and
  // no error.
  EXPECT_EQ(GuestAddr(st, "ffffffffffffffffffffffffffffffff"), "");
  EXPECT_EQ(GuestAddr(st, "../x"), "");
}

// The replay as host networking receives it.
class RecordingReservations final : public Reservations {
 public:
  void AddReservation(const std::string& vmID, const std::string& ip) override {
    calls.push_back("reserve " + vmID + " " + ip);
  }
  void AdoptNetwork(const std::string& vmID, const std::string& network,
                    const std::string& ip) override {
    // The brackets make an empty address visible as "[]" in the expected text.
    calls.push_back("adopt " + vmID + " " + network + " [" + ip + "]");
  }
  // One list for both kinds of call, so that their order relative to each other can be checked.
  std::vector<std::string> calls;
};

TEST_F(RunTest, ReplayHandsEveryRecordsAddressesToHostNetworking) {
  state::Store st = Store();
  // The four records cover each combination: bridge address alone, address with a named network,
  // network alone, and neither. The last must cause no call at all.
  struct Rec {
    std::string id, ip, network, network_ip;
  };
  const std::vector<Rec> recs = {
      {"00000000000000000000000000000001", "10.77.1.2", "", ""},
      {"00000000000000000000000000000002", "10.77.1.3", "lan", "192.168.7.50"},
      {"00000000000000000000000000000003", "", "lan", ""},  // never booted: nothing to pin
      {"00000000000000000000000000000004", "", "", ""},
  };
  for (const Rec& r : recs) {
    state::Record rec;
    rec.Spec.VMID = r.id;
    rec.Spec.Network = r.network;
    rec.IP = r.ip;
    rec.NetworkIP = r.network_ip;
    ASSERT_TRUE(st.SaveVM(rec));
  }
  RecordingReservations res;
  ReplayReservations(st, res);
  // Compared without order, because the sequence in which records are listed is not what is being
  // tested; the one order that matters is checked below.
  EXPECT_THAT(res.calls, ::testing::UnorderedElementsAre(
                             "reserve 00000000000000000000000000000001 10.77.1.2",
                             "reserve 00000000000000000000000000000002 10.77.1.3",
                             "adopt 00000000000000000000000000000002 lan [192.168.7.50]",
                             "adopt 00000000000000000000000000000003 lan []"));
  // A VM's address is pinned before its named network is taken over.
  auto reserve = std::find(res.calls.begin(), res.calls.end(),
                           "reserve 00000000000000000000000000000002 10.77.1.3");
  auto adopt = std::find(res.calls.begin(), res.calls.end(),
                         "adopt 00000000000000000000000000000002 lan [192.168.7.50]");
  // Both iterators point into the same vector, so the smaller one is the earlier call.
  EXPECT_LT(reserve, adopt);

  // Records that cannot be listed: nothing is replayed, and start-up goes on.
  fs::remove_all(dir_ / "state" / "vms");
  // With a plain file in place of the directory, listing the records fails instead of finding
  // none.
  std::ofstream(dir_ / "state" / "vms") << "not a directory";
  RecordingReservations none;
  ReplayReservations(st, none);
  EXPECT_TRUE(none.calls.empty());
}

// The cases go one step further each: parsing the subnet, its address family, looking up named
// bridges, then the first command that changes the host. A /33 fails because an IPv4 prefix ends
// at 32.
TEST_F(RunTest, PlatformStopsAtTheFirstHostNetworkingFailure) {
  state::Store st = Store();
  ASSERT_TRUE(st.SaveIdentity({"h", "c", "", "s:1", kFP}));
  // A subnet no host of ours sits on, so the uplink check passes wherever this runs.
  const std::string cidr = "10.251.77.0/24";
  struct Case {
    std::string name;
    std::string cidr;
    std::map<std::string, std::string> networks;
    std::string fail_command;  // the command the runner fails; "" for none
    std::string want;          // the error's start
    std::vector<std::string> want_commands;
  };
  const std::vector<Case> cases = {
      {"a prefix that does not parse", "10.77.1.0/33", {}, "", "netenv init: ", {}},
      {"an IPv6 prefix", "fd00::/64", {}, "", "netenv init: bridge CIDR must be IPv4, got fd00::/64", {}},
      {"a missing bridge, before any command",
       cidr,
       {{"lan", "br-tarno-test-missing"}},
       "",
       "--host-network lan=br-tarno-test-missing: br-tarno-test-missing is not an existing bridge on this host",
       {}},
      {"the bridge cannot be made",
       cidr,
       {},
       "ip link add tarno0 type bridge",
       "ensure bridge: ip link add tarno0: ",
       {"ip link show dev tarno0", "ip link add tarno0 type bridge"}},
  };
  for (const Case& c : cases) {
    // Each case on a fresh identity, so the subnet is the case's.
    ASSERT_TRUE(st.SaveIdentity({"h", "c", c.cidr, "s:1", kFP}));
    std::vector<std::string> ran;
    // Stands in for the host: it notes each command line and executes nothing, so the test needs
    // no privileges and leaves the network alone.
    exec::Runner runner = [&](const base::Context&, const std::string& name,
                              const std::vector<std::string>& args) {
      std::string line = name;
      for (const auto& a : args) line += " " + a;
      ran.push_back(line);
      // The query for the bridge fails in every case, as if the bridge did not exist yet, which
      // leads on to the command that adds it.
      if (line == c.fail_command || line == "ip link show dev tarno0") {
        return exec::Output{"", base::Fail("exit status 1")};
      }
      return exec::Output{"", {}};
    };
    // The flag's subnet stays unset; the case's subnet reaches the platform through the stored
    // identity.
    Config cfg;
    cfg.HostNetworks = c.networks;
    auto p = NewPlatform(base::Context::Background(), st, cfg, runner);
    ASSERT_FALSE(p) << c.name;
    EXPECT_THAT(p.error().Text(), StartsWith(c.want)) << c.name;
    // Exact equality also proves the empty lists: a bad subnet or missing bridge is found before
    // any command runs, and nothing follows the failed add.
    EXPECT_EQ(ran, c.want_commands) << c.name;
  }
}

}  // namespace
}  // namespace tarno::agent::run

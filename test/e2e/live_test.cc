// Black-box tests of the live state stream: the real tarno-server with two tenants, their
// personal access tokens, a user CA and an offline host made in its database before it
// starts, and event-stream readers on libcurl.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/wait_testutil.h"
#include "internal/server/store/store.h"
#include "test/e2e/fleet.h"
#include "test/e2e/http.h"
#include "test/e2e/process.h"
#include "test/e2e/sse.h"

namespace tarno::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using server::store::Store;


// A value of the "Threads:" line of /proc/<pid>/status.
int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The number follows "Threads:" after white space, which stoi skips.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  // Reached when the status file cannot be read or has no such line, so callers can tell it from a
  // real count, which is at least 1.
  return -1;
}

// The names of `pid`'s threads, for messages.
std::string ThreadNames(pid_t pid) {
  std::string out;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    out += name + " ";
  }
  return out;
}

// The token is the secret of an API token and goes out as the bearer credential in Call; the id is
// used only directly on the store.
struct Tenant {
  std::string id, token;
};

// Fixture with two tenants: Alice, who owns the one enrolled host, and Bob, who starts with
// nothing. SetUp fills the database through the store while no server runs, and each test calls
// StartServer itself, so it can add rows first. After that, Call makes authenticated requests,
// Ticket trades a bearer token for a stream ticket, and Reader opens an event stream with a fresh
// one.
class LiveE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("tarno-e2e-live-");
    auto st = Store::Open(db(), kPool);
    ASSERT_TRUE(st) << st.error().Text();
    auto enrolled = EnrollHost(**st);
    ASSERT_TRUE(enrolled) << enrolled.error().Text();
    host_id_ = enrolled->host.ID;
    alice_.id = enrolled->tenant;
    auto bob = (*st)->CreateTenantForIdentity("https://issuer.test", "bob", "bob@example.test");
    ASSERT_TRUE(bob);
    bob_.id = bob->ID;
    // Goes over pointers so that the secrets land in the fixture's own members and not in copies.
    for (Tenant* t : {&alice_, &bob_}) {
      auto token = (*st)->CreateAPIToken(t->id, "e2e", {});
      ASSERT_TRUE(token) << token.error().Text();
      t->token = token->Secret;
    }
    ASSERT_TRUE((*st)->AddTenantUserCA(alice_.id, kUserCA, "", "laptop", "e2e"));
  }
  void TearDown() override {
    // The server goes first because its database and configuration lie in the directory removed
    // next. If StartServer never ran, the pointer is null and reset does nothing.
    server_.reset();
    fs::remove_all(dir_);
  }
  std::string db() const { return (dir_ / "tarno.db").string(); }

  // Needs the database from SetUp. A failed ASSERT in here returns only from this function, so
  // tests wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  void StartServer() {
    http_port_ = FreePort();
    const std::string http = "127.0.0.1:" + std::to_string(http_port_);
    const std::string quic = "127.0.0.1:" + std::to_string(FreePort(true));
    const std::string images = ",\"default_images\":{\"amd64\":{\"url\":\"http://127.0.0.1:9/i.qcow2\","
                               "\"sha256\":\"" + std::string(64, 'a') + "\"}}";
    const std::string path = (dir_ / "server.json").string();
    ASSERT_TRUE(base::WriteFileAtomic(path, ServerConfig(http, quic, db(), images), 0600));
    server_ = std::make_unique<Process>(
        std::vector<std::string>{BuiltProgram("cmd/tarno-server/tarno-server"), "-config", path});
    ASSERT_TRUE(server_->WaitForLine("INFO http listening", 20s)) << server_->Stderr();
    // The log line alone is not taken as readiness: /livez is polled until a request gets an
    // answer, whatever its status.
    ASSERT_TRUE(base::testutil::WaitUntil(
        [&] { return HttpRequest(http_port_, "GET", "/livez").has_value(); }, 20s));
  }

  HttpResponse Call(const Tenant& t, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    auto r = HttpRequest(http_port_, method, path, body, "Authorization: Bearer " + t.token + "\r\n");
    EXPECT_TRUE(r) << method << " " << path;
    // With no answer the failure is already recorded, and the caller gets an empty response with
    // status 0 instead of dereferencing an empty optional.
    return r.value_or(HttpResponse{});
  }
  std::string Ticket(const Tenant& t) {
    auto r = Call(t, "POST", "/api/v1/stream-tickets");
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false).value("ticket", "");
  }
  std::string EventsURL(const std::string& ticket) {
    return "http://127.0.0.1:" + std::to_string(http_port_) + "/api/v1/events?ticket=" + ticket;
  }
  // Takes a new ticket for every reader, because a ticket opens one stream only, as TicketRefusals
  // checks.
  std::unique_ptr<SseReader> Reader(const Tenant& t, int rcvbuf = 0) {
    return std::make_unique<SseReader>(EventsURL(Ticket(t)), rcvbuf);
  }
  // The listing as the API answers it, without the final line feed.
  std::string Listing(const Tenant& t, const std::string& what) {
    std::string body = Call(t, "GET", "/api/v1/" + what).body;
    // The snapshot embeds the listings without this line feed, so it has to go before the two are
    // compared as text.
    if (!body.empty() && body.back() == '\n') body.pop_back();
    return body;
  }
  // Acts as Alice, since host_id_ is her host.
  std::string CreateVM(const std::string& name) {
    json body = {{"host_id", host_id_}, {"name", name}};
    auto r = Call(alice_, "POST", "/api/v1/vms", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false).value("id", "");
  }

  fs::path dir_;
  Tenant alice_, bob_;
  std::string host_id_;
  int http_port_ = 0;
  std::unique_ptr<Process> server_;
};

TEST_F(LiveE2E, FirstEventIsTheStateAndEqualsTheListings) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto bob = Reader(bob_);
  ASSERT_EQ(bob->Status(10s), 200);
  auto first = bob->Next(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event, "state") << "the first event comes before any ping";
  auto snap = json::parse(first->data);
  // Compares the raw text, so key order and spacing count too. The version is taken from the event
  // itself, which leaves only its being non-empty to check.
  EXPECT_EQ(first->data, R"({"hosts":[],"vms":[],"server_version":")" +
                             snap["server_version"].get<std::string>() + R"(","latest_version":""})");
  EXPECT_FALSE(snap["server_version"].get<std::string>().empty());

  // Created before the reader connects, so the VM must already be in the first state it gets.
  CreateVM("web");
  auto alice = Reader(alice_);
  auto state = alice->NextState(10s);
  ASSERT_TRUE(state);
  // Every host offline: the snapshot's parts are the listings byte for byte.
  const std::string hosts = Listing(alice_, "hosts"), vms = Listing(alice_, "vms");
  EXPECT_EQ(*state, R"({"hosts":)" + hosts + R"(,"vms":)" + vms + R"(,"server_version":")" +
                        snap["server_version"].get<std::string>() + R"(","latest_version":""})");
}

TEST_F(LiveE2E, TicketRefusals) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string used = Ticket(alice_);
  // This stream stays open to the end of the test, so the reused ticket below is refused while its
  // first use is still live.
  auto first = std::make_unique<SseReader>(EventsURL(used));
  ASSERT_EQ(first->Status(10s), 200);
  struct Case {
    std::string name, target;
  } cases[] = {
      {"reused", "/api/v1/events?ticket=" + used},
      {"absent", "/api/v1/events"},
      {"empty", "/api/v1/events?ticket="},
      {"unknown", "/api/v1/events?ticket=" + std::string(32, '0')},
  };
  for (const auto& c : cases) {
    auto r = HttpRequest(http_port_, "GET", c.target);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 401) << c.name;
    EXPECT_EQ(r->body, "unauthorized\n") << c.name;
  }
  // Two presentations at once: one stream.
  const std::string ticket = Ticket(alice_);
  SseReader a(EventsURL(ticket)), b(EventsURL(ticket));
  const int sa = a.Status(10s), sb = b.Status(10s);
  // Either reader may win, so the pair is checked by its smaller and larger status: one 200 and
  // one 401.
  EXPECT_EQ(std::min(sa, sb), 200);
  EXPECT_EQ(std::max(sa, sb), 401);
  EXPECT_EQ(Call(alice_, "POST", "/api/v1/stream-tickets", "").status, 201);
  EXPECT_EQ(HttpRequest(http_port_, "POST", "/api/v1/stream-tickets")->status, 401);
}

TEST_F(LiveE2E, ChangesReachTheTenantsReadersOnly) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto a1 = Reader(alice_), a2 = Reader(alice_), b1 = Reader(bob_);
  // Takes the initial state off each stream, so that the next one read stems from a later change.
  for (auto* r : {a1.get(), a2.get(), b1.get()}) ASSERT_TRUE(r->NextState(10s));

  const std::string id = CreateVM("web");
  const std::string vm = "/api/v1/vms/" + id;
  struct Step {
    std::string name, method, path, body;
  } steps[] = {
      {"create", "", "", ""},  // done above
      {"power", "PATCH", vm, R"({"power_state":"stopped"})"},
      {"delete", "DELETE", vm, ""},
      {"restore", "POST", vm + "/restore", ""},
      {"decommission", "DELETE", "/api/v1/hosts/" + host_id_, ""},
  };
  for (const auto& st : steps) {
    // The create step has no method because CreateVM has already made that change; only its event
    // is checked.
    if (!st.method.empty()) {
      auto r = Call(alice_, st.method, st.path, st.body);
      ASSERT_LT(r.status, 300) << st.name << ": " << r.body;
    }
    // Stops right after the VM list, without the closing brace, so the comparison leaves the
    // version fields aside. Every reader takes one state per step; a surplus event would be
    // compared with the next step's listings.
    const std::string want = R"({"hosts":)" + Listing(alice_, "hosts") + R"(,"vms":)" +
                             Listing(alice_, "vms");
    for (auto* r : {a1.get(), a2.get()}) {
      auto got = r->NextState(10s);
      ASSERT_TRUE(got) << st.name;
      EXPECT_TRUE(got->starts_with(want)) << st.name << ": " << *got;
    }
  }
  // Bob's stream saw none of it: its next event holds only his own change.
  auto r = Call(bob_, "POST", "/api/v1/enroll-tokens");  // changes nothing he sees
  ASSERT_EQ(r.status, 201);
  auto tok = json::parse(r.body)["token"].get<std::string>();
  json enroll = {{"token", tok}, {"name", "bob-1"}, {"os", "linux"}, {"arch", "amd64"}, {"provisioner", "cloudhv"}};
  // Sent without a bearer header: the enrollment token in the body is what ties the new host to
  // Bob.
  ASSERT_EQ(HttpRequest(http_port_, "POST", "/api/v1/enroll", enroll.dump())->status, 201);
  // Enrollment does not notify: the tick brings it within about a second.
  auto got = b1->NextState(10s);
  ASSERT_TRUE(got);
  auto snap = json::parse(*got);
  // A state sent to Bob for one of Alice's changes would have been queued earlier and read here
  // instead, with no host in it.
  ASSERT_EQ(snap["hosts"].size(), 1u);
  EXPECT_EQ(snap["hosts"][0]["name"], "bob-1");
  EXPECT_EQ(snap["vms"].size(), 0u);
}

// Resident memory of `pid` in KiB.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the padding before the number and stops at the unit after it.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(LiveE2E, AReaderThatStopsReadingGetsNoBacklog) {
  // Sizeable snapshots, so that a few fill the buffers between the server and the reader.
  std::vector<std::string> vms;
  {
    // Writes to the store directly, which has to happen before StartServer so that the VMs are
    // there when the server opens the database.
    auto st = Store::Open(db(), kPool);
    ASSERT_TRUE(st);
    for (int i = 0; i < 400; ++i) {
      server::store::VM vm;
      vm.HostID = host_id_;
      vm.Name = "vm-" + std::to_string(i);
      vm.ImageURL = "https://images.test/i";
      vm.ImageSHA256 = std::string(64, 'a');
      vm.VCPUs = 1;
      vm.MemMB = 512;
      vm.DiskGB = 1;
      vm.PowerState = "running";
      ASSERT_TRUE((*st)->CreateVM(vm));
      vms.push_back((*st)->VMByTenantName(alice_.id, vm.Name)->ID);
    }
  }
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The small receive buffer lets unread data back up to the server sooner once this reader
  // pauses.
  auto slow = Reader(alice_, 4096);
  auto a1 = Reader(alice_), a2 = Reader(alice_);
  for (auto* r : {slow.get(), a1.get(), a2.get()}) ASSERT_TRUE(r->NextState(10s));
  slow->Pause(true);
  long rss_mid = 0;
  std::string newest;
  // Each pass stops a different VM, so each yields a new snapshot. Waiting for both fast readers
  // every time keeps the 200 changes from being merged into fewer states for them.
  for (int k = 0; k < 200; ++k) {
    auto r = Call(alice_, "PATCH", "/api/v1/vms/" + vms[k], R"({"power_state":"stopped"})");
    ASSERT_EQ(r.status, 204) << r.body;
    auto s1 = a1->NextState(10s), s2 = a2->NextState(10s);
    ASSERT_TRUE(s1 && s2) << "change " << k;
    ASSERT_EQ(*s1, *s2);
    newest = *s1;
    // Taken after 50 changes, so that early growth is not counted. The other 150 may then add less
    // than 16 * 1024 KiB, which is 16 MiB.
    if (k == 49) rss_mid = RssKiB(server_->pid());
  }
  const long rss_end = RssKiB(server_->pid());
  EXPECT_LT(rss_end, rss_mid + 16 * 1024) << "server memory stays flat: " << rss_mid << " -> " << rss_end << " KiB";
  slow->Pause(false);
  int got = 0;
  std::string last;
  // Reads until the text equals the last state the fast readers saw. This proves that the paused
  // reader still ends up current, while got counts how many states it was sent on the way.
  while (last != newest) {
    auto s = slow->NextState(10s);
    ASSERT_TRUE(s) << "after " << got << " events";
    last = *s;
    ++got;
  }
  EXPECT_LE(got, 30) << "a handful, not the backlog of 200";
}

TEST_F(LiveE2E, ReadersThatLeaveLeaveNoThreads) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  {  // warm up: the hub has run, and the worker pool holds at least the two threads it
     // keeps however long they idle
    auto r1 = Reader(alice_), r2 = Reader(alice_);
    ASSERT_TRUE(r1->NextState(10s));
    ASSERT_TRUE(r2->NextState(10s));
  }
  // Threads gives -1 while the count cannot be read, and that would make a useless baseline.
  ASSERT_TRUE(base::testutil::WaitUntil([&] { return Threads(server_->pid()) > 0; }, 10s));
  const int before = Threads(server_->pid());
  const std::string names_before = ThreadNames(server_->pid());
  {
    std::vector<std::unique_ptr<SseReader>> readers;
    // Even numbers go to Bob and odd ones to Alice, 50 streams each, all held open together until
    // the block ends.
    for (int i = 0; i < 100; ++i) readers.push_back(Reader(i % 2 ? alice_ : bob_));
    for (auto& r : readers) ASSERT_TRUE(r->NextState(20s));
    EXPECT_GE(Threads(server_->pid()), before);
  }
  // Idle workers leave after a while; the count comes back to where it was.
  EXPECT_TRUE(base::testutil::WaitUntil([&] { return Threads(server_->pid()) <= before; }, 90s, 100ms))
      << Threads(server_->pid()) << " threads: " << ThreadNames(server_->pid()) << "; " << before
      << " before: " << names_before;
}

TEST_F(LiveE2E, SIGTERMEndsEveryStream) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::vector<std::unique_ptr<SseReader>> readers;
  for (int i = 0; i < 50; ++i) readers.push_back(Reader(alice_));
  // A state from every reader shows that all 50 streams are established before the signal is sent.
  for (auto& r : readers) ASSERT_TRUE(r->NextState(20s));
  server_->Signal(SIGTERM);
  // The readers are still connected here, so a clean exit within the limit means open streams do
  // not hold up the shutdown.
  EXPECT_EQ(server_->Wait(20s), 0) << server_->Stderr();
  for (auto& r : readers) EXPECT_TRUE(r->WaitEnded(10s));
  // Ticket URLs carry the secret in the query as "ticket=", so that text in the log would give one
  // away.
  EXPECT_EQ(server_->Stderr().find("ticket="), std::string::npos) << "no ticket is ever logged";
}

}  // namespace
}  // namespace tarno::e2e

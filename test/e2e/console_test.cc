// Black-box tests of the serial console through the whole chain: a browser-like WebSocket
// client, the real tarno-server, the real tarno-agent and tarno-fakehv guests booted from
// VMs made through the API. Root, inside a network namespace of its own (the agent sets
// up host networking).
#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/wait_testutil.h"
#include "test/e2e/consolechain.h"

namespace tarno::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Every read of a test has its own deadline: what is checked is that bytes keep coming.
constexpr auto kRead = 20s;
constexpr size_t kMaxMessage = 32 * 1024;

std::string Banner(const std::string& vm) {
  return "tarno-fakehv serial console of VM " + vm + "\r\n";
}

// What "!flood n" prints.
std::string Flood(size_t n) {
  std::string out(n, '\0');
  for (size_t k = 0; k < n; k++) out[k] = k % 64 == 63 ? '\n' : static_cast<char>('0' + k % 64 % 43);
  return out;
}

class ConsoleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = ConsoleChain::Start();
    ASSERT_TRUE(c) << c.error().Text();
    chain_ = std::move(*c);
  }
  void TearDown() override { chain_.reset(); }

  std::unique_ptr<WsClient> Open(const std::string& vm) {
    auto ws = chain_->Open(vm);
    EXPECT_TRUE(ws) << ws.error().Text();
    return ws ? std::move(*ws) : nullptr;
  }
  std::string VM(const std::string& name, const json& fakehv = nullptr) {
    auto id = chain_->CreateVM(name, fakehv);
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or("");
  }

  std::unique_ptr<ConsoleChain> chain_;
};

TEST_F(ConsoleE2E, TypingReachesTheGuestAndEveryByteComesBack) {
  const std::string vm = VM("typing");
  ASSERT_FALSE(vm.empty());
  auto ws = Open(vm);
  ASSERT_TRUE(ws);
  std::string got;
  ASSERT_TRUE(ws->ReadUntil(Banner(vm), got, kRead));
  EXPECT_EQ(got, Banner(vm));  // the first bytes are the guest's

  ASSERT_TRUE(ws->Send("abc"));
  got.clear();
  ASSERT_TRUE(ws->ReadBytes(3, got, kMaxMessage, kRead));
  EXPECT_EQ(got, "abc");

  std::string every;
  for (int i = 0; i < 256; i++) every += static_cast<char>(i);
  ASSERT_TRUE(ws->Send(every));
  got.clear();
  ASSERT_TRUE(ws->ReadBytes(every.size(), got, kMaxMessage, kRead));
  EXPECT_TRUE(got == every);

  // A line ends what was typed before it; the flood follows its echo, whole and in order,
  // in messages of at most 32 KiB.
  ASSERT_TRUE(ws->Send("\n!flood 4194304\n"));
  const std::string want = "\n!flood 4194304\n" + Flood(4194304);
  got.clear();
  auto read = ws->ReadBytes(want.size(), got, kMaxMessage, kRead);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(got == want);
  ASSERT_TRUE(ws->Close());
}

TEST_F(ConsoleE2E, ViewersShareTheConsoleALateOneGetsTheBacklogAndPowerOffCloses) {
  const std::string vm = VM("shared");
  ASSERT_FALSE(vm.empty());
  auto a = Open(vm);
  ASSERT_TRUE(a);
  std::string seen_a;
  ASSERT_TRUE(a->ReadUntil(Banner(vm), seen_a, kRead));
  ASSERT_TRUE(a->Send("first\n"));
  ASSERT_TRUE(a->ReadUntil("first\n", seen_a, kRead));

  // A late viewer starts with what the guest printed before it came.
  auto b = Open(vm);
  ASSERT_TRUE(b);
  std::string seen_b;
  ASSERT_TRUE(b->ReadUntil("first\n", seen_b, kRead));
  EXPECT_EQ(seen_b, Banner(vm) + "first\n");
  // Input from either reaches the guest, and both see it.
  ASSERT_TRUE(b->Send("second\n"));
  ASSERT_TRUE(a->ReadUntil("second\n", seen_a, kRead));
  ASSERT_TRUE(b->ReadUntil("second\n", seen_b, kRead));
  EXPECT_EQ(seen_a, seen_b);

  // One browser leaves: its session ends (and with it its tunnel), the other goes on.
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(chain_->server().WaitForLine("console session closed vm=" + vm, kRead))
      << chain_->server().Stderr();
  ASSERT_TRUE(b->Send("third\n"));
  ASSERT_TRUE(b->ReadUntil("third\n", seen_b, kRead));

  // Powered off, the guest's console goes away: the browser is closed with 1000.
  ASSERT_TRUE(chain_->Power(vm, false));
  auto closed = b->ReadClose(kRead);
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "");
}

TEST_F(ConsoleE2E, FiftyConsolesOverFiveVMs) {
  constexpr int kVMs = 5, kPerVM = 10;
  std::vector<std::string> vms;
  for (int i = 0; i < kVMs; i++) {
    vms.push_back(VM(fmt::format("fleet{}", i)));
    ASSERT_FALSE(vms.back().empty());
  }
  std::vector<std::vector<std::unique_ptr<WsClient>>> views(kVMs);
  std::vector<std::vector<std::string>> seen(kVMs, std::vector<std::string>(kPerVM));
  for (int v = 0; v < kVMs; v++) {
    for (int k = 0; k < kPerVM; k++) {
      views[v].push_back(Open(vms[v]));
      ASSERT_TRUE(views[v].back());
      ASSERT_TRUE(views[v][k]->ReadUntil(Banner(vms[v]), seen[v][k], kRead));
    }
  }
  // Every viewer types a line of its own; every viewer of that VM sees all ten.
  for (int v = 0; v < kVMs; v++) {
    for (int k = 0; k < kPerVM; k++) ASSERT_TRUE(views[v][k]->Send(fmt::format("vm{} viewer{}\n", v, k)));
  }
  for (int v = 0; v < kVMs; v++) {
    for (int k = 0; k < kPerVM; k++) {
      for (int line = 0; line < kPerVM; line++) {
        auto st = views[v][k]->ReadUntil(fmt::format("vm{} viewer{}\n", v, line), seen[v][k], kRead);
        ASSERT_TRUE(st) << st.error().Text();
      }
    }
    // The same bytes in the same order, and nothing of another VM.
    for (int k = 1; k < kPerVM; k++) EXPECT_EQ(seen[v][k], seen[v][0]) << v << " " << k;
    EXPECT_EQ(seen[v][0].size(), Banner(vms[v]).size() + kPerVM * std::string("vmN viewerN\n").size());
  }
}

TEST_F(ConsoleE2E, RefusalsBeforeTheUpgrade) {
  const std::string vm = VM("refusals");
  ASSERT_FALSE(vm.empty());
  auto other = chain_->OtherTenantToken();
  ASSERT_TRUE(other) << other.error().Text();
  auto spent = chain_->Ticket();
  ASSERT_TRUE(spent);
  {
    auto ws = WsClient::Dial(chain_->http_port(), ConsoleChain::ConsolePath(vm, *spent), chain_->Origin());
    ASSERT_TRUE(ws) << ws.error().Text();
  }
  const std::string deleted = VM("deleted");
  ASSERT_FALSE(deleted.empty());
  ASSERT_EQ(chain_->Call("DELETE", "/api/v1/vms/" + deleted)->status, 204);

  const std::string port = std::to_string(chain_->http_port());
  struct Case {
    std::string name;
    std::function<std::string()> ticket;
    std::string vm, origin;
    int status;
    std::string body;
  } cases[] = {
      {"no ticket", [] { return std::string(); }, vm, chain_->Origin(), 401, "unauthorized\n"},
      {"unknown ticket", [] { return std::string(32, 'a'); }, vm, chain_->Origin(), 401, "unauthorized\n"},
      {"spent ticket", [&] { return *spent; }, vm, chain_->Origin(), 401, "unauthorized\n"},
      {"another tenant's ticket", [&] { return chain_->Ticket(*other).value_or(""); }, vm,
       chain_->Origin(), 404, "not found\n"},
      {"unknown VM", [&] { return chain_->Ticket().value_or(""); }, std::string(32, '0'),
       chain_->Origin(), 404, "not found\n"},
      {"deleted VM", [&] { return chain_->Ticket().value_or(""); }, deleted, chain_->Origin(), 404,
       "not found\n"},
      {"another host's Origin", [&] { return chain_->Ticket().value_or(""); }, vm,
       "https://evil.test", 403,
       "request Origin \"evil.test\" is not authorized for Host \"127.0.0.1:" + port + "\"\n"},
      {"an Origin without a host", [&] { return chain_->Ticket().value_or(""); }, vm, "null", 403,
       "request Origin \"null\" is not a valid URL with a host\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse refusal;
    auto ws = WsClient::Dial(chain_->http_port(), ConsoleChain::ConsolePath(c.vm, c.ticket()), c.origin,
                             &refusal);
    ASSERT_FALSE(ws);
    EXPECT_EQ(refusal.status, c.status);
    EXPECT_EQ(refusal.body, c.body);
  }
  // The ticket of a refused VM was spent all the same.
  auto ticket = chain_->Ticket();
  ASSERT_TRUE(ticket);
  HttpResponse refusal;
  ASSERT_FALSE(WsClient::Dial(chain_->http_port(), ConsoleChain::ConsolePath(deleted, *ticket),
                              chain_->Origin(), &refusal));
  ASSERT_FALSE(WsClient::Dial(chain_->http_port(), ConsoleChain::ConsolePath(vm, *ticket),
                              chain_->Origin(), &refusal));
  EXPECT_EQ(refusal.status, 401);

  // No Origin at all (not a browser) is let in.
  ticket = chain_->Ticket();
  ASSERT_TRUE(ticket);
  auto plain = WsClient::Dial(chain_->http_port(), ConsoleChain::ConsolePath(vm, *ticket), "");
  ASSERT_TRUE(plain) << plain.error().Text();
  std::string got;
  ASSERT_TRUE((*plain)->ReadUntil(Banner(vm), got, kRead));
}

TEST_F(ConsoleE2E, ClosesAfterTheUpgrade) {
  const std::string vm = VM("closes");
  ASSERT_FALSE(vm.empty());
  // A text message is not console input.
  auto ws = Open(vm);
  ASSERT_TRUE(ws);
  std::string got;
  ASSERT_TRUE(ws->ReadUntil(Banner(vm), got, kRead));
  ASSERT_TRUE(ws->Send("typed as text", true));
  auto closed = ws->ReadClose(kRead);
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_EQ(closed->code, 1003);

  // A stopped VM has no console on its host.
  ASSERT_TRUE(chain_->Power(vm, false));
  ws = Open(vm);
  ASSERT_TRUE(ws);
  closed = ws->ReadClose(kRead);
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_EQ(closed->code, 1011);
  EXPECT_LE(closed->reason.size(), 120u);
  EXPECT_TRUE(closed->reason.starts_with(
      "console unavailable: console refused: no console for vm \"" + vm + "\""))
      << closed->reason;

  // Without its agent, the host has no console to give.
  ASSERT_TRUE(chain_->Power(vm, true));
  ASSERT_TRUE(chain_->StopAgent());
  ws = Open(vm);
  ASSERT_TRUE(ws);
  closed = ws->ReadClose(kRead);
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_EQ(closed->code, 1011);
  EXPECT_EQ(closed->reason, "console unavailable: agent not connected");
}

// A paste is typed into a guest that echoes it at memory speed: the echo outruns nothing
// the browser would not take, so it comes back whole, in order, while the paste is still
// going in (a viewer's own input is what produced the burst).
TEST_F(ConsoleE2E, ABigPasteComesBackWhole) {
  const std::string vm = VM("paste", {{"serial_rate", 0}});
  ASSERT_FALSE(vm.empty());
  auto ws = Open(vm);
  ASSERT_TRUE(ws);
  std::string got;
  ASSERT_TRUE(ws->ReadUntil(Banner(vm), got, kRead));

  // Bytes that no command line reads as one (no line ends), varied so that a lost or
  // repeated piece shows.
  std::string paste(16u << 20, '\0');
  for (size_t k = 0; k < paste.size(); k++) paste[k] = static_cast<char>('a' + (k * 7 + k / 4093) % 26);
  base::Status sent;
  std::thread sender([&] { sent = ws->Send(paste); });
  got.clear();
  auto read = ws->ReadBytes(paste.size(), got, kMaxMessage, kRead);
  sender.join();
  ASSERT_TRUE(read) << read.error().Text() << " after " << got.size() << " bytes\n"
                    << chain_->server().Stderr() << chain_->agent().Stderr();
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_TRUE(got == paste);
  // The session goes on.
  ASSERT_TRUE(ws->Send("after\n"));
  got.clear();
  ASSERT_TRUE(ws->ReadUntil("after\n", got, kRead));
}

// A browser that stops reading during a flood is let go; one that reads gets every byte.
TEST_F(ConsoleE2E, AStalledBrowserIsDroppedWhileAReaderGetsEveryByte) {
  const std::string vm = VM("flood");
  ASSERT_FALSE(vm.empty());
  auto reader = Open(vm);
  auto stalled = Open(vm);
  ASSERT_TRUE(reader && stalled);
  std::string got, held;
  ASSERT_TRUE(reader->ReadUntil(Banner(vm), got, kRead));
  ASSERT_TRUE(stalled->ReadUntil(Banner(vm), held, kRead));
  stalled->Pause(true);

  constexpr size_t kFlood = 33554432;
  ASSERT_TRUE(reader->Send("!flood 33554432\n"));
  const std::string want = Banner(vm) + "!flood 33554432\n" + Flood(kFlood);
  auto read = reader->ReadBytes(want.size() - got.size(), got, kMaxMessage, kRead);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(got == want);
  // Reading again, the stalled browser finds a part of the output and the close: it was let
  // go, as it could never have held the whole flood.
  stalled->Pause(false);
  auto closed = stalled->ReadClose(kRead, &held);
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_EQ(closed->code, 1000);
  EXPECT_LT(held.size(), want.size());
  EXPECT_TRUE(want.starts_with(held));
  // The reader's session is still there.
  ASSERT_TRUE(reader->Send("after\n"));
  got.clear();
  ASSERT_TRUE(reader->ReadUntil("after\n", got, kRead));
}

}  // namespace
}  // namespace tarno::e2e

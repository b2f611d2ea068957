// The tools driven through a real MCP server: JSON-RPC texts in, answers out, over a fake
// API, a fake guest and a fake delegator (the real ones are tested in their own packages).
#include "internal/mcpserver/tools.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/mcp/jsonrpc.h"
#include "internal/mcp/server.h"
#include "internal/mcpserver/internal.h"
#include "internal/mcpserver/tools_testutil.h"
#include "internal/sshkey/sshkey_testutil.h"

namespace tarno::mcpserver {
namespace {

namespace types = server::api::types;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives the tools through a real MCP server, from a JSON-RPC request text to the parsed answer,
// and checks both that answer and what reached the fakes. ToolsTest holds the fakes, the settings
// and a cancellable context; each request gets a new server built from them, so a test can swap a
// fake or change a setting between two calls. Ok and Refused wrap CallTool for calls that must
// succeed or fail. Host choice, mode parsing, exposure matching and address forms are also tested
// by direct calls. This sink records the progress notifications of a vm_create wait.
class RecordingSink final : public mcp::ProgressSink {
 public:
  void Send(std::string_view message) override {
    std::lock_guard lk(mu_);
    // Copies the text into a string of its own, since the view may point into a buffer that ends
    // with the call.
    sent_.emplace_back(message);
  }
  // The "message" of each progress notification, checking that steps count 1, 2, 3 ...
  std::vector<std::string> Messages() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (size_t i = 0; i < sent_.size(); ++i) {
      json n = json::parse(sent_[i]);
      EXPECT_EQ(n["method"], "notifications/progress");
      // "tok" is the token CallTool puts into _meta when it is given a sink; the two must change
      // together.
      EXPECT_EQ(n["params"]["progressToken"], "tok");
      EXPECT_EQ(n["params"]["progress"], static_cast<int64_t>(i + 1));
      // A total would promise a known number of steps, so the notifications must leave it out.
      EXPECT_FALSE(n["params"].contains("total"));
      out.push_back(n["params"]["message"]);
    }
    return out;
  }

 private:
  // Guards sent_; mutable so that the const Messages can lock it too.
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

// An empty `ip` stands for a VM without an address yet. Fields not set here keep the defaults of
// types::VM, and tests that need a network or a status detail add them afterwards.
types::VM MakeVM(std::string id, std::string name, std::string lifecycle, std::string ip = "") {
  types::VM v;
  v.id = std::move(id);
  v.name = std::move(name);
  v.lifecycle = std::move(lifecycle);
  v.assigned_ip = std::move(ip);
  return v;
}

// Without `networks` the host suits only requests that name no network. `version` matters when a
// host is chosen automatically: an empty one counts as too old, just like one below v0.0.4.
types::Host MakeHost(std::string id, std::string name, bool online, std::string version,
                     std::vector<std::string> networks = {}) {
  types::Host h;
  h.id = std::move(id);
  h.name = std::move(name);
  h.online = online;
  h.agent_version = std::move(version);
  h.host_networks = std::move(networks);
  return h;
}

// The state starts as "active"; a test that needs a failed exposure overwrites state and reason
// later. An empty `addr` makes the tools leave the address out of their answer.
types::Exposure MakeExposure(std::string id, std::string vm_id, int64_t guest, int64_t host,
                             std::string protocol, std::string addr = "") {
  types::Exposure e;
  e.id = std::move(id);
  e.vm_id = std::move(vm_id);
  e.guest_port = guest;
  e.host_port = host;
  e.protocol = std::move(protocol);
  e.host_addr = std::move(addr);
  e.state = "active";
  return e;
}

// GoogleTest constructs a new fixture for each test, so recorded calls and planted failures do not
// carry over from one test to the next.
class ToolsTest : public ::testing::Test {
 protected:
  // Reads the members at the moment of the call, so a change such as a new `gate` applies from the
  // next request on. The server shares the fakes with the fixture, which is how a test can see
  // afterwards what was asked of them.
  std::unique_ptr<mcp::Server> NewToolServer() {
    Tools t;
    t.api = api;
    t.runner = guest;
    t.gate = gate;
    t.vm_user = "ubuntu";
    t.poll_every = poll;
    t.wait_timeout = wait_timeout;
    // Fixed digits make default names predictable: n = 2 gives "abcd", and n = 3 or more gives
    // "abcdef", which the tests expect in claude-abcdef.
    t.random_hex = [](size_t n) { return std::string("abcdef").substr(0, 2 * n); };
    // With a null cache each server infers its own schemas, so no request depends on an earlier
    // one.
    return NewServer(std::move(t), Options{delegator, nullptr});
  }

  // The answer to one JSON-RPC request text.
  json Answer(const std::string& body, mcp::ProgressSink* sink = nullptr) {
    auto server = NewToolServer();
    auto m = mcp::ParseMessage(body);
    EXPECT_TRUE(m.has_value()) << body;
    // EXPECT_TRUE does not leave the function, and ASSERT_TRUE cannot be used in one that returns
    // a value, so an unparsed message is turned away here before it is dereferenced.
    if (!m) return json();
    // Passes the fixture's own context, so a fake that cancels `ctx` in the middle of a call ends
    // that very call.
    return json::parse(server->Answer(ctx, *m, sink));
  }

  // The "result" of tools/call `name` with `arguments` (a JSON text).
  json CallTool(const std::string& name, const std::string& arguments,
                mcp::ProgressSink* sink = nullptr) {
    // A progress token is sent only when there is a sink to receive the messages. The leading
    // comma lets the text follow the arguments directly.
    std::string meta = sink != nullptr ? R"(,"_meta":{"progressToken":"tok"})" : "";
    // Both strings are spliced in as raw text: `arguments` must be valid JSON, and `name` must
    // need no escaping.
    json a = Answer(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" +
                        name + R"(","arguments":)" + arguments + meta + "}}",
                    sink);
    // A tool's own failure, a schema violation included, arrives inside "result" with isError set.
    // A top-level "error" means that the request itself was refused, which no test here expects.
    EXPECT_FALSE(a.contains("error")) << a.dump();
    return a["result"];
  }

  // The structured output of a call that must succeed; its one text item holds the same.
  json Ok(const std::string& name, const std::string& arguments,
          mcp::ProgressSink* sink = nullptr) {
    json r = CallTool(name, arguments, sink);
    EXPECT_FALSE(r.value("isError", false)) << name << " " << arguments << ": " << r.dump();
    EXPECT_EQ(r["content"].size(), 1u);
    // The expectation above does not stop the function, so the size is tested again before the
    // first item is read.
    if (r["content"].size() == 1) {
      EXPECT_EQ(json::parse(r["content"][0]["text"].get<std::string>()), r["structuredContent"]);
    }
    return r["structuredContent"];
  }

  // The error text of a call that must fail as a tool result.
  std::string Refused(const std::string& name, const std::string& arguments,
                      mcp::ProgressSink* sink = nullptr) {
    json r = CallTool(name, arguments, sink);
    EXPECT_EQ(r.value("isError", false), true) << name << " " << arguments << ": " << r.dump();
    // A failed call carries its reason as text only, with no output record beside it.
    EXPECT_FALSE(r.contains("structuredContent"));
    // Any other shape gives "", which then fails the caller's comparison with the expected text.
    if (!r.contains("content") || r["content"].size() != 1) return "";
    return r["content"][0]["text"];
  }

  // Held by their concrete types so that tests can reach what Api, Executor and Delegator do not
  // offer, such as planted failures and recorded calls.
  std::shared_ptr<testutil::FakeApi> api = std::make_shared<testutil::FakeApi>();
  std::shared_ptr<testutil::FakeExecutor> guest = std::make_shared<testutil::FakeExecutor>();
  std::shared_ptr<testutil::FakeDelegator> delegator =
      std::make_shared<testutil::FakeDelegator>();
  // Empty means no jump gate: vm_info then answers "ssh ubuntu@web", without a -J part.
  std::string gate;
  // Once cancelled it stays cancelled, so a test that goes on after a cancellation must assign a
  // new context first.
  base::Context ctx = base::Context::Background().WithCancel();
  // Keeps waits short. Zero would not do, since PollEvery turns it into 2 s.
  base::Duration poll = milliseconds(1);
  // Far above what a successful wait takes here, so such a wait ends by its own result; tests of
  // the deadline set 20 ms.
  base::Duration wait_timeout = seconds(60);
};

// ---- The tool table ----

// The golden answer is reviewed by eye against the tool table; after a deliberate change,
// TARNO_WRITE_TOOLS_LIST_GOLDEN=1 rewrites it.
TEST_F(ToolsTest, ToolsListMatchesTheGolden) {
  auto server = NewToolServer();
  auto m = mcp::ParseMessage(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_TRUE(m.has_value());
  // ordered_json keeps members in the order the server wrote them, where plain json would sort
  // them and hide a change of order. The answer is compared as indented text so that a difference
  // is easy to read.
  const std::string got =
      nlohmann::ordered_json::parse(server->Answer(base::Context::Background(), *m, nullptr))
          .dump(2) +
      "\n";
  if (const char* w = std::getenv("TARNO_WRITE_TOOLS_LIST_GOLDEN"); w != nullptr && *w == '1') {
    // The temporary stream closes at the end of this statement, so the read below finds the
    // complete text. A rewriting run therefore compares the answer with itself.
    std::ofstream(TARNO_TOOLS_LIST_GOLDEN) << got;
  }
  std::ifstream in(TARNO_TOOLS_LIST_GOLDEN);
  ASSERT_TRUE(in.good()) << TARNO_TOOLS_LIST_GOLDEN;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());

  // These checks do not use the golden file, so they still catch a lost or moved tool right after
  // the golden has been rewritten.
  json list = json::parse(got)["result"]["tools"];
  const std::vector<std::string> names = {
      "vm_create",   "vm_list",      "vm_info",     "vm_exec",    "vm_write_file",
      "vm_read_file", "vm_expose",   "vm_exposures", "vm_unexpose", "vm_destroy",
      "ca_upload",   "tenant_info",  "delegate_begin", "delegate_complete"};
  // Must stop the test on a mismatch, because the loop and the checks after it index into the
  // list.
  ASSERT_EQ(list.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(list[i]["name"], names[i]);
    // This setting makes an unknown argument, such as {"x":1} for tenant_info, fail before the
    // handler runs.
    EXPECT_EQ(list[i]["inputSchema"]["additionalProperties"], false) << names[i];
    EXPECT_EQ(list[i]["outputSchema"]["additionalProperties"], false) << names[i];
  }
  // The nested VM: every key required, the two nullable ones admit null.
  json vm = list[1]["outputSchema"]["properties"]["vms"]["items"];
  // Equal counts show that no property is optional: a nullable field is sent as null and not left
  // out.
  EXPECT_EQ(vm["required"].size(), vm["properties"].size());
  EXPECT_EQ(vm["properties"]["injected_key"]["type"], json::parse(R"(["null","object"])"));
  EXPECT_EQ(vm["properties"]["trusted_cas"]["type"], json::parse(R"(["null","array"])"));
  // `wait` may be true, false, null or absent; the last two mean true, as
  // CreateWaitsForReadyAndCloudInit shows.
  EXPECT_EQ(list[0]["inputSchema"]["properties"]["wait"]["type"],
            json::parse(R"(["null","boolean"])"));
  // With nothing required, {} is a complete vm_create request: the name and the host are then
  // chosen for the caller.
  EXPECT_FALSE(list[0]["inputSchema"].contains("required"));
}

TEST_F(ToolsTest, ArgumentsOutsideTheSchemaNeverReachTheHandler) {
  struct Case {
    std::string tool, arguments, want_prefix;
  };
  // One case for each kind of violation: an unknown member, a missing required one, a string in
  // place of a number, and a fraction in place of an integer.
  const Case cases[] = {
      {"tenant_info", R"({"x":1})", "validating \"arguments\": "},
      {"vm_exec", R"({"vm":"web"})", "validating \"arguments\": "},
      {"vm_create", R"({"vcpus":"two"})", "validating \"arguments\": "},
      {"vm_expose", R"({"vm":"web","guest_port":80.5})", "validating \"arguments\": "},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Refused(c.tool, c.arguments).starts_with(c.want_prefix)) << c.arguments;
  }
  // Must come before the call below, which passes validation and does reach the API.
  EXPECT_TRUE(api->Calls().empty());
  EXPECT_EQ(guest->Calls(), 0);
  // Absent and null arguments are {}.
  EXPECT_EQ(Ok("tenant_info", "null"), json::parse(R"({"registered_cas":[],"delegated":false})"));
}

// ---- VM and host resolution ----

TEST_F(ToolsTest, VMResolutionMatchesExactIdOrNameOnly) {
  // Covers a ready VM, one still being created, and two that share the name "twin", where the one
  // being deleted is listed first.
  api->vms = {MakeVM("vm-1", "web", "ready", "10.0.0.5"), MakeVM("vm-2", "db", "creating"),
              MakeVM("vm-3", "twin", "deleting"), MakeVM("vm-4", "twin", "ready", "10.0.0.7")};
  struct Case {
    std::string tool, arguments, want;
  };
  // Refusals come in two stages. The VM must first match by exact id or name, so the prefix "we"
  // and the upper-case "WEB" find nothing. Running commands and moving files then also need it to
  // be "ready". The second message uses the VM's name even when the id was given: "vm-2" reads as
  // db.
  const Case refusals[] = {
      {"vm_info", R"({"vm":""})", "vm is required (id or exact name)"},
      {"vm_info", R"({"vm":"vm-"})", R"(no VM with id or name "vm-")"},
      {"vm_info", R"({"vm":"WEB"})", R"(no VM with id or name "WEB")"},
      {"vm_destroy", R"({"vm":"we"})", R"(no VM with id or name "we")"},
      {"vm_expose", R"({"vm":"x\"y","guest_port":80})", R"(no VM with id or name "x\"y")"},
      {"vm_exec", R"({"vm":"db","command":"true"})", R"(vm db is not ready (lifecycle "creating"))"},
      {"vm_write_file", R"({"vm":"vm-2","path":"/a","content":"x"})",
       R"(vm db is not ready (lifecycle "creating"))"},
      {"vm_read_file", R"({"vm":"db","path":"/a"})", R"(vm db is not ready (lifecycle "creating"))"},
      {"vm_exec", R"({"vm":"vm-3","command":"true"})",
       R"(vm twin is not ready (lifecycle "deleting"))"},
  };
  for (const auto& c : refusals) EXPECT_EQ(Refused(c.tool, c.arguments), c.want) << c.arguments;
  // The lifecycle check comes before any contact with the guest, so none of these refusals dialled
  // it.
  EXPECT_EQ(guest->Calls(), 0);

  // The first listed of two VMs sharing a name is the one taken.
  EXPECT_EQ(Ok("vm_destroy", R"({"vm":"twin"})"), json::parse(R"({"id":"vm-3","name":"twin"})"));
  // vm-3 is in state "deleting" and was still taken, because vm_destroy asks for no particular
  // lifecycle. The other twin can be reached only by its id, vm-4.
  EXPECT_EQ(api->deleted_id, "vm-3");

  json info = Ok("vm_info", R"({"vm":"vm-1"})");
  EXPECT_EQ(info["vm"]["name"], "web");
  EXPECT_EQ(info["vm"]["injected_key"], nullptr);
  EXPECT_EQ(info["ssh_command"], "ssh ubuntu@web");
  // db has no address and is not ready, so the member is left out and not sent as an empty string.
  EXPECT_FALSE(Ok("vm_info", R"({"vm":"db"})").contains("ssh_command"));

  gate = "gate.example";
  // With a gate the command jumps through it and the target gains the tenant as a prefix: tenant
  // t1 and VM web give t1.web.
  EXPECT_EQ(Ok("vm_info", R"({"vm":"web"})")["ssh_command"], "ssh -J gate.example ubuntu@t1.web");
  guest->tenant = "";  // the connect name cannot be made: no command rather than a wrong one
  EXPECT_FALSE(Ok("vm_info", R"({"vm":"web"})").contains("ssh_command"));

  // From here on listing fails. Resolving a VM starts with the same listing, so vm_info returns
  // the same text as vm_list, with nothing put in front.
  api->fail.emplace("ListVMs", base::Error("client: GET /api/v1/vms: 401: sign in required"));
  EXPECT_EQ(Refused("vm_list", "{}"), "client: GET /api/v1/vms: 401: sign in required");
  EXPECT_EQ(Refused("vm_info", R"({"vm":"web"})"), "client: GET /api/v1/vms: 401: sign in required");
}

TEST_F(ToolsTest, NamedHostMustExistAndBeOnline) {
  // beta has the newest agent but is offline; gamma is online with an agent too old for automatic
  // placement. Each check can thus be told apart from the others.
  api->hosts = {MakeHost("h-1", "alpha", true, "v0.0.4"), MakeHost("h-2", "beta", false, "v0.0.9"),
                MakeHost("h-3", "gamma", true, "v0.0.1")};
  const std::string fleet = "alpha (online), beta (offline), gamma (online)";
  EXPECT_EQ(Refused("vm_create", R"({"host":"beta","wait":false})"),
            R"(host "beta" is offline (fleet: )" + fleet + ")");
  // The message repeats what the caller typed, here the id "h-2", and not the host's name.
  EXPECT_EQ(Refused("vm_create", R"({"host":"h-2","wait":false})"),
            R"(host "h-2" is offline (fleet: )" + fleet + ")");
  EXPECT_EQ(Refused("vm_create", R"({"host":"Alpha","wait":false})"),
            R"(no host with id or name "Alpha" (fleet: )" + fleet + ")");
  // The host is resolved before the create request is sent, so a wrong name leaves nothing behind.
  EXPECT_EQ(api->CallCount("CreateVM"), 0);
  api->hosts.clear();
  EXPECT_EQ(Refused("vm_create", R"({"host":"alpha","wait":false})"),
            R"(no host with id or name "alpha" (fleet: none))");

  // A named host is not checked for its agent version: the API's admission decides.
  api->hosts = {MakeHost("h-3", "gamma", true, "v0.0.1")};
  EXPECT_EQ(Ok("vm_create", R"({"host":"gamma","name":"n1","wait":false})"),
            json::parse(R"({"id":"vm-new","name":"n1"})"));
  // The request carries the id that the name "gamma" was resolved to.
  EXPECT_EQ(api->last_create->host_id, "h-3");
}

TEST(EligibleHostTest, ChoosesTheFirstPlaceableHostServingTheNetwork) {
  // The two hosts here are too old in different ways: one reports a version below v0.0.4, the
  // other reports none.
  const auto old1 = MakeHost("o1", "old1", true, "v0.0.3", {"lan"});
  const auto unversioned = MakeHost("o2", "old2", true, "", {"lan"});
  const auto off = MakeHost("f1", "off", false, "v0.0.9", {"lan"});
  const auto a = MakeHost("a1", "a", true, "v0.0.4");
  const auto b = MakeHost("b1", "b", true, "v0.1.0", {"wan", "dmz"});
  const auto c = MakeHost("c1", "c", true, "v0.1.0", {"lan"});
  struct Case {
    std::vector<types::Host> hosts;
    std::string network, want_id, want_error;
  };
  // A host must be online, run a recent enough agent and serve the network, and each message tells
  // which demand left nobody. For {off, b, c} and "lan", off is offline and b serves other
  // networks, so c1 is chosen. In the last case old1 does advertise "lan" but is missing from the
  // list in the message, because its agent had already ruled it out.
  const Case cases[] = {
      {{}, "", "", "no online hosts"},
      {{off}, "", "", "no online hosts"},
      {{old1, a}, "", "a1", ""},
      {{off, b, c}, "lan", "c1", ""},
      {{old1, unversioned, off}, "",
       "",
       "no eligible hosts: 2 online host(s) run agents that predate certified host keys "
       "(v0.0.4), so a VM created on them could not be verified; upgrade an agent (the "
       "console's upgrade button, or POST /api/v1/hosts/{id}/upgrade-agent) and try again"},
      {{old1, a, off, b}, "lan", "",
       R"(no eligible host advertises network "lan" (online hosts advertise: a: none; b: wan, dmz); )"
       "name a host that does, restart an agent with --host-network lan=<bridge>, or omit "
       "network for the NAT underlay"},
  };
  for (const auto& c : cases) {
    auto got = EligibleHost(c.hosts, c.network);
    if (c.want_error.empty()) {
      // Stops the test where an EXPECT would go on, since reading got->id needs a value to be
      // there.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->id, c.want_id);
    } else {
      ASSERT_FALSE(got.has_value()) << got->id;
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
  }
}

// ---- vm_create ----

TEST_F(ToolsTest, CreateWithoutWaitingReturnsAtOnce) {
  api->hosts = {MakeHost("h-1", "alpha", true, "v0.0.4", {"lan"})};
  // The answer holds only what is known at creation: no ip and no ssh_command, because the VM was
  // not looked up again.
  EXPECT_EQ(Ok("vm_create", R"({"network":"lan","vcpus":4,"cloud_init":"#cloud-config\n","wait":false})"),
            json::parse(R"({"id":"vm-new","name":"claude-abcdef","network":"lan"})"));
  ASSERT_TRUE(api->last_create.has_value());
  // Starts from the defaults and sets only what the call should have filled in, so comparing whole
  // records also reveals a field set by mistake.
  types::CreateVMRequest want;
  want.host_id = "h-1";
  want.name = "claude-abcdef";
  want.cloud_init = "#cloud-config\n";
  want.vcpus = 4;
  want.network = "lan";
  EXPECT_EQ(*api->last_create, want);
  // No listing and no guest command: both phases of the wait were skipped.
  EXPECT_EQ(api->CallCount("ListVMs"), 0);
  EXPECT_EQ(guest->Calls(), 0);

  // The API's own text is kept whole, with "create vm: " in front to say which step failed.
  api->fail.emplace("CreateVM", base::Error("client: POST /api/v1/vms: 409: name in use"));
  EXPECT_EQ(Refused("vm_create", R"({"name":"x","wait":false})"),
            "create vm: client: POST /api/v1/vms: 409: name in use");
}

TEST_F(ToolsTest, CreateWaitsForReadyAndCloudInit) {
  api->hosts = {MakeHost("h-1", "alpha", true, "v0.0.4")};
  types::VM creating = MakeVM("vm-new", "claude-abcdef", "creating");
  // The detail follows the lifecycle in the progress message: "creating, downloading image".
  creating.status_detail = "downloading image";
  // Ready but without an address: the wait has to go on, since there is nothing to dial yet.
  types::VM no_ip = MakeVM("vm-new", "claude-abcdef", "ready");
  types::VM ready = MakeVM("vm-new", "claude-abcdef", "ready", "10.0.0.5");
  ready.network = "lan";
  // n counts the listings from 1: VM absent, being created, ready without an address, ready with
  // one. The fourth puts another ready VM first, so a wait that took the first entry and did not
  // look for its own id would report 10.0.0.9.
  const auto steps = [=](int n) -> base::Result<std::vector<types::VM>> {
    if (n == 1) return std::vector<types::VM>{};
    if (n == 2) return std::vector<types::VM>{creating};
    if (n == 3) return std::vector<types::VM>{no_ip};
    return std::vector<types::VM>{MakeVM("vm-0", "other", "ready", "10.0.0.9"), ready};
  };
  // Three messages for four listings: the listing that ends the wait adds none.
  const std::vector<std::string> listing = {"creating vm claude-abcdef: not listed yet",
                                            "creating vm claude-abcdef: creating, downloading image",
                                            "creating vm claude-abcdef: ready"};
  // Expected only where the first SSH attempt fails. When cloud-init answers at the first try,
  // this message is not sent.
  const std::string waiting = "vm claude-abcdef is up at 10.0.0.5; waiting for cloud-init to finish";
  // The members are stdout, stderr, exit code and the truncation flag. Exit 0 is plain success, 2
  // is success with a "degraded" note, and 1 fails the tool with stderr in the text.
  const ExecResult exit0{}, exit2{"", "", 2, false}, exit1{"", "bad module\n", 1, false};
  // Not reaching the guest differs from a bad exit code: sshd may come up later than the "ready"
  // state, so this error is retried while exit 1 is final.
  const base::Error refused("dial: connection refused");
  // Left without its closing brace so that a case can append the cloud_init member before closing
  // it.
  const std::string base_out =
      R"({"id":"vm-new","name":"claude-abcdef","ip":"10.0.0.5","network":"lan","ssh_command":"ssh ubuntu@claude-abcdef")";

  struct Case {
    std::string name;
    std::function<base::Result<ExecResult>(int)> exec;
    base::Duration timeout;
    std::string want_out, want_error;
    std::vector<std::string> want_progress;
  };
  const Case cases[] = {
      {"cloud-init done", [&](int) { return base::Result<ExecResult>(exit0); }, seconds(60),
       base_out + "}", "", listing},
      {"cloud-init degraded", [&](int) { return base::Result<ExecResult>(exit2); }, seconds(60),
       base_out + R"(,"cloud_init":"degraded — cloud-init reported recoverable errors"})", "",
       listing},
      {"cloud-init failed", [&](int) { return base::Result<ExecResult>(exit1); }, seconds(60), "",
       "vm vm-new (claude-abcdef) ready at 10.0.0.5 but cloud-init exited 1: bad module\n",
       listing},
      {"ssh late",
       [&](int n) { return n == 1 ? base::Result<ExecResult>(base::Fail(refused)) : exit0; },
       seconds(60), base_out + "}", "",
       {listing[0], listing[1], listing[2], waiting}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each case, so the call numbers passed to `steps` and `exec` start again at 1
    // and the counts below belong to one case.
    api = std::make_shared<testutil::FakeApi>();
    api->hosts = {MakeHost("h-1", "alpha", true, "v0.0.4")};
    api->list_vms = steps;
    guest = std::make_shared<testutil::FakeExecutor>();
    guest->exec = [&](std::string_view cmd, int n) {
      // With --wait the command itself blocks until cloud-init is done, so one run that gets
      // through is enough and the status needs no polling.
      EXPECT_EQ(cmd, "cloud-init status --wait");
      return c.exec(n);
    };
    wait_timeout = c.timeout;
    RecordingSink sink;
    if (c.want_error.empty()) {
      // A null `wait` here and a missing one in the failing case must both wait; the listing count
      // below would otherwise be 0.
      EXPECT_EQ(Ok("vm_create", R"({"wait":null})", &sink), json::parse(c.want_out));
    } else {
      EXPECT_EQ(Refused("vm_create", "{}", &sink), c.want_error);
    }
    EXPECT_EQ(sink.Messages(), c.want_progress);
    // Stays at four in the "ssh late" case too: trying SSH again does not list the VMs again.
    EXPECT_EQ(api->CallCount("ListVMs"), 4);
    for (const auto& run : guest->Runs()) {
      EXPECT_EQ(run.vm, "claude-abcdef");
      EXPECT_GT(run.timeout, seconds(50));  // the time left until the deadline
    }
  }
}

TEST_F(ToolsTest, CreateGivesUpAtTheDeadlineLeavingTheVM) {
  api->hosts = {MakeHost("h-1", "alpha", true, "v0.0.4")};
  const types::VM creating = MakeVM("vm-new", "n1", "creating");
  const types::VM ready = MakeVM("vm-new", "n1", "ready", "10.0.0.5");
  const base::Error down("client: GET /api/v1/vms: 502: bad gateway");
  struct Case {
    std::string name;
    std::function<base::Result<std::vector<types::VM>>(int)> list;
    std::string want;
  };
  // The text reports the last thing known: the last lifecycle seen, an empty one if the VM was in
  // no listing, or the last error if no listing worked. Once an address is known, the complaint is
  // about SSH instead. The first three also tell the reader not to take the create for failed.
  const Case cases[] = {
      {"never ready", [&](int) { return std::vector<types::VM>{creating}; },
       R"(vm vm-new (n1) not ready after 20ms (last lifecycle "creating"); it may still come up — check vm_info, do not assume failure)"},
      {"never listed", [&](int) { return std::vector<types::VM>{}; },
       R"(vm vm-new (n1) not ready after 20ms (last lifecycle ""); it may still come up — check vm_info, do not assume failure)"},
      {"listing fails",
       [&](int) { return base::Result<std::vector<types::VM>>(base::Fail(down)); },
       "vm vm-new (n1) not ready after 20ms (control-plane never listed successfully; last "
       "error: client: GET /api/v1/vms: 502: bad gateway); it may still come up — check "
       "vm_info, do not assume failure"},
      {"never reachable", [&](int) { return std::vector<types::VM>{ready}; },
       "vm vm-new (n1) ready at 10.0.0.5 but never became SSH-reachable within 20ms: dial: no "
       "route"},
  };
  // At 2 ms per poll this leaves room for several tries, and the expected texts quote the 20ms.
  wait_timeout = milliseconds(20);
  poll = milliseconds(2);
  // Only the last case gets this far, since the first three have no address to dial.
  guest->exec = [](std::string_view, int) -> base::Result<ExecResult> {
    return base::Fail("dial: no route");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api->list_vms = c.list;
    EXPECT_EQ(Refused("vm_create", R"({"name":"n1"})"), c.want);
  }
  // Covers all four cases, because the fakes are not replaced between them: giving up leaves the
  // VM in place.
  EXPECT_EQ(api->CallCount("DeleteVM"), 0);
  // The cloud-init wait is never shorter than 30 s, even with the deadline this near.
  ASSERT_FALSE(guest->Runs().empty());
  EXPECT_EQ(guest->Runs().front().timeout, seconds(30));
}

TEST_F(ToolsTest, ClientLeavingEndsTheWait) {
  api->hosts = {MakeHost("h-1", "alpha", true, "v0.0.4")};
  // The client goes away during the first listing; the 30 s wait after it ends at once.
  api->list_vms = [this](int) -> base::Result<std::vector<types::VM>> {
    ctx.Cancel();
    return std::vector<types::VM>{MakeVM("vm-new", "n1", "creating")};
  };
  // Shorter than the 60 s of wait_timeout, so the deadline cannot be what ends the call. If
  // cancelling did not wake the wait, a second listing would follow and the count below would be
  // 2.
  poll = seconds(30);
  EXPECT_EQ(Refused("vm_create", R"({"name":"n1"})"), "context canceled");
  EXPECT_EQ(api->CallCount("ListVMs"), 1);

  // Likewise while cloud-init is awaited.
  ctx = base::Context::Background().WithCancel();
  // Lists a ready VM with an address at once, so the call goes straight on to cloud-init without a
  // poll interval in between.
  api->list_vms = [](int) -> base::Result<std::vector<types::VM>> {
    return std::vector<types::VM>{MakeVM("vm-new", "n1", "ready", "10.0.0.5")};
  };
  guest->exec = [this](std::string_view, int) -> base::Result<ExecResult> {
    ctx.Cancel();
    return base::Fail("dial: context canceled");
  };
  // The guest reported "dial: context canceled", but the tool answers with the context's own text:
  // a cancelled call is not treated as a guest that is slow to come up.
  EXPECT_EQ(Refused("vm_create", R"({"name":"n1"})"), "context canceled");
  // One attempt and no retry, although a failed dial is otherwise tried again.
  EXPECT_EQ(guest->Runs().size(), 1u);
}

// ---- Guest tools ----

TEST_F(ToolsTest, ExecPassesExitCodeOutputsAndTimeOut) {
  api->vms = {MakeVM("vm-1", "web", "ready", "10.0.0.5")};
  // Three outcomes told apart by the command: output that was cut, an error of the executor, and a
  // command that ran and exited with 3.
  guest->exec = [](std::string_view cmd, int) -> base::Result<ExecResult> {
    if (cmd == "big") return ExecResult{std::string(16, 'x'), "", 0, true};
    if (cmd == "slow") return base::Fail("exec timed out after 5s");
    return ExecResult{"out\n", "err\n", 3, false};
  };
  // A non-zero exit is a result and not a tool failure, so exit code 3 comes back through Ok. The
  // truncated member is left out when false.
  EXPECT_EQ(Ok("vm_exec", R"({"vm":"web","command":"exit 3"})"),
            json::parse(R"({"stdout":"out\n","stderr":"err\n","exit_code":3})"));
  EXPECT_EQ(Ok("vm_exec", R"({"vm":"web","command":"big"})"),
            json::parse(R"({"stdout":"xxxxxxxxxxxxxxxx","stderr":"","exit_code":0,"truncated":true})"));
  EXPECT_EQ(Refused("vm_exec", R"({"vm":"web","command":"slow","timeout_s":5})"),
            "exec timed out after 5s");

  struct Case {
    std::string timeout_member;
    base::Duration want;
  };
  // Absent, zero and negative all give the default of 120 s, and 5 is used as it stands. The last
  // case, the largest int64 in seconds, ends at 365 * 24 = 8760 hours.
  const Case cases[] = {{"", seconds(120)}, {R"(,"timeout_s":0)", seconds(120)},
                        {R"(,"timeout_s":-4)", seconds(120)}, {R"(,"timeout_s":5)", seconds(5)},
                        // Beyond what a nanosecond clock holds: capped, not wrapped around.
                        {R"(,"timeout_s":9223372036854775807)", std::chrono::hours(365 * 24)}};
  for (const auto& c : cases) {
    // The fake still holds the runs made above, so the check is on growth by one and not on a
    // total.
    const size_t before = guest->Runs().size();
    (void)Ok("vm_exec", R"({"vm":"web","command":"exit 3")" + c.timeout_member + "}");
    ASSERT_EQ(guest->Runs().size(), before + 1);
    EXPECT_EQ(guest->Runs().back().timeout, c.want) << c.timeout_member;
    EXPECT_EQ(guest->Runs().back().vm, "web");
  }
}

TEST(ParseModeTest, OctalFromTheStart) {
  struct Case {
    std::string text;
    uint32_t want;
    std::string want_error;
  };
  // Leading blanks are skipped and reading stops at the first character that is not an octal
  // digit, so " 600x" gives 0600. No digit at all is an error, as with "8", but an empty text
  // means the default 0644. The limit is 32 bits: 37777777777 is 2^32 - 1 and passes, 40000000000
  // is 2^32 and is refused.
  const Case cases[] = {
      {"", 0644, ""},
      {"755", 0755, ""},
      {"0755", 0755, ""},
      {" 600x", 0600, ""},
      {"37777777777", 0xFFFFFFFFu, ""},
      {"rw-r--r--", 0, R"(bad mode "rw-r--r--": expected an octal number)"},
      {"0o755", 0, ""},  // "0" then ignored text
      {"8", 0, R"(bad mode "8": expected an octal number)"},
      {"40000000000", 0, R"(bad mode "40000000000": octal number out of range for 32 bits)"},
  };
  for (const auto& c : cases) {
    auto got = ParseMode(c.text);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
  }
}

TEST_F(ToolsTest, WriteFileSetsTheModeAndCountsBytes) {
  api->vms = {MakeVM("vm-1", "web", "ready", "10.0.0.5")};
  // Counts bytes and not characters: "héllo" has five letters, but é takes two bytes in UTF-8,
  // which makes 6.
  EXPECT_EQ(Ok("vm_write_file", R"({"vm":"vm-1","path":"/etc/motd","content":"héllo"})"),
            json::parse(R"({"path":"/etc/motd","bytes":6})"));
  (void)Ok("vm_write_file", R"({"vm":"web","path":"rel/x","content":"","mode":"755"})");
  EXPECT_EQ(Refused("vm_write_file", R"({"vm":"web","path":"/x","content":"","mode":"rw-r--r--"})"),
            R"(bad mode "rw-r--r--": expected an octal number)");
  auto writes = guest->Writes();
  // Two writes for three calls: the bad mode was refused before anything went to the guest.
  ASSERT_EQ(writes.size(), 2u);
  // The call named "vm-1", but the guest is addressed by the VM's name.
  EXPECT_EQ(writes[0].vm, "web");
  EXPECT_EQ(writes[0].data, "héllo");
  EXPECT_EQ(writes[0].mode, 0644u);
  // A relative path is passed on unchanged; the tool does not make it absolute.
  EXPECT_EQ(writes[1].path, "rel/x");
  EXPECT_EQ(writes[1].mode, 0755u);
}

TEST_F(ToolsTest, ReadFilePassesTheCapAndReplacesInvalidUTF8) {
  api->vms = {MakeVM("vm-1", "web", "ready", "10.0.0.5")};
  guest->read = [](std::string_view path) -> base::Result<FileData> {
    // Exactly at the cap and marked as cut, which is what Runner::ReadFile returns for a longer
    // file.
    if (path == "/big") return FileData{std::string(kOutputCap, 'a'), true};
    if (path == "/bin") return FileData{"ok\xff", false};
    return base::Fail("open /none: no such file (SSH_FX_NO_SUCH_FILE)");
  };
  json big = Ok("vm_read_file", R"({"vm":"web","path":"/big"})");
  EXPECT_EQ(big["content"].get<std::string>().size(), kOutputCap);
  EXPECT_EQ(big["truncated"], true);
  // JSON text must be valid UTF-8, and a lone 0xFF byte is not. It comes back as U+FFFD, and the
  // rest of the file is kept.
  EXPECT_EQ(Ok("vm_read_file", R"({"vm":"web","path":"/bin"})"),
            json::parse(R"({"content":"ok\ufffd"})"));
  EXPECT_EQ(Refused("vm_read_file", R"({"vm":"web","path":"/none"})"),
            "open /none: no such file (SSH_FX_NO_SUCH_FILE)");
}

// ---- Exposures ----

TEST(MatchExposureTest, PicksOneOrListsTheChoices) {
  // Port 80 is published twice, with different host ports and protocols, so either of them can
  // settle the choice. Port 443 needs neither.
  const std::vector<types::Exposure> all = {MakeExposure("e1", "vm-1", 80, 30080, "tcp"),
                                            MakeExposure("e2", "vm-1", 80, 30081, "udp"),
                                            MakeExposure("e3", "vm-1", 443, 30443, "tcp")};
  struct Case {
    std::vector<types::Exposure> exposures;
    int64_t guest, host;
    std::string protocol, want_id, want_error;
  };
  // Host port 0 and protocol "" mean "not given". "UDP" finds nothing because case counts, and 80
  // with 30443 finds nothing because no single exposure has both. An ambiguous request lists only
  // the candidates, while a failed match lists all that is published.
  const Case cases[] = {
      {all, 80, 0, "", "",
       "vm web publishes guest port 80 more than once (80:30080/tcp, 80:30081/udp); name "
       "host_port or protocol to pick one"},
      {all, 80, 0, "udp", "e2", ""},
      {all, 80, 30080, "", "e1", ""},
      {all, 443, 0, "", "e3", ""},
      {all, 80, 0, "UDP", "",
       "vm web publishes no guest port 80 (published: 80:30080/tcp, 80:30081/udp, 443:30443/tcp)"},
      {all, 80, 30443, "", "",
       "vm web publishes no guest port 80 (published: 80:30080/tcp, 80:30081/udp, 443:30443/tcp)"},
      {{}, 22, 0, "", "", "vm web publishes no guest port 22 (published: none)"},
  };
  for (const auto& c : cases) {
    auto got = MatchExposure(c.exposures, "web", c.guest, c.host, c.protocol);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->id, c.want_id);
    } else {
      ASSERT_FALSE(got.has_value()) << got->id;
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
  }
}

TEST_F(ToolsTest, ExposureToolsShapeAddressesAndWithdrawOne) {
  // web is still being created, which shows that listing, withdrawing and publishing ports do not
  // need a ready VM.
  api->vms = {MakeVM("vm-1", "web", "creating"), MakeVM("vm-2", "bare", "ready", "10.0.0.6")};
  api->exposures = {MakeExposure("e1", "vm-1", 80, 30080, "tcp", "192.0.2.7"),
                    MakeExposure("e2", "vm-1", 80, 30081, "udp", "2001:db8::7"),
                    MakeExposure("e3", "vm-1", 443, 30443, "tcp")};
  api->exposures[2].state = "failed";
  api->exposures[2].reason = "address in use";
  // The IPv6 address is put in brackets so that its colons cannot be confused with the one before
  // the port. e3 has no host address, so its address member is absent; only e3 has a reason to
  // show.
  EXPECT_EQ(Ok("vm_exposures", R"({"vm":"web"})"), json::parse(R"({"exposures":[
      {"id":"e1","guest_port":80,"host_port":30080,"protocol":"tcp","address":"192.0.2.7:30080","state":"active"},
      {"id":"e2","guest_port":80,"host_port":30081,"protocol":"udp","address":"[2001:db8::7]:30081","state":"active"},
      {"id":"e3","guest_port":443,"host_port":30443,"protocol":"tcp","state":"failed","reason":"address in use"}]})"));
  EXPECT_EQ(Ok("vm_exposures", R"({"vm":"bare"})"), json::parse(R"({"exposures":[]})"));

  EXPECT_EQ(Refused("vm_unexpose", R"({"vm":"web","guest_port":80})"),
            "vm web publishes guest port 80 more than once (80:30080/tcp, 80:30081/udp); name "
            "host_port or protocol to pick one");
  EXPECT_EQ(Refused("vm_unexpose", R"({"vm":"bare","guest_port":80})"),
            "vm bare publishes no guest port 80 (published: none)");
  // Both refusals above were decided from the listing, before any delete was sent.
  EXPECT_EQ(api->CallCount("DeleteExposure"), 0);
  // The caller names a VM, a port and a protocol, and the tool finds the id e2 from these, since
  // the API deletes by id.
  EXPECT_EQ(Ok("vm_unexpose", R"({"vm":"web","guest_port":80,"protocol":"udp"})"),
            json::parse(R"({"id":"e2","guest_port":80,"host_port":30081,"protocol":"udp"})"));
  EXPECT_EQ(api->deleted_id, "e2");

  // A VM still being created can publish a port; the API fills the defaults.
  EXPECT_EQ(Ok("vm_expose", R"({"vm":"web","guest_port":8080})"),
            json::parse(R"({"exposure":{"id":"exp-new","guest_port":8080,"host_port":30000,"protocol":"tcp","state":"pending"}})"));
  EXPECT_EQ(api->last_exposure_vm, "vm-1");
  // The omitted port and protocol are passed on as 0 and "". The 30000 and "tcp" in the answer
  // were filled in by the fake API and not by the tool.
  EXPECT_EQ(api->last_host_port, 0);
  EXPECT_EQ(api->last_protocol, "");

  api->fail.emplace("CreateExposure",
                    base::Error("client: POST /api/v1/vms/vm-1/exposures: 409: host port in use"));
  api->fail.emplace("DeleteExposure", base::Error("client: DELETE /api/v1/exposures/e3: 500: x"));
  api->fail.emplace("ListExposures", base::Error("client: GET /api/v1/vms/vm-2/exposures: 500: y"));
  EXPECT_EQ(Refused("vm_expose", R"({"vm":"web","guest_port":80,"host_port":2000})"),
            "expose vm web port 80: client: POST /api/v1/vms/vm-1/exposures: 409: host port in use");
  EXPECT_EQ(Refused("vm_exposures", R"({"vm":"bare"})"),
            "list exposures for vm bare: client: GET /api/v1/vms/vm-2/exposures: 500: y");
  // vm_unexpose lists before it deletes, so the listing has to work again for the planted delete
  // failure to be reached.
  api->fail.erase("ListExposures");
  EXPECT_EQ(Refused("vm_unexpose", R"({"vm":"web","guest_port":443})"),
            "unexpose vm web port 443: client: DELETE /api/v1/exposures/e3: 500: x");
}

TEST(ExposureViewTest, AddressFormsByHostAddress) {
  struct Case {
    std::string addr, want;
  };
  // Addresses with colons get brackets, and a zone such as %eth0 stays inside them; IPv4 addresses
  // and host names get none. An empty address stays empty and does not become ":31000".
  const Case cases[] = {{"", ""},
                        {"192.0.2.7", "192.0.2.7:31000"},
                        {"2001:db8::7", "[2001:db8::7]:31000"},
                        {"fe80::1%eth0", "[fe80::1%eth0]:31000"},
                        {"host.example", "host.example:31000"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ExposureViewOf(MakeExposure("e", "v", 1, 31000, "tcp", c.addr)).address, c.want);
  }
}

// ---- SSH trust ----

TEST_F(ToolsTest, CAUploadChecksTheKeyAndFingerprintsItLikeSshKeygen) {
  // The expected fingerprint comes from the real ssh-keygen, so without that program there is
  // nothing to compare with.
  if (!sshkey::testutil::HaveTool("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
  sshkey::testutil::TempDir dir;
  auto run = [](const std::vector<std::string>& argv) {
    auto r = sshkey::testutil::RunTool(argv);
    EXPECT_EQ(r.code, 0) << argv[0] << ": " << r.err;
    return r.out;
  };
  // -N "" makes a key without a passphrase, so the command does not stop to ask for one. Both key
  // pairs must exist before the signing step.
  run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "quill@laptop", "-f", dir.File("ca")});
  run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.File("user")});
  // Signs user.pub with the CA's private key and writes user-cert.pub beside it, the certificate
  // that the upload must refuse.
  run({"ssh-keygen", "-q", "-s", dir.File("ca"), "-I", "id", "-n", "ubuntu", dir.File("user.pub")});
  const std::string listed = run({"ssh-keygen", "-lf", dir.File("ca.pub")});
  // The listing reads like "256 SHA256:... comment (ED25519)", so the fingerprint is the text
  // between the first and the second blank.
  const std::string fingerprint = listed.substr(listed.find(' ') + 1, listed.find(' ', listed.find(' ') + 1) - listed.find(' ') - 1);
  ASSERT_TRUE(fingerprint.starts_with("SHA256:")) << listed;
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const std::string pub = read(dir.File("ca.pub"));
  const std::string cert = read(dir.File("user-cert.pub"));

  const std::string padded = "\n\n# the team CA\n" + pub + "\n\n";
  json got = Ok("ca_upload", json{{"public_key", padded}, {"label", "team"}}.dump());
  EXPECT_EQ(got["fingerprint"], fingerprint);
  EXPECT_EQ(got["label"], "team");
  EXPECT_EQ(got["note"],
            "A guest trusts the CA set it was created with, so VMs created BEFORE this upload "
            "will not accept certificates from this CA — create new ones. VMs created from now "
            "on will.");
  // Only the outer white space is trimmed. The comment line stays with the key, and the newline at
  // the end of the key file is gone, hence size() - 1.
  EXPECT_EQ(api->registered_line, "# the team CA\n" + pub.substr(0, pub.size() - 1));
  EXPECT_EQ(api->registered_label, "team");

  got = Ok("ca_upload", json{{"public_key", pub}}.dump());
  EXPECT_FALSE(got.contains("label"));
  EXPECT_EQ(api->registered_label, "");

  // A certificate is a public line much like a key, so it gets its own refusal, which points to
  // the file that is wanted.
  EXPECT_EQ(Refused("ca_upload", json{{"public_key", cert}}.dump()),
            "that is a certificate, not a CA public key — upload the CA's own public key (the "
            ".pub beside your CA private key)");
  EXPECT_TRUE(Refused("ca_upload", json{{"public_key", "# only a comment\n"}}.dump())
                  .starts_with("that is not an SSH public key line: no SSH key found"));
  // A private key pasted by mistake is refused as well, before anything is sent to the API.
  EXPECT_TRUE(Refused("ca_upload", json{{"public_key", read(dir.File("ca"))}}.dump())
                  .starts_with("that is not an SSH public key line: "));
  // Blanks, tabs and newlines alone count as no key at all.
  EXPECT_EQ(Refused("ca_upload", R"({"public_key":" \n\t "})"),
            "public_key is required: the CA's public key as an authorized_keys line");
  // Two for the two accepted uploads; the four refused ones did not reach the API.
  EXPECT_EQ(api->CallCount("RegisterUserCA"), 2);

  api->fail.emplace("RegisterUserCA", base::Error("client: POST /api/v1/user-cas: 409: already registered"));
  EXPECT_EQ(Refused("ca_upload", json{{"public_key", pub}}.dump()),
            "registering the CA with your tenant: client: POST /api/v1/user-cas: 409: already "
            "registered");
}

TEST_F(ToolsTest, TenantInfoReportsCAsDelegationAndGate) {
  // A tenant with nothing set up is a valid answer: the CA list is an empty array, and the
  // delegation and gate members are absent.
  EXPECT_EQ(Ok("tenant_info", "{}"), json::parse(R"({"registered_cas":[],"delegated":false})"));

  gate = "gate.example";
  // The second CA has no label, so its entry in the answer has only a fingerprint. The key lines
  // themselves do not appear there.
  api->user_cas = {{"SHA256:aaa", "team", "ssh-ed25519 AAAA"}, {"SHA256:bbb", "", "ssh-ed25519 BBBB"}};
  types::Delegation d;
  d.key_id = "tarno-t1";
  d.principals = {"ubuntu"};
  d.expires_at = "2026-12-18T00:00:00Z";
  // Set here but absent from the expected answer, which gives only the key id, the principals and
  // the expiry.
  d.public_key = "ssh-ed25519 CCCC";
  api->delegation = d;
  EXPECT_EQ(Ok("tenant_info", "{}"), json::parse(R"({
      "registered_cas":[{"fingerprint":"SHA256:aaa","label":"team"},{"fingerprint":"SHA256:bbb"}],
      "delegated":true,
      "delegation":{"key_id":"tarno-t1","principals":["ubuntu"],"expires_at":"2026-12-18T00:00:00Z"},
      "gate":"gate.example"})"));
  EXPECT_EQ(api->CallCount("ListUserCAs:other"), 0);  // always the caller's own tenant

  // Any failure to read the delegation reads as none; it never fails the tool.
  api->fail.emplace("Delegation", base::Error("client: GET /api/v1/delegations: 503: no SSH CA"));
  // api->delegation is still set, so it is the failed read alone that turns `delegated` to false.
  json got = Ok("tenant_info", "{}");
  EXPECT_EQ(got["delegated"], false);
  EXPECT_FALSE(got.contains("delegation"));

  // The CA list is the part the tool cannot do without: its failure fails the call, where a failed
  // delegation read does not.
  api->fail.emplace("ListUserCAs", base::Error("client: GET /api/v1/user-cas: 401: sign in required"));
  EXPECT_EQ(Refused("tenant_info", "{}"),
            "reading this tenant's registered CAs: client: GET /api/v1/user-cas: 401: sign in "
            "required");
}

TEST_F(ToolsTest, DelegationToolsPassThroughTheDelegator) {
  delegator->begin = BeginResult{"ssh-ed25519 KEY", "tarno-t1", "ssh-keygen -s ...", "note"};
  EXPECT_EQ(Ok("delegate_begin", "{}"), json::parse(R"({"public_key":"ssh-ed25519 KEY","principal":"tarno-t1","instructions":"ssh-keygen -s ...","note":"note"})"));
  // The empty certificate below satisfies the schema and is turned down by the delegator, whose
  // text comes back with nothing added.
  delegator->complete = base::Fail("completing the delegation: client: PUT /api/v1/delegations: 400: empty certificate");
  EXPECT_EQ(Refused("delegate_complete", R"({"certificate":""})"),
            "completing the delegation: client: PUT /api/v1/delegations: 400: empty certificate");
  delegator->complete = DelegationResult{"2026-12-18T00:00:00Z", "SHA256:ca", {"ubuntu"}, "done"};
  EXPECT_EQ(Ok("delegate_complete", R"({"certificate":"ssh-ed25519-cert-v01@openssh.com AAAA"})"),
            json::parse(R"({"expires_at":"2026-12-18T00:00:00Z","ca_fingerprint":"SHA256:ca","principals":["ubuntu"],"note":"done"})"));
  // Both certificates arrived as given and in order, the empty one included, so the tool makes no
  // check of its own.
  EXPECT_EQ(delegator->certificates,
            (std::vector<std::string>{"", "ssh-ed25519-cert-v01@openssh.com AAAA"}));
}

}  // namespace
}  // namespace tarno::mcpserver

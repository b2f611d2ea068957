// The MCP endpoint end to end: the official MCP TypeScript client (mcpclient/driver.mjs)
// against the real tarno-server with its jump gate, two tenants with personal access tokens,
// stand-in agents whose guests are real sshds, delegations signed by ssh-keygen. One fleet
// serves the whole program; the tests share it and each makes VMs and ports of its own.
//
// Set-up (once): bob registers a CA, makes "b-vm", publishes a port and delegates, all
// through the REST API; alice does the same through the MCP tools (ca_upload,
// delegate_begin/delegate_complete, vm_create of "a-vm"), and the tests check what those
// calls answered.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/sshkey/sshkey_testutil.h"
#include "test/e2e/mcp_testutil.h"

namespace tarno::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using testutil::CallStep;
using testutil::DriverRun;
using testutil::IsToolError;
using testutil::McpFleet;
using testutil::ResultText;
using testutil::RunDriver;

constexpr size_t kCap = 1048576;

// What bob owns, as alice must never see it.
struct BobsThings {
  std::string vm_id, vm_name = "b-vm", host_id, host_name = "b-host";
  std::string ca_line, ca_fingerprint;
  std::string exposure_id;
  int guest_port = 80, host_port = 31080;
  std::string delegation_cert, delegation_key;
};

class McpE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!McpFleet::Unavailable().empty()) return;
    fleet_ = new McpFleet();
    fleet_->Start();
    if (!fleet_->ok()) return;
    SetUpBob();
    if (::testing::Test::HasFailure()) return;
    SetUpAlice();
  }
  static void TearDownTestSuite() {
    if (fleet_) fleet_->Stop();
    delete fleet_;
    fleet_ = nullptr;
  }
  void SetUp() override {
    const std::string why = McpFleet::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(fleet_ && fleet_->ok()) << "the fleet did not start";
  }

  static McpFleet& F() { return *fleet_; }

  static void SetUpBob() {
    McpFleet& f = F();
    auto& b = bob_;
    b.host_id = f.host("b-host").id;
    b.ca_line = f.KeyGen("bob_ca", "bob@desk");
    auto ca = f.Api(f.bob(), "POST", "/api/v1/user-cas",
                    json{{"public_key", b.ca_line}, {"label", "bob's CA"}}.dump());
    ASSERT_TRUE(ca && ca->status == 201) << (ca ? ca->body : "no answer");
    b.ca_fingerprint = json::parse(ca->body).value("fingerprint", "");
    ASSERT_FALSE(b.ca_fingerprint.empty()) << ca->body;
    auto vm = f.Api(f.bob(), "POST", "/api/v1/vms",
                    json{{"host_id", b.host_id}, {"name", b.vm_name}}.dump());
    ASSERT_TRUE(vm && vm->status == 201) << (vm ? vm->body : "no answer");
    b.vm_id = json::parse(vm->body).value("id", "");
    auto ex = f.Api(f.bob(), "POST", "/api/v1/vms/" + b.vm_id + "/exposures",
                    json{{"guest_port", b.guest_port}, {"host_port", b.host_port},
                         {"protocol", "tcp"}}.dump());
    ASSERT_TRUE(ex && ex->status == 201) << (ex ? ex->body : "no answer");
    b.exposure_id = json::parse(ex->body).value("id", "");
    auto begin = f.Api(f.bob(), "POST", "/api/v1/delegations");
    ASSERT_TRUE(begin && begin->status == 200) << (begin ? begin->body : "no answer");
    b.delegation_key = json::parse(begin->body).value("public_key", "");
    b.delegation_cert = f.SignDelegation("bob_ca", b.delegation_key);
    auto done = f.Api(f.bob(), "PUT", "/api/v1/delegations",
                      json{{"certificate", b.delegation_cert}}.dump());
    ASSERT_TRUE(done && done->status == 200) << (done ? done->body : "no answer");
  }

  // alice's CA upload and delegation, and her first VM, through the tools.
  static void SetUpAlice() {
    McpFleet& f = F();
    alice_ca_ = f.KeyGen("alice_ca", "alice@laptop");
    const std::string args_file = f.Path("delegate_complete.json");
    json script = f.Script(f.alice());
    script["steps"] = {
        CallStep("tenant_info before", "tenant_info", json::object()),
        CallStep("ca_upload", "ca_upload",
                 {{"public_key", "\n\n# alice's CA, made on the laptop\n" + alice_ca_ + "\n"},
                  {"label", "alice laptop"}}),
        CallStep("delegate_begin", "delegate_begin", json::object()),
        {{"op", "call"}, {"label", "delegate_complete"}, {"name", "delegate_complete"},
         {"arguments_file", args_file}},
        CallStep("tenant_info after", "tenant_info", nullptr),
        CallStep("vm_create a-vm", "vm_create", {{"name", "a-vm"}, {"host", "a-ok"}}, true),
    };
    setup_ = RunDriver(f.Path("setup.json"), script, [&](const json& line) {
      if (line.value("step", "") != "call" || line.value("label", "") != "delegate_begin") return;
      const std::string key =
          line.value("result", json::object()).value("structuredContent", json::object()).value("public_key", "");
      const std::string cert = f.SignDelegation("alice_ca", key);
      EXPECT_TRUE(base::WriteFileAtomic(args_file, json{{"certificate", cert}}.dump(), 0600));
    });
    // A failure here is reported by the tests that build on it, so the others still run.
    const json vm = setup_.Call("vm_create a-vm");
    if (setup_.status != 0 || !vm.is_object() || !vm.contains("result") || IsToolError(vm)) {
      auto vms = f.Api(f.alice(), "GET", "/api/v1/vms");
      setup_.stderr_text += "\n--- vms\n" + (vms ? vms->body : "") + "\n--- server\n" +
                            f.server().Stderr() + "\n--- agent of a-ok\n" +
                            f.host("a-ok").agent->Stderr();
      return;
    }
    alice_vm_id_ = vm["result"]["structuredContent"].value("id", "");
    setup_ok_ = true;
  }

  // Runs `steps` as alice (or as `tenant`); fails the test when the driver itself failed.
  static DriverRun Run(const std::string& name, json steps, const testutil::Tenant* tenant = nullptr) {
    json script = F().Script(tenant ? *tenant : F().alice());
    script["steps"] = std::move(steps);
    DriverRun run = RunDriver(F().Path(name + ".json"), script);
    EXPECT_EQ(run.status, 0) << run.Dump();
    EXPECT_TRUE(run.Step("done").is_object()) << run.Dump();
    return run;
  }

  // The structured result of a successful call (checked against its output schema).
  static json Ok(const DriverRun& run, const std::string& label) {
    const json call = run.Call(label);
    EXPECT_TRUE(call.is_object()) << label << "\n" << run.Dump();
    if (!call.is_object()) return nullptr;
    EXPECT_FALSE(call.contains("error")) << label << ": " << call.dump();
    EXPECT_FALSE(IsToolError(call)) << label << ": " << ResultText(call);
    EXPECT_EQ(call.value("outputValid", json()), true) << label << ": " << call.dump();
    const json sc = call["result"].value("structuredContent", json());
    // The one text item holds the same JSON.
    EXPECT_EQ(json::parse(ResultText(call), nullptr, false), sc) << label;
    return sc;
  }

  // The text of a call that came back as a tool error.
  static std::string Err(const DriverRun& run, const std::string& label) {
    const json call = run.Call(label);
    EXPECT_TRUE(IsToolError(call)) << label << ": " << call.dump().substr(0, 2000);
    EXPECT_FALSE(call.is_object() && call["result"].contains("structuredContent")) << label;
    return ResultText(call);
  }

  static inline McpFleet* fleet_ = nullptr;
  static inline BobsThings bob_;
  static inline std::string alice_ca_, alice_vm_id_;
  static inline DriverRun setup_;
  static inline bool setup_ok_ = false;
};

// ---- The tool list ----

struct ToolDoc {
  std::string name, description;
  std::vector<std::string> inputs, required;
};

const std::vector<ToolDoc>& Tools() {
  static const std::vector<ToolDoc> tools = {
      {"vm_create",
       "Create an tarno VM. Waits for ready+cloud-init by default. Name a network to also put "
       "the guest on one of its host's named networks, where that network's own DHCP addresses "
       "it: the result reports that address as network_ip, which may still be EMPTY when the "
       "tool returns — readiness is the guest booting, and a lease from the site's DHCP server "
       "arrives when it arrives. Read it back with vm_info rather than treating an empty one as "
       "a failed create.",
       {"name", "host", "vcpus", "mem_mb", "disk_gb", "cloud_init", "network", "wait"},
       {}},
      {"vm_list", "List all VMs on the tarno fleet.", {}, {}},
      {"vm_info", "Show one VM's state and how to reach it.", {"vm"}, {"vm"}},
      {"vm_exec", "Run a shell command in a VM over SSH; returns stdout/stderr/exit code.",
       {"vm", "command", "timeout_s"}, {"vm", "command"}},
      {"vm_write_file", "Write content to a file in a VM (parents created).",
       {"vm", "path", "content", "mode"}, {"vm", "path", "content"}},
      {"vm_read_file", "Read a file from a VM (capped at 1 MiB).", {"vm", "path"}, {"vm", "path"}},
      {"vm_expose",
       "Publish a VM's guest port on its host, TCP or UDP, and return the address to dial. Omit "
       "host_port to allocate one from 30000-32767. WARNING: a published port has NO "
       "AUTHENTICATION in front of it — whoever can reach the host on that port reaches the "
       "service, and a UDP one answers whatever address a datagram claims to come from. Publish "
       "only what is meant to be reachable.",
       {"vm", "guest_port", "host_port", "protocol"}, {"vm", "guest_port"}},
      {"vm_exposures",
       "List a VM's published ports, with the protocol, the address to dial and each socket's "
       "state. These ports are unauthenticated.",
       {"vm"}, {"vm"}},
      {"vm_unexpose", "Stop publishing a VM's guest port; the host closes the socket.",
       {"vm", "guest_port", "host_port", "protocol"}, {"vm", "guest_port"}},
      {"vm_destroy", "Destroy a VM by id or EXACT name. Explicit-only; never called automatically.",
       {"vm"}, {"vm"}},
      {"ca_upload",
       "Register your SSH user CA's PUBLIC key with your tenant, so your guests trust "
       "certificates it signs. Only the public half is sent — tarno never holds a signing key. "
       "IMPORTANT: a guest bakes its trusted CA set when it is created, so VMs that already "
       "exist will NOT trust a CA uploaded now; create new VMs after uploading. Do this before "
       "vm_create, and before delegating.",
       {"public_key", "label"}, {"public_key"}},
      {"tenant_info",
       "Show how this tenant is set up: which SSH CAs are registered (fingerprint and label), "
       "whether tarno currently holds a delegation and when it expires, and the gate address. "
       "Read-only. Call it first when an SSH operation fails, instead of guessing which step was "
       "skipped.",
       {}, {}},
      {"delegate_begin",
       "Ask for the public key your CA is to sign, so tarno can reach your VMs. tarno holds no "
       "signing key and cannot sign this itself — that is the point. Show the human the public "
       "key and the command, and wait for them to hand back the certificate; do not try to "
       "produce it yourself. The key stays the same until the control plane restarts, and a "
       "begin nobody signs is abandoned after an hour — a delegation is held in memory, so call "
       "this tool again for the current key rather than reusing an old certificate.",
       {}, {}},
      {"delegate_complete",
       "Hand back the certificate your CA signed. Certificates are public material, so passing "
       "one as an argument is safe — it is not a key and grants nothing without the key tarno "
       "holds in memory. Afterwards tarno can reach your VMs until the certificate expires. "
       "Because it chains to a CA your tenant already registered, VMs created before this call "
       "accept it too.",
       {"certificate"}, {"certificate"}},
  };
  return tools;
}

std::vector<std::string> Keys(const json& properties) {
  std::vector<std::string> out;
  for (auto it = properties.begin(); it != properties.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(McpE2E, OfficialClientListsTheFourteenTools) {
  DriverRun run = Run("list", {{{"op", "list"}}});
  const json init = run.Step("initialize");
  ASSERT_TRUE(init.is_object()) << run.Dump();
  EXPECT_EQ(init["asked"], "2025-11-25");
  EXPECT_EQ(init["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["serverInfo"], json({{"name", "tarno"}, {"version", "0.1.0"}}));
  EXPECT_EQ(init["capabilities"], json({{"tools", json::object()}}));
  EXPECT_TRUE(init["instructions"].is_null());
  EXPECT_TRUE(init["sessionId"].is_null());
  EXPECT_EQ(init["get"]["status"], 405);
  EXPECT_EQ(init["get"]["allow"], "POST");

  const json tools = run.Step("list")["tools"];
  ASSERT_EQ(tools.size(), Tools().size()) << tools.dump();
  for (size_t i = 0; i < Tools().size(); ++i) {
    const ToolDoc& want = Tools()[i];
    const json& t = tools[i];
    EXPECT_EQ(t["name"], want.name) << i;
    EXPECT_EQ(t["description"], want.description) << want.name;
    const json& in = t["inputSchema"];
    EXPECT_EQ(in["type"], "object") << want.name;
    EXPECT_EQ(in["additionalProperties"], false) << want.name;
    // Our JSON reader keeps no member order here, so the sets are compared.
    auto keys = Keys(in.value("properties", json::object()));
    auto wanted = want.inputs;
    std::sort(keys.begin(), keys.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(keys, wanted) << want.name;
    auto required = in.value("required", json::array()).get<std::vector<std::string>>();
    std::sort(required.begin(), required.end());
    auto want_required = want.required;
    std::sort(want_required.begin(), want_required.end());
    EXPECT_EQ(required, want_required) << want.name;
    EXPECT_EQ(in.contains("required"), !want.required.empty()) << want.name;
    const json& out = t["outputSchema"];
    EXPECT_EQ(out["type"], "object") << want.name;
    EXPECT_EQ(out["additionalProperties"], false) << want.name;
  }
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["wait"]["type"], json({"null", "boolean"}));
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["name"]["description"],
            "VM name (RFC-1123 label); default claude-<hex>");
}

// ---- CA upload and the delegation pair (made during set-up) ----

TEST_F(McpE2E, CaUploadAndDelegation) {
  ASSERT_TRUE(setup_ok_) << "alice's set-up through the tools failed:\n" << setup_.Dump();
  McpFleet& f = F();
  const json before = Ok(setup_, "tenant_info before");
  EXPECT_EQ(before["registered_cas"], json::array());
  EXPECT_EQ(before["delegated"], false);
  EXPECT_FALSE(before.contains("delegation"));
  EXPECT_EQ(before["gate"], f.gate_name());

  // The fingerprint is OpenSSH's own.
  const json up = Ok(setup_, "ca_upload");
  auto lf = sshkey::testutil::RunTool({"ssh-keygen", "-lf", f.Path("alice_ca.pub")});
  ASSERT_EQ(lf.code, 0) << lf.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lf.out, m, std::regex("SHA256:[A-Za-z0-9+/]+"))) << lf.out;
  EXPECT_EQ(up["fingerprint"], m.str());
  EXPECT_EQ(up["label"], "alice laptop");
  EXPECT_EQ(up["note"],
            "A guest trusts the CA set it was created with, so VMs created BEFORE this upload will "
            "not accept certificates from this CA — create new ones. VMs created from now on will.");

  const json begin = Ok(setup_, "delegate_begin");
  EXPECT_TRUE(begin.value("public_key", "").starts_with("ssh-ed25519 ")) << begin;
  EXPECT_EQ(begin["principal"], "ubuntu");
  EXPECT_NE(begin.value("instructions", "").find("ssh-keygen -s <your-ca-key>"), std::string::npos)
      << begin;
  EXPECT_EQ(begin["note"],
            "tarno cannot sign this itself — it holds no CA. Show the human the public key and "
            "the command, wait for them to run it, and pass the resulting *-cert.pub to "
            "delegate_complete.");
  const json done = Ok(setup_, "delegate_complete");
  EXPECT_EQ(done["ca_fingerprint"], m.str());
  EXPECT_EQ(done["principals"], json::array({"ubuntu"}));
  EXPECT_EQ(done["note"], "tarno can now reach your VMs until " + done.value("expires_at", "") +
                              ". It holds no signing key — only this certificate, in memory. If "
                              "the control plane restarts, delegate again.");
  const json after = Ok(setup_, "tenant_info after");
  EXPECT_EQ(after["registered_cas"], json::array({{{"fingerprint", m.str()}, {"label", "alice laptop"}}}));
  EXPECT_EQ(after["delegated"], true);
  EXPECT_EQ(after["delegation"]["key_id"], "tarno-delegation");
  EXPECT_EQ(after["delegation"]["principals"], json::array({"ubuntu"}));
  EXPECT_EQ(after["delegation"]["expires_at"], done["expires_at"]);

  // Refusals before anything is sent: certificates, comment-only text, nothing.
  const std::string cert = f.SignDelegation("alice_ca", f.KeyGen("some_user"));
  DriverRun run = Run("ca_refusals", {
      CallStep("cert", "ca_upload", {{"public_key", cert}}),
      CallStep("comment", "ca_upload", {{"public_key", "# just a comment\n"}}),
      CallStep("blank", "ca_upload", {{"public_key", " \n\t"}}),
      CallStep("again", "ca_upload", {{"public_key", alice_ca_}}),
      CallStep("tenant_info", "tenant_info", json::object()),
  });
  EXPECT_EQ(Err(run, "cert"),
            "that is a certificate, not a CA public key — upload the CA's own public key (the "
            ".pub beside your CA private key)");
  EXPECT_TRUE(Err(run, "comment").starts_with("that is not an SSH public key line: "))
      << Err(run, "comment");
  EXPECT_EQ(Err(run, "blank"),
            "public_key is required: the CA's public key as an authorized_keys line");
  // The same key again is no error and no second entry; without a label none is sent.
  EXPECT_EQ(Ok(run, "again")["fingerprint"], m.str());
  EXPECT_FALSE(Ok(run, "again").contains("label"));
  EXPECT_EQ(Ok(run, "tenant_info")["registered_cas"].size(), 1u);
}

// ---- VM tools ----

TEST_F(McpE2E, VmCreateWaitsAndReportsProgress) {
  ASSERT_TRUE(setup_ok_) << "alice's set-up through the tools failed:\n" << setup_.Dump();
  McpFleet& f = F();
  // While the agent is stopped the new VM stays "creating", so the wait reports each poll.
  auto& agent = *f.host("a-ok").agent;
  json script = f.Script(f.alice());
  script["steps"] = {CallStep("wait", "vm_create", {{"name", "a-wait"}, {"host", "a-ok"}, {"wait", nullptr}},
                              true)};
  agent.Signal(SIGSTOP);
  bool resumed = false;
  DriverRun run = RunDriver(f.Path("create_wait.json"), script, [&](const json& line) {
    if (line.value("step", "") == "progress" && line.value("progress", 0) >= 3 && !resumed) {
      resumed = true;
      agent.Signal(SIGCONT);
    }
  });
  agent.Signal(SIGCONT);
  ASSERT_EQ(run.status, 0) << run.Dump();
  const json out = Ok(run, "wait");
  const json call = run.Call("wait");
  ASSERT_GE(call["progress"].size(), 3u) << call.dump();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call["progress"][i]["progress"], i + 1) << call["progress"].dump();
    EXPECT_FALSE(call["progress"][i].contains("total"));
    EXPECT_TRUE(call["progress"][i].value("message", "").starts_with("creating vm a-wait: "))
        << call["progress"].dump();
  }
  EXPECT_EQ(out["name"], "a-wait");
  EXPECT_FALSE(out.value("ip", "").empty()) << out;
  EXPECT_EQ(out["ssh_command"], "ssh -J " + f.gate_name() + " ubuntu@" + f.alice().id + ".a-wait");
  EXPECT_FALSE(out.contains("cloud_init"));

  // cloud-init exiting 2 is done with a note; 1 is a failure that names the VM; no name and no
  // wait returns at once with a made-up name.
  DriverRun more = Run("create_more", {
      CallStep("degraded", "vm_create", {{"name", "a-deg"}, {"host", "a-degraded"}}),
      CallStep("broken", "vm_create", {{"name", "a-bad"}, {"host", "a-broken"}}),
      CallStep("nowait", "vm_create", {{"host", "a-ok"}, {"wait", false}}),
      CallStep("no such host", "vm_create", {{"host", "nowhere"}}),
      CallStep("list", "vm_list", json::object()),
  });
  const json deg = Ok(more, "degraded");
  EXPECT_EQ(deg["cloud_init"], "degraded — cloud-init reported recoverable errors");
  EXPECT_FALSE(deg.value("ip", "").empty()) << deg;
  const std::string broken = Err(more, "broken");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(broken, m,
                               std::regex("vm (\\S+) \\(a-bad\\) ready at \\S+ but "
                                          "cloud-init exited 1: ")))
      << broken;
  const json nowait = Ok(more, "nowait");
  EXPECT_TRUE(std::regex_match(nowait.value("name", ""), std::regex("claude-[0-9a-f]{6}"))) << nowait;
  EXPECT_FALSE(nowait.contains("ip"));
  EXPECT_FALSE(nowait.contains("ssh_command"));
  const std::string nohost = Err(more, "no such host");
  EXPECT_TRUE(nohost.starts_with("no host with id or name \"nowhere\" (fleet: ")) << nohost;
  for (const char* h : {"a-ok (online)", "a-degraded (online)", "a-broken (online)"}) {
    EXPECT_NE(nohost.find(h), std::string::npos) << nohost;
  }

  // The list holds the VMs made here, the broken one included (it is left in place).
  std::vector<std::string> names;
  const json listed = Ok(more, "list");
  for (const auto& vm : listed["vms"]) names.push_back(vm.value("name", ""));
  for (const std::string& want :
       std::vector<std::string>{"a-vm", "a-wait", "a-deg", "a-bad", nowait.value("name", "")}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }

  // Info by id and by name; destroy by exact name only.
  DriverRun info = Run("info", {
      CallStep("by id", "vm_info", {{"vm", out["id"]}}),
      CallStep("by name", "vm_info", {{"vm", "a-wait"}}),
      CallStep("prefix", "vm_info", {{"vm", "a-wai"}}),
      CallStep("destroy", "vm_destroy", {{"vm", nowait["name"]}}),
      CallStep("destroy again", "vm_destroy", {{"vm", "nothing-here"}}),
  });
  EXPECT_EQ(Ok(info, "by id")["vm"]["name"], "a-wait");
  EXPECT_EQ(Ok(info, "by name")["vm"]["id"], out["id"]);
  EXPECT_EQ(Ok(info, "by name")["ssh_command"], out["ssh_command"]);
  EXPECT_EQ(Ok(info, "by name")["vm"]["assigned_ip"], out["ip"]);
  EXPECT_EQ(Err(info, "prefix"), "no VM with id or name \"a-wai\"");
  EXPECT_EQ(Ok(info, "destroy"), json({{"id", nowait["id"]}, {"name", nowait["name"]}}));
  EXPECT_EQ(Err(info, "destroy again"), "no VM with id or name \"nothing-here\"");
}

// ---- Guest tools ----

TEST_F(McpE2E, GuestCommandsAndFiles) {
  ASSERT_TRUE(setup_ok_) << "alice's set-up through the tools failed:\n" << setup_.Dump();
  McpFleet& f = F();
  const std::string dir = f.GuestDir() + "/guest";
  const std::string big(3 * kCap, 'x');
  DriverRun run = Run("guest", {
      CallStep("exit 3", "vm_exec", {{"vm", "a-vm"}, {"command", "echo out; echo err >&2; exit 3"}}),
      CallStep("3 MiB", "vm_exec",
               {{"vm", alice_vm_id_},
                {"command", "head -c 3145728 /dev/zero | tr '\\000' a; echo tail >&2"}}),
      CallStep("exactly cap", "vm_exec",
               {{"vm", "a-vm"}, {"command", "head -c 1048576 /dev/zero | tr '\\000' b"}}),
      CallStep("kill -9", "vm_exec", {{"vm", "a-vm"}, {"command", "kill -9 $$"}}),
      CallStep("timeout", "vm_exec", {{"vm", "a-vm"}, {"command", "sleep 30"}, {"timeout_s", 1}}),
      CallStep("whoami", "vm_exec", {{"vm", "a-vm"}, {"command", "id -un"}, {"timeout_s", -5}}),
      // A time-out beyond what the clock can add is no time-out at all, not one in the past.
      CallStep("endless timeout", "vm_exec",
               {{"vm", "a-vm"}, {"command", "echo on"}, {"timeout_s", int64_t{9223372037}}}),
      CallStep("write 3 MiB", "vm_write_file",
               {{"vm", "a-vm"}, {"path", dir + "/deep/er/big.txt"}, {"content", big}}),
      CallStep("write héllo", "vm_write_file",
               {{"vm", "a-vm"}, {"path", dir + "/hello.txt"}, {"content", "héllo"}, {"mode", "0600"}}),
      CallStep("mode 755", "vm_write_file",
               {{"vm", "a-vm"}, {"path", dir + "/m755"}, {"content", "#!/bin/sh\n"}, {"mode", "755"}}),
      CallStep("mode 0755", "vm_write_file",
               {{"vm", "a-vm"}, {"path", dir + "/m0755"}, {"content", ""}, {"mode", "0755"}}),
      CallStep("mode default", "vm_write_file",
               {{"vm", "a-vm"}, {"path", dir + "/m644"}, {"content", "x"}}),
      CallStep("mode symbolic", "vm_write_file",
               {{"vm", "a-vm"}, {"path", dir + "/bad"}, {"content", "x"}, {"mode", "rw-r--r--"}}),
      CallStep("make cap+1", "vm_exec",
               {{"vm", "a-vm"},
                {"command", "head -c 1048577 /dev/zero | tr '\\000' c > " + dir + "/capp1 && "
                            "head -c 1048576 /dev/zero | tr '\\000' d > " + dir + "/cap && "
                            "stat -c %a " + dir + "/m755 " + dir + "/m0755 " + dir + "/m644 " +
                            dir + "/hello.txt"}}),
      CallStep("read cap+1", "vm_read_file", {{"vm", "a-vm"}, {"path", dir + "/capp1"}}),
      CallStep("read cap", "vm_read_file", {{"vm", "a-vm"}, {"path", dir + "/cap"}}),
      CallStep("read héllo", "vm_read_file", {{"vm", "a-vm"}, {"path", dir + "/hello.txt"}}),
      CallStep("read missing", "vm_read_file", {{"vm", "a-vm"}, {"path", dir + "/nothing"}}),
      CallStep("bob's vm", "vm_exec", {{"vm", "b-vm"}, {"command", "true"}}),
  });

  const json exit3 = Ok(run, "exit 3");
  EXPECT_EQ(exit3, json({{"stdout", "out\n"}, {"stderr", "err\n"}, {"exit_code", 3}}));
  const json mib3 = Ok(run, "3 MiB");
  EXPECT_EQ(mib3.value("stdout", "").size(), kCap);
  EXPECT_EQ(mib3.value("stdout", ""), std::string(kCap, 'a'));
  EXPECT_EQ(mib3["stderr"], "tail\n");
  EXPECT_EQ(mib3["exit_code"], 0);
  EXPECT_EQ(mib3["truncated"], true);
  const json cap = Ok(run, "exactly cap");
  EXPECT_EQ(cap.value("stdout", "").size(), kCap);
  EXPECT_FALSE(cap.contains("truncated"));
  EXPECT_EQ(Ok(run, "kill -9")["exit_code"], 137);
  EXPECT_EQ(Err(run, "timeout"), "exec timed out after 1s");
  EXPECT_EQ(Ok(run, "whoami")["stdout"], "ubuntu\n");
  EXPECT_EQ(Ok(run, "endless timeout")["stdout"], "on\n");

  EXPECT_EQ(Ok(run, "write 3 MiB"), json({{"path", dir + "/deep/er/big.txt"}, {"bytes", 3 * kCap}}));
  EXPECT_EQ(base::ReadFile(dir + "/deep/er/big.txt").value_or(""), big);
  EXPECT_EQ(Ok(run, "write héllo")["bytes"], 6);
  EXPECT_EQ(Ok(run, "mode 755")["bytes"], 10);
  EXPECT_EQ(Ok(run, "mode 0755")["bytes"], 0);
  EXPECT_EQ(Ok(run, "mode default")["bytes"], 1);
  EXPECT_TRUE(Err(run, "mode symbolic").starts_with("bad mode \"rw-r--r--\": "))
      << Err(run, "mode symbolic");
  EXPECT_FALSE(fs::exists(dir + "/bad"));
  // Modes are exact whatever the guest's umask: read by the guest and by this machine.
  EXPECT_EQ(Ok(run, "make cap+1")["stdout"], "755\n755\n644\n600\n");
  struct stat sb{};
  ASSERT_EQ(::stat((dir + "/hello.txt").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);

  const json p1 = Ok(run, "read cap+1");
  EXPECT_EQ(p1.value("content", ""), std::string(kCap, 'c'));
  EXPECT_EQ(p1["truncated"], true);
  const json c = Ok(run, "read cap");
  EXPECT_EQ(c.value("content", ""), std::string(kCap, 'd'));
  EXPECT_FALSE(c.contains("truncated"));
  EXPECT_EQ(Ok(run, "read héllo"), json({{"content", "héllo"}}));
  EXPECT_TRUE(Err(run, "read missing").starts_with("open " + dir + "/nothing: "))
      << Err(run, "read missing");
  // bob's VM is no VM of alice's.
  EXPECT_EQ(Err(run, "bob's vm"), "no VM with id or name \"b-vm\"");
}

// ---- Exposures ----

TEST_F(McpE2E, ExposuresTcpAndUdpOnOnePort) {
  ASSERT_TRUE(setup_ok_) << "alice's set-up through the tools failed:\n" << setup_.Dump();
  DriverRun first = Run("expose1", {
      CallStep("none yet", "vm_exposures", {{"vm", "a-vm"}}),
      CallStep("tcp", "vm_expose", {{"vm", "a-vm"}, {"guest_port", 53}}),
  });
  EXPECT_EQ(Ok(first, "none yet"), json({{"exposures", json::array()}}));
  const json tcp = Ok(first, "tcp")["exposure"];
  const int port = tcp.value("host_port", 0);
  EXPECT_GE(port, 30000);
  EXPECT_LE(port, 32767);
  EXPECT_EQ(tcp["guest_port"], 53);
  EXPECT_EQ(tcp["protocol"], "tcp");
  EXPECT_FALSE(tcp.value("state", "").empty());
  if (tcp.contains("address")) {
    EXPECT_TRUE(tcp.value("address", "").ends_with(":" + std::to_string(port))) << tcp;
  }

  DriverRun run = Run("expose2", {
      CallStep("udp", "vm_expose", {{"vm", "a-vm"}, {"guest_port", 53}, {"host_port", port}, {"protocol", "udp"}}),
      CallStep("taken", "vm_expose", {{"vm", "a-vm"}, {"guest_port", 54}, {"host_port", port}}),
      CallStep("low", "vm_expose", {{"vm", "a-vm"}, {"guest_port", 55}, {"host_port", 80}}),
      CallStep("list", "vm_exposures", {{"vm", alice_vm_id_}}),
      CallStep("ambiguous", "vm_unexpose", {{"vm", "a-vm"}, {"guest_port", 53}}),
      CallStep("unpublished", "vm_unexpose", {{"vm", "a-vm"}, {"guest_port", 99}}),
      CallStep("udp off", "vm_unexpose", {{"vm", "a-vm"}, {"guest_port", 53}, {"protocol", "udp"}}),
      CallStep("tcp off", "vm_unexpose", {{"vm", "a-vm"}, {"guest_port", 53}}),
      CallStep("empty", "vm_exposures", {{"vm", "a-vm"}}),
      CallStep("nothing left", "vm_unexpose", {{"vm", "a-vm"}, {"guest_port", 53}}),
  });
  const json udp = Ok(run, "udp")["exposure"];
  EXPECT_EQ(udp["host_port"], port);
  EXPECT_EQ(udp["protocol"], "udp");
  const std::string taken = Err(run, "taken");
  EXPECT_TRUE(taken.starts_with("expose vm a-vm port 54: client: POST /api/v1/vms/" + alice_vm_id_ +
                                "/exposures: 409: "))
      << taken;
  EXPECT_TRUE(Err(run, "low").starts_with("expose vm a-vm port 55: client: POST ")) << Err(run, "low");
  EXPECT_EQ(Ok(run, "list")["exposures"].size(), 2u);
  const std::string p = std::to_string(port);
  const std::string ambiguous = Err(run, "ambiguous");
  EXPECT_TRUE(ambiguous == "vm a-vm publishes guest port 53 more than once (53:" + p + "/tcp, 53:" +
                               p + "/udp); name host_port or protocol to pick one" ||
              ambiguous == "vm a-vm publishes guest port 53 more than once (53:" + p + "/udp, 53:" +
                               p + "/tcp); name host_port or protocol to pick one")
      << ambiguous;
  const std::string unpublished = Err(run, "unpublished");
  EXPECT_TRUE(unpublished.starts_with("vm a-vm publishes no guest port 99 (published: 53:")) << unpublished;
  EXPECT_EQ(Ok(run, "udp off"), json({{"id", udp["id"]}, {"guest_port", 53}, {"host_port", port}, {"protocol", "udp"}}));
  EXPECT_EQ(Ok(run, "tcp off")["protocol"], "tcp");
  EXPECT_EQ(Ok(run, "empty"), json({{"exposures", json::array()}}));
  EXPECT_EQ(Err(run, "nothing left"), "vm a-vm publishes no guest port 53 (published: none)");
}

// ---- Tenant isolation ----

TEST_F(McpE2E, TenantSeesNothingOfAnother) {
  ASSERT_TRUE(setup_ok_) << "alice's set-up through the tools failed:\n" << setup_.Dump();
  McpFleet& f = F();
  const BobsThings& b = bob_;
  const std::string unknown = "zz-unknown";
  // Each of bob's names and ids, and a made-up one, in every place alice can put them.
  const std::vector<std::string> vm_refs = {b.vm_id, b.vm_name, unknown};
  const std::vector<std::string> host_refs = {b.host_id, b.host_name, unknown};
  json steps = json::array();
  for (size_t i = 0; i < vm_refs.size(); ++i) {
    const std::string& v = vm_refs[i];
    const std::string s = std::to_string(i);
    steps.push_back(CallStep("info " + s, "vm_info", {{"vm", v}}));
    steps.push_back(CallStep("exec " + s, "vm_exec", {{"vm", v}, {"command", "id"}}));
    steps.push_back(CallStep("write " + s, "vm_write_file", {{"vm", v}, {"path", "/tmp/x"}, {"content", "x"}}));
    steps.push_back(CallStep("read " + s, "vm_read_file", {{"vm", v}, {"path", "/etc/hostname"}}));
    steps.push_back(CallStep("expose " + s, "vm_expose", {{"vm", v}, {"guest_port", b.guest_port}}));
    steps.push_back(CallStep("exposures " + s, "vm_exposures", {{"vm", v}}));
    steps.push_back(CallStep("unexpose " + s, "vm_unexpose",
                             {{"vm", v}, {"guest_port", b.guest_port}, {"host_port", b.host_port}}));
    steps.push_back(CallStep("destroy " + s, "vm_destroy", {{"vm", v}}));
  }
  for (size_t i = 0; i < host_refs.size(); ++i) {
    steps.push_back(CallStep("create " + std::to_string(i), "vm_create",
                             {{"name", "iso-" + std::to_string(i)}, {"host", host_refs[i]}}));
  }
  steps.push_back(CallStep("unexpose bob's port", "vm_unexpose",
                           {{"vm", "a-vm"}, {"guest_port", b.guest_port}, {"host_port", b.host_port}}));
  steps.push_back(CallStep("ca_upload bob's", "ca_upload", {{"public_key", b.ca_line}}));
  steps.push_back(CallStep("delegate_complete bob's", "delegate_complete", {{"certificate", b.delegation_cert}}));
  steps.push_back(CallStep("delegate_begin", "delegate_begin", json::object()));
  steps.push_back(CallStep("tenant_info", "tenant_info", json::object()));
  steps.push_back(CallStep("vm_list", "vm_list", json::object()));
  steps.push_back(CallStep("exposures", "vm_exposures", {{"vm", "a-vm"}}));
  DriverRun run = Run("isolation", steps);

  for (size_t i = 0; i + 1 < vm_refs.size(); ++i) {
    const std::string s = std::to_string(i), u = std::to_string(vm_refs.size() - 1);
    for (const char* tool : {"info", "exec", "write", "read", "expose", "exposures", "unexpose", "destroy"}) {
      const std::string got = Err(run, std::string(tool) + " " + s);
      std::string want = Err(run, std::string(tool) + " " + u);
      want.replace(want.find(unknown), unknown.size(), vm_refs[i]);
      EXPECT_EQ(got, want) << tool << " " << vm_refs[i];
    }
  }
  for (size_t i = 0; i + 1 < host_refs.size(); ++i) {
    std::string want = Err(run, "create " + std::to_string(host_refs.size() - 1));
    want.replace(want.find(unknown), unknown.size(), host_refs[i]);
    EXPECT_EQ(Err(run, "create " + std::to_string(i)), want) << host_refs[i];
  }
  EXPECT_TRUE(Err(run, "unexpose bob's port")
                  .starts_with("vm a-vm publishes no guest port 80 (published: "))
      << Err(run, "unexpose bob's port");
  EXPECT_TRUE(IsToolError(run.Call("ca_upload bob's")));
  EXPECT_TRUE(Err(run, "delegate_complete bob's").starts_with("completing the delegation: client: PUT /api/v1/delegations: "))
      << Err(run, "delegate_complete bob's");
  EXPECT_NE(Ok(run, "delegate_begin")["public_key"], b.delegation_key);

  // Listings hold alice's objects only, and her delegation is still hers.
  const json info = Ok(run, "tenant_info");
  ASSERT_EQ(info["registered_cas"].size(), 1u) << info;
  EXPECT_NE(info["registered_cas"][0]["fingerprint"], b.ca_fingerprint);
  EXPECT_EQ(info["delegated"], true);
  const json vm_list = Ok(run, "vm_list");
  ASSERT_FALSE(vm_list["vms"].empty());
  for (const auto& vm : vm_list["vms"]) {
    EXPECT_NE(vm["id"], b.vm_id);
    EXPECT_NE(vm.value("host_id", ""), b.host_id);
  }
  const json exposures = Ok(run, "exposures");
  for (const auto& e : exposures["exposures"]) EXPECT_NE(e["id"], b.exposure_id);

  // No answer carries anything of bob's that alice did not send in that call.
  const std::vector<std::string> secrets = {
      b.vm_id, b.vm_name, b.host_id, b.host_name, b.exposure_id, b.ca_fingerprint,
      b.ca_line.substr(0, b.ca_line.find(' ', 12)), b.delegation_key.substr(12, 40), f.bob().id + ".",
      "bob"};
  for (const auto& line : run.lines) {
    if (line.value("step", "") != "call") continue;
    const std::string answer = line.contains("result") ? line["result"].dump() : line.dump();
    std::string sent;
    for (const auto& s : steps) {
      if (s.value("label", "") == line.value("label", "")) sent = s["arguments"].dump();
    }
    for (const auto& secret : secrets) {
      if (sent.find(secret) != std::string::npos) continue;
      EXPECT_EQ(answer.find(secret), std::string::npos)
          << line.value("label", "") << " shows " << secret << ": " << answer.substr(0, 1000);
    }
  }
  // bob's things are as they were.
  auto cas = f.Api(f.bob(), "GET", "/api/v1/user-cas");
  ASSERT_TRUE(cas && cas->status == 200);
  EXPECT_NE(cas->body.find(b.ca_fingerprint), std::string::npos);
  auto vms = f.Api(f.bob(), "GET", "/api/v1/vms");
  ASSERT_TRUE(vms && vms->status == 200);
  EXPECT_EQ(json::parse(vms->body).size(), 1u) << vms->body;
  auto del = f.Api(f.bob(), "GET", "/api/v1/delegations");
  ASSERT_TRUE(del && del->status == 200) << (del ? del->body : "");
}

// ---- Callers without a token ----

TEST_F(McpE2E, CookieOnlyCallerListsToolsButEveryCallIsRefused) {
  McpFleet& f = F();
  json script = {{"url", f.mcp_url()}, {"cookie", "tarno_session=" + f.alice().session}};
  script["steps"] = {
      {{"op", "list"}},
      CallStep("vm_create", "vm_create", {{"name", "c1"}, {"host", "a-ok"}}),
      CallStep("vm_create placed", "vm_create", {{"name", "c2"}}),
      CallStep("vm_list", "vm_list", json::object()),
      CallStep("vm_info", "vm_info", {{"vm", "a-vm"}}),
      CallStep("vm_exec", "vm_exec", {{"vm", "a-vm"}, {"command", "true"}}),
      CallStep("vm_write_file", "vm_write_file", {{"vm", "a-vm"}, {"path", "/tmp/c"}, {"content", ""}}),
      CallStep("vm_read_file", "vm_read_file", {{"vm", "a-vm"}, {"path", "/tmp/c"}}),
      CallStep("vm_expose", "vm_expose", {{"vm", "a-vm"}, {"guest_port", 1}}),
      CallStep("vm_exposures", "vm_exposures", {{"vm", "a-vm"}}),
      CallStep("vm_unexpose", "vm_unexpose", {{"vm", "a-vm"}, {"guest_port", 1}}),
      CallStep("vm_destroy", "vm_destroy", {{"vm", "a-vm"}}),
      CallStep("ca_upload", "ca_upload", {{"public_key", alice_ca_}}),
      CallStep("tenant_info", "tenant_info", json::object()),
      CallStep("delegate_begin", "delegate_begin", json::object()),
      CallStep("delegate_complete", "delegate_complete", {{"certificate", ""}}),
  };
  DriverRun run = RunDriver(f.Path("cookie.json"), script);
  ASSERT_EQ(run.status, 0) << run.Dump();
  EXPECT_EQ(run.Step("list")["tools"].size(), 14u);
  for (const char* label :
       {"vm_create", "vm_create placed", "vm_list", "vm_info", "vm_exec", "vm_write_file",
        "vm_read_file", "vm_expose", "vm_exposures", "vm_unexpose", "vm_destroy", "ca_upload",
        "tenant_info", "delegate_begin", "delegate_complete"}) {
    const std::string text = Err(run, label);
    EXPECT_NE(text.find("401: sign in required"), std::string::npos) << label << ": " << text;
  }
  EXPECT_EQ(Err(run, "vm_list"), "client: GET /api/v1/vms: 401: sign in required");
  // tenant_info never fails on the delegation, but the CA list needs the API.
  EXPECT_EQ(Err(run, "tenant_info"),
            "reading this tenant's registered CAs: client: GET /api/v1/user-cas: 401: sign in required");
  // a-vm is still there.
  auto vms = f.Api(f.alice(), "GET", "/api/v1/vms");
  ASSERT_TRUE(vms && vms->status == 200);
  EXPECT_NE(vms->body.find("\"a-vm\""), std::string::npos);

  // Without any credentials the endpoint answers 401 before MCP.
  DriverRun none = RunDriver(f.Path("nocreds.json"), {{"url", f.mcp_url()}, {"steps", json::array()}});
  ASSERT_EQ(none.status, 0) << none.Dump();
  EXPECT_EQ(none.Step("connect failed")["code"], 401) << none.Dump();
}

// ---- Raw HTTP ----

TEST_F(McpE2E, RawHttp) {
  McpFleet& f = F();
  const std::string auth = "Authorization: Bearer " + f.alice().token + "\r\n";
  const std::string json_ct = "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  auto post = [&](const std::string& body, const std::string& headers) {
    return HttpRequest(f.http_port(), "POST", "/mcp", body, headers);
  };
  auto rpc_error = [](const HttpResponse& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j["error"].value("code", 0) : 0;
  };

  auto get = HttpRequest(f.http_port(), "GET", "/mcp", "", auth);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->Header("allow"), "POST");

  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto plain = post(ping, auth + "Content-Type: text/plain\r\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415);

  auto noauth = post(ping, json_ct);
  ASSERT_TRUE(noauth);
  EXPECT_EQ(noauth->status, 401);

  const std::string huge = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")" +
                           std::string(17 << 20, 'a') + "\"}}";
  // The server may answer before the body is through, so it is sent on a thread of its own.
  auto big = RawExchange(f.http_port(),
                         "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + auth +
                             json_ct + "Content-Length: " + std::to_string(huge.size()) +
                             "\r\n\r\n" + huge,
                         false, 60s);
  ASSERT_TRUE(big);
  auto answers = ParseResponses(big->bytes);
  ASSERT_FALSE(answers.empty()) << big->bytes.substr(0, 300);
  EXPECT_EQ(answers[0].status, 413) << answers[0].body;

  auto batch = post("[" + ping + "," + ping + "]", auth + json_ct);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->status, 400);
  EXPECT_EQ(rpc_error(*batch), -32600) << batch->body;

  auto bad = post(R"({"jsonrpc":"2.0","id":1,"method":)", auth + json_ct);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(rpc_error(*bad), -32700) << bad->body;

  const std::string app_json = "Content-Type: application/json\r\nAccept: application/json\r\n";
  auto unknown = post(R"({"jsonrpc":"2.0","id":"u-1","method":"resources/list"})", auth + app_json);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 200);
  EXPECT_EQ(rpc_error(*unknown), -32601) << unknown->body;
  const json unknown_answer = json::parse(unknown->body, nullptr, false);
  EXPECT_TRUE(unknown_answer.is_object() && unknown_answer["id"] == "u-1") << unknown->body;

  auto tool = post(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"vm_explode","arguments":{}}})",
                   auth + app_json);
  ASSERT_TRUE(tool);
  EXPECT_EQ(rpc_error(*tool), -32602) << tool->body;

  auto extra = post(R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"tenant_info","arguments":{"x":1}}})",
                    auth + app_json);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->status, 200);
  EXPECT_EQ(extra->Header("content-type").substr(0, 16), "application/json");
  auto r = json::parse(extra->body, nullptr, false);
  ASSERT_TRUE(r.is_object()) << extra->body;
  EXPECT_EQ(r["id"], 8);
  EXPECT_EQ(r["result"]["isError"], true) << extra->body;
  EXPECT_TRUE(r["result"]["content"][0].value("text", "").starts_with("validating \"arguments\": "))
      << extra->body;

  // A notification is taken with 202 and no body; an unknown protocol version is refused.
  auto note = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", auth + app_json);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->status, 202);
  EXPECT_EQ(note->body, "");
  auto version = post(ping, auth + app_json + "MCP-Protocol-Version: 1999-01-01\r\n");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 400);
}

}  // namespace
}  // namespace tarno::e2e

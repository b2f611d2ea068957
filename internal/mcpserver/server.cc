// NewServer: the tool table, in the order MCP clients list it.
#include <chrono>
#include <utility>

#include "internal/mcp/server.h"
#include "internal/mcp/tool.h"
#include "internal/mcpserver/records.h"
#include "internal/mcpserver/tools.h"

namespace tarno::mcpserver {

namespace {

// Builds an MCP server for one caller and fills it with fourteen tools, each pairing a name and a
// text for the model with a handler. Twelve handlers are methods of Tools, which Bind wraps in
// closures that hold their own copy of the record; the two delegation handlers share the Delegator
// taken from Options. Register passes each of them to mcp::AddTool, and the order of those calls
// becomes the order clients see. A later tool call runs the stored closure with the call's context
// and decoded arguments, and gets back a record or an error.
constexpr char kVMCreateDescription[] =
    "Create an tarno VM. Waits for ready+cloud-init by default. Name a network to also put the "
    "guest on one of its host's named networks, where that network's own DHCP addresses it: "
    "the result reports that address as network_ip, which may still be EMPTY when the tool "
    "returns \u2014 readiness is the guest booting, and a lease from the site's DHCP server "
    "arrives when it arrives. Read it back with vm_info rather than treating an empty one as a "
    "failed create.";
// These texts go out word for word in the tools/list answer, which ToolsListMatchesTheGolden
// compares with a stored file, so even a changed comma needs the golden rewritten.
constexpr char kVMListDescription[] = "List all VMs on the tarno fleet.";
constexpr char kVMInfoDescription[] = "Show one VM's state and how to reach it.";
constexpr char kVMExecDescription[] =
    "Run a shell command in a VM over SSH; returns stdout/stderr/exit code.";
constexpr char kVMWriteFileDescription[] = "Write content to a file in a VM (parents created).";
constexpr char kVMReadFileDescription[] = "Read a file from a VM (capped at 1 MiB).";
constexpr char kVMExposeDescription[] =
    "Publish a VM's guest port on its host, TCP or UDP, and return the address to dial. Omit "
    "host_port to allocate one from 30000-32767. WARNING: a published port has NO "
    "AUTHENTICATION in front of it \u2014 whoever can reach the host on that port reaches the "
    "service, and a UDP one answers whatever address a datagram claims to come from. Publish "
    "only what is meant to be reachable.";
constexpr char kVMExposuresDescription[] =
    "List a VM's published ports, with the protocol, the address to dial and each socket's "
    "state. These ports are unauthenticated.";
constexpr char kVMUnexposeDescription[] =
    "Stop publishing a VM's guest port; the host closes the socket.";
constexpr char kVMDestroyDescription[] =
    "Destroy a VM by id or EXACT name. Explicit-only; never called automatically.";
constexpr char kCAUploadDescription[] =
    "Register your SSH user CA's PUBLIC key with your tenant, so your guests trust "
    "certificates it signs. Only the public half is sent \u2014 tarno never holds a signing "
    "key. IMPORTANT: a guest bakes its trusted CA set when it is created, so VMs that already "
    "exist will NOT trust a CA uploaded now; create new VMs after uploading. Do this before "
    "vm_create, and before delegating.";
constexpr char kTenantInfoDescription[] =
    "Show how this tenant is set up: which SSH CAs are registered (fingerprint and label), "
    "whether tarno currently holds a delegation and when it expires, and the gate address. "
    "Read-only. Call it first when an SSH operation fails, instead of guessing which step was "
    "skipped.";
constexpr char kDelegateBeginDescription[] =
    "Ask for the public key your CA is to sign, so tarno can reach your VMs. tarno holds no "
    "signing key and cannot sign this itself \u2014 that is the point. Show the human the "
    "public key and the command, and wait for them to hand back the certificate; do not try to "
    "produce it yourself. The key stays the same until the control plane restarts, and a begin "
    "nobody signs is abandoned after an hour \u2014 a delegation is held in memory, so call "
    "this tool again for the current key rather than reusing an old certificate.";
constexpr char kDelegateCompleteDescription[] =
    "Hand back the certificate your CA signed. Certificates are public material, so passing "
    "one as an argument is safe \u2014 it is not a key and grants nothing without the key "
    "tarno holds in memory. Afterwards tarno can reach your VMs until the certificate expires. "
    "Because it chains to a CA your tenant already registered, VMs created before this call "
    "accept it too.";

// A server built without a delegator answers the delegation tools with this instead of
// failing the whole request.
constexpr char kNoDelegator[] = "delegation is not available on this server";

// Every tool goes through here: the library infers both schemas from the records, checks
// the arguments before and the output after the handler, and hands the handler the call
// (its context and progress reporting, present even when the client asked for none).
template <class In, class Out, class Handler>
void Register(mcp::Server& server, const char* name, const char* description,
              Handler handler) {
  // In and Out appear in no parameter, so callers name them and only Handler is deduced. The
  // closure may own a whole Tools record, hence the move instead of another copy.
  mcp::AddTool<In, Out>(server, name, description, std::move(handler));
}

// A method of Tools as a handler bound to its own copy of the tools.
template <class In, class Out>
auto Bind(const Tools& tools,
          base::Result<Out> (Tools::*method)(const mcp::Call&, const In&) const) {
  // Captured by value because the closure runs long after NewServer's own `tools` is gone; a
  // reference would dangle. Copying the record copies its shared_ptr members, so all the closures
  // still act through one Api and one Executor.
  return [tools, method](const mcp::Call& call, const In& in) {
    return (tools.*method)(call, in);
  };
}

}  // namespace

// Zero and negative both count as unset, so a field left at its default cannot make a wait poll
// without a pause: 0 gives 2 s, while the 1 ms of the tests stays 1 ms.
base::Duration Tools::PollEvery() const {
  return poll_every > base::Duration::zero() ? poll_every : std::chrono::seconds(2);
}

// Follows the same rule as PollEvery: 0 becomes 10 minutes, and the 20 ms a test sets is kept.
base::Duration Tools::WaitTimeout() const {
  return wait_timeout > base::Duration::zero() ? wait_timeout : std::chrono::minutes(10);
}

std::unique_ptr<mcp::Server> NewServer(Tools tools, Options options) {
  // The cache is handed over before the first Register, since adding a tool is what infers its
  // schemas; servers built for later requests can then reuse them.
  auto server = std::make_unique<mcp::Server>(mcp::Implementation{"tarno", "0.1.0"},
                                              options.schema_cache);
  mcp::Server& s = *server;
  // Position matters from here on: the golden test compares names by index and reads the schema of
  // vm_create at 0 and of vm_list at 1.
  Register<VMCreateIn, VMCreateOut>(s, "vm_create", kVMCreateDescription,
                                    Bind(tools, &Tools::VMCreate));
  Register<VMListIn, VMListOut>(s, "vm_list", kVMListDescription, Bind(tools, &Tools::VMList));
  Register<VMInfoIn, VMInfoOut>(s, "vm_info", kVMInfoDescription, Bind(tools, &Tools::VMInfo));
  Register<VMExecIn, VMExecOut>(s, "vm_exec", kVMExecDescription, Bind(tools, &Tools::VMExec));
  Register<VMWriteFileIn, VMWriteFileOut>(s, "vm_write_file", kVMWriteFileDescription,
                                          Bind(tools, &Tools::VMWriteFile));
  Register<VMReadFileIn, VMReadFileOut>(s, "vm_read_file", kVMReadFileDescription,
                                        Bind(tools, &Tools::VMReadFile));
  Register<VMExposeIn, VMExposeOut>(s, "vm_expose", kVMExposeDescription,
                                    Bind(tools, &Tools::VMExpose));
  Register<VMExposuresIn, VMExposuresOut>(s, "vm_exposures", kVMExposuresDescription,
                                          Bind(tools, &Tools::VMExposures));
  Register<VMUnexposeIn, VMUnexposeOut>(s, "vm_unexpose", kVMUnexposeDescription,
                                        Bind(tools, &Tools::VMUnexpose));
  Register<VMDestroyIn, VMDestroyOut>(s, "vm_destroy", kVMDestroyDescription,
                                      Bind(tools, &Tools::VMDestroy));
  Register<CAUploadIn, CAUploadOut>(s, "ca_upload", kCAUploadDescription,
                                    Bind(tools, &Tools::CAUpload));
  Register<TenantInfoIn, TenantInfoOut>(s, "tenant_info", kTenantInfoDescription,
                                        Bind(tools, &Tools::TenantInfo));
  // Taken out of Options so that the two closures below hold the delegator alone, each with a
  // reference that keeps it alive after this function returns.
  std::shared_ptr<Delegator> delegator = options.delegator;
  Register<DelegateBeginIn, BeginResult>(
      s, "delegate_begin", kDelegateBeginDescription,
      [delegator](const mcp::Call& call, const DelegateBeginIn&) -> base::Result<BeginResult> {
        // Tested on each call and not at registration, so the tool table is the same with or
        // without a delegator, and the client gets a readable tool error.
        if (!delegator) return base::Fail(kNoDelegator);
        return delegator->Begin(call.Ctx());
      });
  Register<DelegateCompleteIn, DelegationResult>(
      s, "delegate_complete", kDelegateCompleteDescription,
      [delegator](const mcp::Call& call,
                  const DelegateCompleteIn& in) -> base::Result<DelegationResult> {
        if (!delegator) return base::Fail(kNoDelegator);
        // The certificate goes on unexamined, even an empty one, so the text of a refusal comes
        // from the delegator.
        return delegator->Complete(call.Ctx(), in.certificate);
      });
  return server;
}

}  // namespace tarno::mcpserver

// Test surroundings of the guest SSH dialer: a real store file, the sync service on real
// QUIC on loopback with the guest host-certificate signer, fake agents on the real link
// code whose guests are real sshds (Debian's openssh-server, the fake agent's guest
// stand-in), the delegation keyring completed with certificates from `ssh-keygen -s`, and
// the server's own credentials, VM look-up and tunnel dialer.
//
// Needs root (the guest sshds run in mount namespaces as another uid) and the unpacked
// openssh-server tree; Start says why it cannot run otherwise.
//
// Thread-safety: set-up calls belong to the test's thread; Dialer values and the counters
// may be used from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/server/boot/gate_store.h"
#include "internal/server/boot/guest_ssh.h"
#include "internal/server/delegation/keyring.h"
#include "internal/server/hub/hub.h"
#include "internal/server/registry/registry.h"
#include "internal/server/store/store.h"
#include "internal/server/syncsvc/syncsvc.h"
#include "internal/server/vmssh/vmssh.h"
#include "internal/sshkey/sshkey_testutil.h"
#include "internal/transport/quic.h"
#include "tools/fakeagent/agent.h"

namespace tarno::server::vmssh::testutil {

namespace fakeagent = ::tarno::tools::fakeagent;

struct GuestWorldOptions {
  std::string openssh_root;  // the unpacked openssh-server tree
  std::string sftp_umask;    // the guests' sftp-server umask; empty: inherited
};

class GuestWorld {
 public:
  struct Tenant {
    std::string id;
    std::string ca_path;  // the user CA's private key file (ssh-keygen's), when it has one
    sshkey::PublicKey ca;
  };

  // Fails with the reason when the world cannot be made here (not root, no sshd tree).
  static base::Result<std::unique_ptr<GuestWorld>> Start(GuestWorldOptions opts);
  ~GuestWorld();  // agents, service, sshds and files go

  store::Store& st() { return *st_; }
  const sshkey::Signer& HostCA() const { return host_ca_; }
  delegation::Keyring& Keyring() { return *keyring_; }
  std::string File(const std::string& name) const { return dir_.File(name); }

  // A tenant; with a user CA made by ssh-keygen and registered as the API does.
  Tenant NewTenant(bool with_user_ca);
  // A user CA key made by ssh-keygen (registered nowhere): its private key file and key.
  std::pair<std::string, sshkey::PublicKey> NewCAKey(const std::string& name);
  // An enrolled host of the tenant.
  std::string NewHost(const Tenant& t);
  // Connects the host's agent: with guests whose sshds answer port 22, or else passing
  // tunnels to `tcp_target`.
  void ConnectAgent(const std::string& host_id, bool guests, const std::string& tcp_target = "");
  // A VM on the host with the tenant's CAs frozen onto it (or `trusted` instead); its id.
  std::string NewVM(const Tenant& t, const std::string& host_id, const std::string& name,
                    std::optional<std::vector<store::TrustedCA>> trusted = std::nullopt);
  // Waits until the VM's host certificate is recorded and its guest sshd listens.
  bool WaitGuestReady(const std::string& host_id, const std::string& vm_id);
  // "127.0.0.1:<port>" of the VM's guest sshd; "" while it has none.
  std::string GuestAddr(const std::string& host_id, const std::string& vm_id) const;
  // Completes the tenant's delegation with a certificate that `ssh-keygen -s` signed with
  // the tenant's CA for the guest login user.
  base::Status Delegate(const Tenant& t);

  // The server's dialer for the tenant.
  vmssh::Dialer DialerFor(const std::string& tenant);

  // Tunnels the agents accepted, and those that have ended since.
  int TunnelsOpened() const;
  int TunnelsEnded() const;
  // Waits until every tunnel opened so far has ended.
  bool WaitTunnelsEnded(std::chrono::milliseconds within = std::chrono::seconds(20));

 private:
  struct AgentRun;
  explicit GuestWorld(GuestWorldOptions opts);

  GuestWorldOptions opts_;
  sshkey::testutil::TempDir dir_;
  std::unique_ptr<store::Store> st_;
  registry::Registry reg_;
  hub::Hub hub_;
  std::string pin_;
  sshkey::Signer host_ca_;
  std::shared_ptr<delegation::Keyring> keyring_;
  std::unique_ptr<transport::Listener> ln_;
  std::unique_ptr<syncsvc::Service> svc_;
  base::Context serve_ctx_ = base::Context::Background().WithCancel();
  std::thread serve_;
  std::unique_ptr<boot::GateStore> gate_store_;
  std::unique_ptr<boot::DelegatedCreds> creds_;
  std::unique_ptr<vmssh::TCPDialer> tcp_;
  std::map<std::string, std::unique_ptr<AgentRun>> agents_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int opened_ = 0;
  int ended_ = 0;
  int made_ = 0;
};

}  // namespace tarno::server::vmssh::testutil

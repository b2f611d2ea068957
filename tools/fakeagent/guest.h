// Guest stand-ins of the fake agent: per VM, an SSH host key and a real sshd (Debian's
// openssh-server, unpacked by scripts/setup.sh) on a loopback port, so that SSH tests run
// against a real server that presents the certificate the control plane issued.
//
// Each VM of a snapshot gets an Ed25519 host key at once, reported as ssh_host_pubkey. Its
// sshd starts when the snapshot carries the VM's host certificate, or at once when none is
// required: HostKey and HostCertificate from the snapshot, TrustedUserCAKeys the VM's
// ssh_user_ca_authorized_keys, no authorized_keys files, no PAM, the sftp subsystem. Until
// it listens the VM reports "booting"; after, "ready" with an ip of 192.0.2.0/24 (a
// documentation address: loopback ones the control plane drops), and the log line
// "guest ssh ready vm=<id> addr=127.0.0.1:<port>". A tombstoned VM's sshd is stopped.
//
// sshd runs as an unprivileged uid in a mount namespace of its own, in which /etc/passwd and
// /etc/group are bind-mounted copies that add the user "ubuntu" (that uid, the only user a
// non-root sshd can log in) and /usr/local/bin holds a "cloud-init" stub that exits with
// the configured status. Nothing of the machine changes; this needs root.
//
// Thread-safety: Step is called by the session's step loop only; SSHTarget from any thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/pb/pb.h"

namespace tarno::tools::fakeagent {

struct GuestOptions {
  std::string openssh_root;   // the unpacked packages: usr/sbin/sshd, usr/lib/openssh/...
  int cloud_init_status = 0;  // the exit status of the guest's "cloud-init"
  uid_t uid = 64123;          // the guest user's uid and gid
  std::string sftp_umask;     // the sftp server's umask ("077"); empty: inherited
};

class Guests {
 public:
  // Fails when not root or when the tree holds no sshd.
  static base::Result<std::shared_ptr<Guests>> New(GuestOptions opts);
  ~Guests();  // stops every sshd and removes the guests' files
  Guests(const Guests&) = delete;
  Guests& operator=(const Guests&) = delete;

  // Brings the guests in line with `snap` and returns the report that describes them.
  pb::Report Step(const pb::Snapshot& snap);

  // "127.0.0.1:<port>" of the VM's sshd; "" while it has none.
  std::string SSHTarget(const std::string& vm_id) const;

 public:
  struct Guest;  // one VM's key and sshd (guest.cc)

 private:
  Guests(GuestOptions opts, std::string dir);
  base::Status Start(Guest& g, const pb::VMSpec& vm);

  const GuestOptions opts_;
  const std::string dir_;
  mutable std::mutex mu_;  // guards the targets of the map's entries
  std::map<std::string, std::unique_ptr<Guest>> guests_;
};

}  // namespace tarno::tools::fakeagent

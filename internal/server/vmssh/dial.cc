// Dial: the checks that need no network, the tunnel, then the SSH handshake over it.
#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include <fmt/format.h>

#include "internal/base/duration.h"
#include "internal/base/encoding.h"
#include "internal/base/quote.h"
#include "internal/names/names.h"
#include "internal/server/vmssh/vmssh.h"

namespace tarno::server::vmssh {

namespace {

constexpr uint32_t kSSHPort = 22;
// Guest images may hold host keys of other types; only the certified Ed25519 one counts.
constexpr const char* kHostKeyAlgorithms = "ssh-ed25519";

// libssh's own text for the session's last failure.
base::Error SessionError(ssh_session s, std::string_view doing) {
  const char* text = ssh_get_error(s);
  return base::Error(fmt::format("ssh: {}: {}", doing, text && *text ? text : "failed"));
}

// Owns an ssh_key.
struct Key {
  ssh_key k = nullptr;
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (k != nullptr) ssh_key_free(k);
  }
};

// The delegated signer as libssh takes it: the private key from its OpenSSH text, with the
// certificate it presents copied in.
base::Status ImportSigner(const sshkey::Signer& signer, Key& priv) {
  auto pem = sshkey::MarshalPrivateKey(signer, "");
  if (!pem) return base::Failw(pem.error(), "delegated key");
  const int rc = ssh_pki_import_privkey_base64(pem->c_str(), nullptr, nullptr, nullptr, &priv.k);
  OPENSSL_cleanse(pem->data(), pem->size());
  if (rc != SSH_OK) return base::Fail("delegated key: libssh cannot read it");
  const sshkey::PublicKey& presented = signer.Public();
  if (presented.Cert() == nullptr) return {};
  const std::string b64 = base::Base64Encode(presented.Blob(), base::Base64Variant::kStandard);
  Key cert;
  const std::string type(presented.Type());
  if (ssh_pki_import_cert_base64(b64.c_str(), ssh_key_type_from_name(type.c_str()), &cert.k) !=
      SSH_OK) {
    return base::Fail("delegated certificate: libssh cannot read it");
  }
  if (ssh_pki_copy_cert_to_privkey(cert.k, priv.k) != SSH_OK) {
    return base::Fail("delegated certificate: libssh cannot attach it to its key");
  }
  return {};
}

// The host key the guest proved in the key exchange, as a wire blob.
base::Result<std::string> ServerKeyBlob(ssh_session s) {
  Key key;
  if (ssh_get_server_publickey(s, &key.k) != SSH_OK) return base::Fail(SessionError(s, "host key"));
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.k, &b64) != SSH_OK || b64 == nullptr) {
    return base::Fail("ssh: host key: cannot encode it");
  }
  auto blob = base::Base64Decode(b64, base::Base64Variant::kStandard);
  ssh_string_free_char(b64);
  if (!blob) return base::Fail("ssh: host key: cannot encode it");
  return *blob;
}

base::Status SetOption(ssh_session s, ssh_options_e opt, const void* value, const char* name) {
  if (ssh_options_set(s, opt, value) != SSH_OK) {
    return base::Fail(SessionError(s, fmt::format("option {}", name)));
  }
  return {};
}

// Options that make libssh a plain client of this one stream: no configuration files, no
// known-hosts files (trust comes from the certificate on record), Ed25519 host keys only.
base::Status Configure(ssh_session s, const std::string& host, const std::string& user,
                       base::Duration limit) {
  const bool no = false;
  const char* null_file = "/dev/null";
  // libssh gives up on its own after this; the handshake limit must come first.
  const long timeout = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(limit).count() + 30);
  if (auto st = SetOption(s, SSH_OPTIONS_PROCESS_CONFIG, &no, "process-config"); !st) return st;
  if (auto st = SetOption(s, SSH_OPTIONS_KNOWNHOSTS, null_file, "known-hosts"); !st) return st;
  if (auto st = SetOption(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, null_file, "global-known-hosts"); !st) {
    return st;
  }
  if (auto st = SetOption(s, SSH_OPTIONS_HOSTKEYS, kHostKeyAlgorithms, "host-keys"); !st) return st;
  if (auto st = SetOption(s, SSH_OPTIONS_HOST, host.c_str(), "host"); !st) return st;
  if (auto st = SetOption(s, SSH_OPTIONS_USER, user.c_str(), "user"); !st) return st;
  return SetOption(s, SSH_OPTIONS_TIMEOUT, &timeout, "timeout");
}

// Key exchange, the host check and the login, on the caller's thread.
base::Status Handshake(Conn& c, const Dialer& d, const VM& vm, const std::string& principal,
                       const sshkey::Signer& signer) {
  ssh_session s = c.Session();
  if (auto st = Configure(s, principal, d.VMUser, d.HandshakeLimit); !st) {
    return st;
  }
  if (c.Connect() != SSH_OK) return base::Fail(SessionError(s, "connect"));

  const base::Clock& clock = d.Clock ? *d.Clock : base::SystemClock();
  auto certified = CheckRecordedHostCert(vm.HostCert, d.HostCA, principal, clock.Now());
  if (!certified) return base::Fail(certified.error());
  auto proved = ServerKeyBlob(s);
  if (!proved) return base::Fail(proved.error());
  if (*proved != certified->Blob()) {
    std::string fp = "an unreadable key";
    if (auto k = sshkey::ParsePublicKey(*proved)) fp = sshkey::Fingerprint(*k);
    return base::Failf("the guest proved host key {}, not the certified key {}", fp,
                       sshkey::Fingerprint(*certified));
  }

  Key priv;
  if (auto st = ImportSigner(signer, priv); !st) return st;
  switch (ssh_userauth_publickey(s, nullptr, priv.k)) {
    case SSH_AUTH_SUCCESS:
      break;
    case SSH_AUTH_DENIED:
      return base::Fail(ErrAuthDenied);
    case SSH_AUTH_PARTIAL:
      return base::Fail("ssh: the guest asks for more than one credential");
    default:
      return base::Fail(SessionError(s, "authenticate"));
  }
  // The connection outlives the handshake: libssh's own limit ends with it.
  const long no_limit = 0;
  return SetOption(s, SSH_OPTIONS_TIMEOUT, &no_limit, "timeout");
}

}  // namespace

base::Result<std::string> Dialer::ConnectName(const base::Context&, std::string_view vm_name) const {
  return names::ConnectName(Tenant, vm_name);
}

base::Result<std::unique_ptr<Conn>> Dialer::Dial(const base::Context& ctx,
                                                 std::string_view vm_name) const {
  if (!HostCA) return base::Fail("remote exec is unavailable: this control plane has no SSH CA configured");

  // The delegation comes first: without one nothing else can help.
  std::optional<sshkey::Signer> signer = Creds->Delegated(Tenant);
  if (!signer) {
    auto has_ca = Creds->TenantHasUserCA(Tenant);
    if (!has_ca) return base::Fail("looking up this tenant's SSH CAs failed");
    return base::Fail(NoDelegationMessage(Tenant, *has_ca, DelegationsURL, VMUser));
  }

  std::optional<VM> vm = Lookup(Tenant, vm_name);
  if (!vm) return base::Failf("no VM named {}", base::Quote(vm_name));
  if (!vm->HostCertified) {
    return base::Failf(
        "vm {} predates certified host keys: it was created by an agent older than the "
        "host-key exchange, so nothing can verify it. Upgrade that host's agent, then "
        "recreate the VM",
        vm_name);
  }

  auto tunnel = TCP->OpenTCP(ctx, vm->HostID, vm->VMID, kSSHPort);
  if (!tunnel) return base::Failw(tunnel.error(), "vm {} unreachable", vm_name);
  auto conn = Conn::Over(std::move(*tunnel));
  if (!conn) return base::Fail(HandshakeError(vm_name, conn.error(), {}));

  const std::string principal = names::ConnectName(Tenant, vm_name);
  // The limit runs from the tunnel's opening; ending the socket is what ends a handshake
  // that libssh is blocked in.
  const base::Context limit = ctx.WithTimeout(HandshakeLimit);
  auto stop = limit.OnDone([c = conn->get()] { c->Shutdown(); });
  base::Status st = Handshake(**conn, *this, *vm, principal, *signer);
  stop.Reset();
  limit.Cancel();  // releases the deadline
  if (st && (*conn)->WasShutDown()) st = base::Fail("the socket was ended as the login finished");
  if (!st) {
    base::Error err = st.error();
    if ((*conn)->WasShutDown()) {
      // What libssh saw was the socket we ended; say why it was ended.
      err = ctx.Done() ? *ctx.Err()
                       : base::Error(fmt::format("no handshake within {}",
                                                 base::FormatDuration(HandshakeLimit)));
    }
    conn->reset();  // closes the tunnel before the caller hears of the failure
    return base::Fail(HandshakeError(
        vm_name, err, CertTrust{DelegatedCAFingerprint(*signer), vm->TrustedCAFingerprints}));
  }
  return std::move(*conn);
}

}  // namespace tarno::server::vmssh

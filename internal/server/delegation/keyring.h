// Package delegation: per-tenant SSH keys that the server holds in memory so that its MCP
// tools can log in to a tenant's guests with a certificate the tenant's own CA signed.
//
// A tenant begins a delegation (the server makes an Ed25519 key for it), signs a user
// certificate for that key with one of its registered CAs and completes the delegation
// with it; until the certificate expires, the tenant revokes it or the server restarts,
// Signer hands out a signer that presents the certificate. Nothing is written to disk.
//
// Thread-safety: every method of Keyring is safe from any thread; one mutex guards the
// whole state and is never held across the caller's `trusted` callback (a store query).
// Signers handed out are immutable and stay usable after the delegation ends.
// Ownership: the Keyring owns its keys; its clock must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/timefmt.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/sshkey/sshkey.h"

namespace tarno::server::delegation {

// How long a begun delegation waits for its certificate before the sweep drops its key.
inline constexpr base::Duration kDefaultPendingGrace = std::chrono::hours(1);

// How often start-up sweeps the keyring.
inline constexpr base::Duration kSweepInterval = std::chrono::minutes(10);

// A live delegation as callers see it.
struct Delegation {
  std::string PublicKey;      // the delegation key, "ssh-ed25519 <base64>"
  std::string CAFingerprint;  // "SHA256:..." of the key that signed the certificate
  std::string KeyID;
  uint64_t Serial = 0;
  std::vector<std::string> Principals;
  base::TimePoint ExpiresAt{};  // the certificate's valid-before

  bool operator==(const Delegation&) const = default;
};

// Whether `ca` is an SSH user CA registered to the tenant being completed; an error when
// that cannot be told.
using TrustedFn = std::function<base::Result<bool>(const sshkey::PublicKey& ca)>;

class Keyring {
 public:
  // `principal` is the guest login user every delegated certificate must name.
  Keyring(const base::Clock& clock, std::string principal,
          base::Duration pending_grace = kDefaultPendingGrace);
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  const std::string& Principal() const { return principal_; }
  base::Duration PendingGrace() const { return pending_grace_; }

  // The tenant's delegation key as "ssh-ed25519 <base64>", made on the first call. While
  // the tenant's entry lives every call returns the same key, completed or not. Fails only
  // when no key can be made ("generate delegation key: %w").
  base::Result<std::string> Begin(std::string_view tenant);

  // Checks `certificate_text` (an authorized_keys line of an OpenSSH user certificate) for
  // the tenant's key and, when it passes, makes it the tenant's delegation. A tenant with
  // no entry gets a fresh key first (so an old certificate fails as being over another
  // key). Every error's text tells the user what is wrong and how to re-sign; a refusal
  // leaves the tenant's delegation as it was. A certificate that never expires is refused:
  // a delegation must end by itself.
  base::Result<Delegation> Complete(std::string_view tenant, std::string_view certificate_text,
                                    const TrustedFn& trusted);

  // The signer of the tenant's live delegation. An expired certificate is dropped here (the
  // key stays until the sweep).
  std::optional<sshkey::Signer> Signer(std::string_view tenant);

  // The tenant's live delegation; nothing when there is none or it has expired.
  std::optional<Delegation> Status(std::string_view tenant);

  // Drops the tenant's certificate; its key stays until the sweep. No entry: nothing.
  void Revoke(std::string_view tenant);

  // Deletes entries left without certificate for the pending grace since their key was
  // made, and entries whose certificate has expired. Returns how many were deleted.
  size_t Sweep();

 private:
  struct Entry {
    sshkey::Signer key;
    base::TimePoint began{};
    sshkey::PublicKey cert;      // empty: no certificate
    sshkey::Signer cert_signer;  // present exactly when cert is
  };

  base::Result<Entry*> entryLocked(std::string_view tenant);
  bool expiredLocked(const Entry& e) const;
  // The message for a certificate over `certified` while the tenant's key is `current`.
  std::string OtherKeyMessage(const sshkey::PublicKey& certified,
                              const sshkey::PublicKey& current) const;

  const base::Clock& clock_;
  const std::string principal_;
  const base::Duration pending_grace_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> tenants_;
};

// Sweeps `keyring` every `interval` (the first time one interval after the call) until
// `ctx` ends; after each sweep calls `swept` (when set) with how many entries it deleted.
void RunSweeps(const base::Context& ctx, Keyring& keyring, base::Duration interval,
               const std::function<void(size_t)>& swept = nullptr);

}  // namespace tarno::server::delegation

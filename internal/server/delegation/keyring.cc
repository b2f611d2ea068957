/*
 * Holds one delegation key per tenant and, once the tenant's own CA has signed it, the certificate
 * and a signer that uses it. Begin hands out the public key, Complete checks the certificate and
 * stores it, and Signer and Status serve it until it expires. Revoke drops the certificate but
 * keeps the key, while Sweep deletes whole entries, after which the tenant gets a new key. The
 * mutex mu_ guards the tenant map, and the methods ending in Locked need it held.
 */
#include "internal/server/delegation/keyring.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "internal/base/quote.h"

namespace tarno::server::delegation {

using base::Fail;
using base::Result;

namespace {

// Valid-before values from here on cannot be told as a time (the clock's nanosecond count
// would overflow); a certificate that runs that long is as endless as kCertForever.
constexpr uint64_t kLastTellableSecond =
    static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000'000);

// Only for values below kLastTellableSecond. Complete refuses a certificate at or past that limit
// before storing it, so stored certificates can be converted here.
base::TimePoint FromUnixSeconds(uint64_t s) {
  return base::TimePoint(std::chrono::seconds(static_cast<int64_t>(s)));
}

std::string JoinSpaced(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// `cert_key` must carry a certificate, as its pointer is used unchecked. The fingerprint is that
// of the CA that signed, not of the tenant's key.
Delegation Describe(const sshkey::Signer& key, const sshkey::PublicKey& cert_key) {
  const sshkey::Certificate* cert = cert_key.Cert();
  return Delegation{sshkey::AuthorizedKeyLine(key.PlainPublic()),
                    sshkey::Fingerprint(cert->signature_key),
                    cert->key_id,
                    cert->serial,
                    cert->principals,
                    FromUnixSeconds(cert->valid_before)};
}

}  // namespace

Keyring::Keyring(const base::Clock& clock, std::string principal, base::Duration pending_grace)
    : clock_(clock), principal_(std::move(principal)), pending_grace_(pending_grace) {}

// Finds the tenant's entry or creates one with a fresh key, stamped with the current time. If key
// generation fails, nothing is inserted. The pointer leads into the map, so it must not be used
// after the lock is released: a sweep may erase the entry.
Result<Keyring::Entry*> Keyring::entryLocked(std::string_view tenant) {
  if (auto it = tenants_.find(tenant); it != tenants_.end()) return &it->second;
  auto key = sshkey::GenerateEd25519();
  if (!key) return Fail(base::Error::Wrap("generate delegation key", key.error()));
  auto [it, _] = tenants_.emplace(std::string(tenant), Entry{std::move(*key), clock_.Now(), {}, {}});
  return &it->second;
}

// The entry must have a certificate. The end itself counts as expired: with valid_before 1000,
// second 999 is still good and second 1000 is not.
bool Keyring::expiredLocked(const Entry& e) const {
  const auto* cert = e.cert.Cert();
  return clock_.Now() >= FromUnixSeconds(cert->valid_before);
}

std::string Keyring::OtherKeyMessage(const sshkey::PublicKey& certified,
                                     const sshkey::PublicKey& current) const {
  return fmt::format(
      "that certificate is over {}, but this tenant's current delegation key is {} — the key "
      "changes when the control plane restarts, and when a delegation is begun and left "
      "unsigned for longer than {}. Call delegate_begin again and sign the key it returns",
      sshkey::Fingerprint(certified), sshkey::Fingerprint(current),
      base::FormatDuration(pending_grace_));
}

// Calling again returns the same key while the entry exists, and a certificate already stored
// stays in use. It does not restart the grace period, which runs from the creation of the entry.
Result<std::string> Keyring::Begin(std::string_view tenant) {
  std::lock_guard lk(mu_);
  auto e = entryLocked(tenant);
  if (!e) return Fail(e.error());
  return sshkey::AuthorizedKeyLine((*e)->key.PlainPublic());
}

Result<Delegation> Keyring::Complete(std::string_view tenant, std::string_view certificate_text,
                                     const TrustedFn& trusted) {
  // Only the entry is read under the lock. The checks, and asking `trusted` (a store
  // query) among them, run without it, so no other caller waits for the database; the
  // tenant's key is checked again before the certificate is stored.
  sshkey::Signer key;
  {
    std::lock_guard lk(mu_);
    auto e = entryLocked(tenant);
    if (!e) return Fail(e.error());
    // Copied, so the checks below can go on with this key even if the entry is swept meanwhile.
    key = (*e)->key;
  }
  auto parsed = sshkey::ParseAuthorizedKey(certificate_text);
  if (!parsed) {
    return Fail(
        "that is not an SSH certificate — paste the whole contents of the *-cert.pub file "
        "ssh-keygen wrote, on one line");
  }
  const sshkey::PublicKey cert_key = parsed->key;
  const sshkey::Certificate* cert = cert_key.Cert();
  if (cert == nullptr) {
    return Fail(
        "that is a public key, not a certificate — sign it with your own CA (`ssh-keygen -s "
        "<your-ca> -I tarno-delegation -n " +
        principal_ + " -V +8h <file>.pub`) and send the *-cert.pub it writes");
  }
  if (cert->type != sshkey::CertType::kUser) {
    return Fail(
        "that is a HOST certificate; tarno authenticates as a user, so it needs a user "
        "certificate — sign without `-h`");
  }
  // Compared before `trusted` is asked, so a certificate over some other key costs no store query.
  if (cert->key.Blob() != key.PlainPublic().Blob()) {
    return Fail(OtherKeyMessage(cert->key, key.PlainPublic()));
  }
  // Two outcomes are kept apart: an error means the question could not be answered, false means
  // the CA is not registered to this tenant.
  auto ok = trusted(cert->signature_key);
  if (!ok) {
    return Fail(base::Error::WithCause("checking which CA signed that certificate failed",
                                       ok.error()));
  }
  if (!*ok) {
    return Fail(fmt::format(
        "that certificate was signed by {}, which is not a CA registered to this tenant — your "
        "guests would refuse it too. Register that CA (`tarno ca upload`) or sign with one you "
        "have already registered",
        sshkey::Fingerprint(cert->signature_key)));
  }
  // An empty principal list is refused here as well, since the search then finds nothing.
  if (std::find(cert->principals.begin(), cert->principals.end(), principal_) ==
      cert->principals.end()) {
    return Fail(fmt::format(
        "that certificate's principals are [{}]; a guest matches the principal against the "
        "login user, so it must include {} — re-sign with `-n {}`",
        JoinSpaced(cert->principals), base::QuoteWhole(principal_), principal_));
  }
  if (const auto* opt = cert->CriticalOption("source-address")) {
    auto value = sshkey::CertOptionValue(*opt);
    return Fail(fmt::format(
        "that certificate is restricted to source-address {}, and a guest would measure that "
        "against the address of the host tarno connects from, not yours — re-sign it without "
        "`-O source-address=`",
        value ? *value : std::string("(unreadable)")));
  }
  // Runs after the checks above so that those common mistakes get their own advice; what this call
  // refuses is reported under one general heading.
  sshkey::CertCheck check;
  check.now = clock_.Now();
  check.principal = principal_;
  if (auto st = sshkey::CheckCertificate(*cert, check); !st) {
    return Fail(base::Error::Wrap("that certificate is not usable", st.error()));
  }
  // An endless certificate would keep the tenant's guests open to the server for ever (and
  // its end cannot be shown as a time): a delegation must end by itself.
  if (cert->valid_before >= kLastTellableSecond) {
    return Fail(
        "that certificate never expires, and a delegation must end by itself — re-sign it with "
        "a finite validity, such as `-V +8h`");
  }
  // Pairs the private key with the certificate before the lock is taken again, so a failure here
  // leaves the entry, and any earlier certificate in it, as it was.
  auto cert_signer = key.WithCertificate(cert_key);
  if (!cert_signer) {
    return Fail(base::Error::Wrap("that certificate does not pair with the key", cert_signer.error()));
  }

  std::lock_guard lk(mu_);
  // The entry may have been swept (or swept and begun anew) while the lock was free: the
  // certificate must still be over the tenant's current key.
  auto e = entryLocked(tenant);
  if (!e) return Fail(e.error());
  // If the entry was swept, entryLocked has just made a new key and this comparison fails. The
  // message then names that new key, which is the one the next Begin returns. If the keys match,
  // the certificate replaces any earlier one.
  if ((*e)->key.PlainPublic().Blob() != key.PlainPublic().Blob()) {
    return Fail(OtherKeyMessage(cert->key, (*e)->key.PlainPublic()));
  }
  (*e)->cert = cert_key;
  (*e)->cert_signer = std::move(*cert_signer);
  return Describe(key, cert_key);
}

// Gives nothing for an unknown tenant, an unsigned key or an expired certificate. An expired one
// is also cleared here while the key stays, so the entry counts as pending from then on and Sweep
// judges it by its age.
std::optional<sshkey::Signer> Keyring::Signer(std::string_view tenant) {
  std::lock_guard lk(mu_);
  auto it = tenants_.find(tenant);
  if (it == tenants_.end() || !it->second.cert) return std::nullopt;
  if (expiredLocked(it->second)) {
    it->second.cert = {};
    it->second.cert_signer = {};
    return std::nullopt;
  }
  return it->second.cert_signer;
}

// Applies the same conditions as Signer but changes nothing: an expired certificate is hidden, not
// cleared.
std::optional<Delegation> Keyring::Status(std::string_view tenant) {
  std::lock_guard lk(mu_);
  auto it = tenants_.find(tenant);
  if (it == tenants_.end() || !it->second.cert || expiredLocked(it->second)) return std::nullopt;
  return Describe(it->second.key, it->second.cert);
}

// The key and its creation time stay, so the same key can be signed again. An entry already older
// than the grace period goes at the next sweep.
void Keyring::Revoke(std::string_view tenant) {
  std::lock_guard lk(mu_);
  auto it = tenants_.find(tenant);
  if (it == tenants_.end()) return;
  it->second.cert = {};
  it->second.cert_signer = {};
}

size_t Keyring::Sweep() {
  std::lock_guard lk(mu_);
  const base::TimePoint now = clock_.Now();
  size_t deleted = 0;
  for (auto it = tenants_.begin(); it != tenants_.end();) {
    const Entry& e = it->second;
    // A signed entry lives until its certificate ends, an unsigned one until its grace is over.
    // With a grace of one hour, a key made at 10:00 and never signed is dropped by the first sweep
    // at or after 11:00.
    const bool drop = e.cert ? expiredLocked(e) : now >= e.began + pending_grace_;
    if (drop) {
      // erase returns the next entry, so the iterator is advanced by hand only when the entry is
      // kept.
      it = tenants_.erase(it);
      ++deleted;
    } else {
      ++it;
    }
  }
  return deleted;
}

// Blocks its caller and sweeps after each interval until WaitFor returns true, so the first sweep
// comes one interval after the start. `swept` may be empty; otherwise it gets each count, zero
// included, after Sweep has released the lock.
void RunSweeps(const base::Context& ctx, Keyring& keyring, base::Duration interval,
               const std::function<void(size_t)>& swept) {
  while (!ctx.WaitFor(interval)) {
    const size_t n = keyring.Sweep();
    if (swept) swept(n);
  }
}

}  // namespace tarno::server::delegation

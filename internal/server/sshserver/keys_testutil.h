// Test helpers: certificate authorities and the keys and certificates that tests of the
// SSH server and its users need, all made with package sshkey.
#pragma once

#include <string>
#include <vector>

#include "internal/sshkey/sshkey.h"

namespace tarno::server::sshserver::testutil {

// A CA with a fresh Ed25519 key. Aborts the test program when OpenSSL fails.
class TestCA {
 public:
  TestCA();
  const sshkey::Signer& Signer() const { return ca_; }
  const sshkey::PublicKey& Public() const { return ca_.PlainPublic(); }

  // A new Ed25519 key presenting a host certificate for `principal`, valid for ever, with
  // `key_id` (the principal when empty).
  sshkey::Signer HostKey(const std::string& principal, const std::string& key_id = "") const;

  // `key` presenting a user certificate of this CA, with `tmpl`'s fields (key, nonce and
  // signature are filled in). By default: principals {"tester"}, serial 1, key id "test",
  // valid for ever.
  sshkey::Signer UserCert(const sshkey::Signer& key, sshkey::Certificate tmpl) const;
  sshkey::Signer UserCert(const sshkey::Signer& key) const;

 private:
  sshkey::Signer ca_;
};

// A certificate template with the defaults above.
sshkey::Certificate UserTemplate();

// A new Ed25519 key; aborts on failure.
sshkey::Signer NewKey();

// `cert` with one bit of its CA signature flipped: it still parses, but no longer verifies.
sshkey::PublicKey SpoilSignature(const sshkey::PublicKey& cert);

}  // namespace tarno::server::sshserver::testutil

/*
 * Makes Ed25519 keys and signs host and user certificates for tests. A template gets the public
 * key, the CA's key signs it, and the certificate is then joined to the key's own signer. Failures
 * end the process through Must, so callers receive plain values and have no Result to check.
 */
#include "internal/server/sshserver/keys_testutil.h"

#include <cstdio>
#include <cstdlib>

namespace tarno::server::sshserver::testutil {

namespace {

template <typename T>
T Must(base::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "keys_testutil: %s: %s\n", what, r.error().c_str());
    std::abort();
  }
  return std::move(*r);
}

}  // namespace

sshkey::Signer NewKey() { return Must(sshkey::GenerateEd25519(), "generate key"); }

TestCA::TestCA() : ca_(NewKey()) {}

sshkey::Signer TestCA::HostKey(const std::string& principal, const std::string& key_id) const {
  sshkey::Signer key = NewKey();
  sshkey::Certificate tmpl;
  tmpl.key = key.PlainPublic();
  tmpl.serial = 7;
  tmpl.type = sshkey::CertType::kHost;
  tmpl.key_id = key_id.empty() ? principal : key_id;
  tmpl.principals = {principal};
  tmpl.valid_after = 0;
  tmpl.valid_before = sshkey::kCertForever;
  auto cert = Must(sshkey::SignCertificate(tmpl, ca_, sshkey::SystemRandom), "sign host cert");
  return Must(key.WithCertificate(cert), "host cert signer");
}

sshkey::Certificate UserTemplate() {
  sshkey::Certificate tmpl;
  tmpl.serial = 1;
  tmpl.type = sshkey::CertType::kUser;
  tmpl.key_id = "test";
  tmpl.principals = {"tester"};
  tmpl.valid_after = 0;
  tmpl.valid_before = sshkey::kCertForever;
  return tmpl;
}

sshkey::Signer TestCA::UserCert(const sshkey::Signer& key, sshkey::Certificate tmpl) const {
  // The key goes in before signing, because the signature covers it. The template is a by-value
  // copy, so the caller's own stays unchanged and can be used for several keys.
  tmpl.key = key.PlainPublic();
  auto cert = Must(sshkey::SignCertificate(tmpl, ca_, sshkey::SystemRandom), "sign user cert");
  return Must(key.WithCertificate(cert), "user cert signer");
}

sshkey::Signer TestCA::UserCert(const sshkey::Signer& key) const {
  return UserCert(key, UserTemplate());
}

sshkey::PublicKey SpoilSignature(const sshkey::PublicKey& cert) {
  std::string blob = cert.Blob();
  // No length prefix changes, so the blob still splits into the same fields.
  blob[blob.size() - 5] ^= 0x01;  // inside the signature's last field
  return Must(sshkey::ParsePublicKey(blob), "parse spoiled cert");
}

}  // namespace tarno::server::sshserver::testutil

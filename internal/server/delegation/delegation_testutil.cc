/*
 * Builds a certificate from CertFields, signs it with the given CA and returns it as an
 * authorized_keys line; a failure on the way ends the process, so callers have no error to handle.
 */
#include "internal/server/delegation/delegation_testutil.h"

#include <cstdio>
#include <cstdlib>

namespace tarno::server::delegation::testutil {

namespace {

// Rounds down to whole seconds; a default TimePoint gives 0.
uint64_t Seconds(base::TimePoint t) {
  return static_cast<uint64_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

[[noreturn]] void Abort(const std::string& what) {
  std::fprintf(stderr, "SignUserCert: %s\n", what.c_str());
  std::abort();
}

}  // namespace

std::string SignUserCert(const sshkey::Signer& ca, const CertFields& f) {
  auto key = sshkey::ParseAuthorizedKey(f.key_line);
  if (!key) Abort(key.error().Text());
  sshkey::Certificate tmpl;
  tmpl.key = key->key;
  tmpl.type = f.type;
  tmpl.key_id = f.key_id;
  tmpl.serial = f.serial;
  tmpl.principals = f.principals;
  tmpl.valid_after = Seconds(f.valid_after);
  // The raw value wins when set, and valid_before is then ignored.
  tmpl.valid_before = f.valid_before_raw ? *f.valid_before_raw : Seconds(f.valid_before);
  tmpl.critical_options = f.critical_options;
  auto cert = sshkey::SignCertificate(tmpl, ca, sshkey::SystemRandom);
  if (!cert) Abort(cert.error().Text());
  return sshkey::AuthorizedKeyLine(*cert);
}

}  // namespace tarno::server::delegation::testutil

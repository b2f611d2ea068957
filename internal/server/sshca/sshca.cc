/*
 * Assembles a CA from two stored keys, generates new Ed25519 keys in the form they are stored in,
 * and signs host certificates. CA::New obtains both keys through LoadOrCreate, which calls
 * GenerateHostKey when a file does not exist, so that function also makes the user CA key.
 * SignHostCert only adds the system random source; SignHostCertWith does the work and takes the
 * time from its caller.
 */
#include "internal/server/sshca/sshca.h"

#include <algorithm>

namespace tarno::server::sshca {

using base::Fail;
using base::Failw;
using base::Result;

Result<CA> CA::New(const std::string& ca_path, const std::string& host_key_path,
                   std::string_view kek, base::Logger& log) {
  auto user_ca = LoadOrCreate(ca_path, kek, log);
  if (!user_ca) return Failw(user_ca.error(), "ssh user CA");
  // Runs after the CA key is settled, so a failure here can leave a newly created CA file on disk,
  // which the next start loads.
  auto host_key = LoadOrCreate(host_key_path, kek, log);
  if (!host_key) return Failw(host_key.error(), "ssh host key");
  return CA(std::move(*user_ca), std::move(*host_key));
}

std::string CA::HostCAAuthorizedKey() const {
  return sshkey::AuthorizedKeyLine(user_ca_.PlainPublic()) + "\n";
}

Result<GeneratedKey> GenerateHostKey() {
  auto key = sshkey::GenerateEd25519();
  if (!key) return Failw(key.error(), "generate ssh key");
  auto pem = sshkey::MarshalPrivateKey(*key, "");
  if (!pem) return Failw(pem.error(), "marshal ssh key");
  // The signer is read back from the text that will be stored, so what is used now is
  // exactly what the next start loads.
  auto signer = sshkey::ParsePrivateKey(*pem);
  if (!signer) return Failw(signer.error(), "new signer");
  // The text is moved out only now, after the signer has been parsed from it.
  return GeneratedKey{std::move(*pem), std::move(*signer)};
}

Result<sshkey::PublicKey> SignHostCert(const sshkey::Signer& ca,
                                       const sshkey::PublicKey& host_pub,
                                       const std::vector<std::string>& principals,
                                       std::string_view key_id, base::Clock::TimePoint now,
                                       base::Duration ttl) {
  return detail::SignHostCertWith(ca, host_pub, principals, key_id, now, ttl,
                                  sshkey::SystemRandom);
}

namespace detail {

Result<sshkey::PublicKey> SignHostCertWith(const sshkey::Signer& ca,
                                           const sshkey::PublicKey& host_pub,
                                           const std::vector<std::string>& principals,
                                           std::string_view key_id, base::Clock::TimePoint now,
                                           base::Duration ttl, const sshkey::RandomFill& random) {
  unsigned char serial[8];
  // A failing source ends the call before anything is signed.
  if (auto st = random(serial); !st) return Fail(st.error());
  sshkey::Certificate tmpl;
  tmpl.key = host_pub;
  // The first byte ends up highest: 00 00 00 00 00 00 01 02 gives 258.
  for (unsigned char b : serial) tmpl.serial = (tmpl.serial << 8) | b;
  tmpl.type = sshkey::CertType::kHost;
  tmpl.key_id = std::string(key_id);
  tmpl.principals = principals;
  // Whole seconds, no back-dating: valid from the signing second itself.
  const int64_t from = std::max<int64_t>(
      0, std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  // A clock before 1970 was raised to 0 above, so this cast cannot wrap to a huge start time.
  tmpl.valid_after = static_cast<uint64_t>(from);
  // Counts from the rounded-down start and drops any fraction of ttl: signing at 1000.7 s with
  // 90.5 s gives 1000 to 1090.
  tmpl.valid_before =
      tmpl.valid_after +
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(ttl).count());
  return sshkey::SignCertificate(tmpl, ca, random);
}

}  // namespace detail

}  // namespace tarno::server::sshca

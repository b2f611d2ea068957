// What start-up hands the guest SSH dialer, over a real store file.
#include "internal/server/boot/guest_ssh.h"

#include <gtest/gtest.h>

#include "internal/server/boot/gate_testutil.h"
#include "internal/server/store/store.h"

namespace tarno::server::boot {
namespace {

TEST(GuestSSH, FrozenCAFingerprints) {
  store::VM row;
  EXPECT_TRUE(FrozenCAFingerprints(row).empty());  // none recorded
  row.TrustedCAs = std::vector<store::TrustedCA>{};
  // An empty list and an absent one give the same result.
  EXPECT_TRUE(FrozenCAFingerprints(row).empty());
  // The input is deliberately out of alphabetical order with a blank fingerprint in the middle, so
  // sorting or dropping entries would fail the comparison.
  row.TrustedCAs = std::vector<store::TrustedCA>{
      {"b", "SHA256:bbbb", "ssh-ed25519 B"}, {"odd", "", "garbage"}, {"a", "SHA256:aaaa", "x"}};
  EXPECT_EQ(FrozenCAFingerprints(row), (std::vector<std::string>{"SHA256:bbbb", "", "SHA256:aaaa"}));
}

TEST(GuestSSH, VMLookupSeesOnlyTheTenantsLiveVMs) {
  testutil::StoreWorld w;
  const std::string alice = w.Tenant("alice@example.test");
  const std::string bob = w.Tenant("bob@example.test");
  const std::string host = w.Host(alice);
  const std::string id = w.VM(host, "web1");
  auto gs = StoreForGate(w.st());
  // The lookup refers to *gs, so gs must stay alive as long as the lookup is used.
  vmssh::VMLookup lookup = VMLookup(*gs);

  auto vm = lookup(alice, "web1");
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->HostID, host);
  EXPECT_EQ(vm->VMID, id);
  EXPECT_FALSE(vm->HostCertified);
  EXPECT_EQ(vm->HostCert, "");
  // StoreWorld creates its VMs with an empty CA list, hence no fingerprints.
  EXPECT_TRUE(vm->TrustedCAFingerprints.empty());

  // The lookup made earlier is used again after this write, which shows that it reads the row on
  // each call.
  ASSERT_TRUE(w.st().RecordVMHostKey(id, host, "ssh-ed25519 AAAA", "cert-text\n"));
  vm = lookup(alice, "web1");
  ASSERT_TRUE(vm);
  EXPECT_TRUE(vm->HostCertified);
  EXPECT_EQ(vm->HostCert, "cert-text\n");

  EXPECT_FALSE(lookup(bob, "web1"));    // another tenant's
  EXPECT_FALSE(lookup(alice, "web2"));  // no such VM
  // The same tenant and name were found above, so the miss below can come only from the tombstone.
  ASSERT_TRUE(w.st().TombstoneVM(id));
  EXPECT_FALSE(lookup(alice, "web1"));  // tombstoned
}

TEST(GuestSSH, DelegatedCreds) {
  testutil::StoreWorld w;
  const std::string alice = w.Tenant("alice@example.test");
  auto keyring = std::make_shared<delegation::Keyring>(base::SystemClock(), "ubuntu");
  DelegatedCreds creds(keyring, w.st());
  EXPECT_FALSE(creds.Delegated(alice));
  auto has = creds.TenantHasUserCA(alice);
  // Two separate checks: the first that the store could answer, the second what it answered.
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
  // This one key serves twice: its public half is registered as the tenant's user CA, and it signs
  // the delegation certificate further down.
  auto ca = sshkey::GenerateEd25519();
  ASSERT_TRUE(ca);
  ASSERT_TRUE(w.st().AddTenantUserCA(alice, sshkey::AuthorizedKeyLine(ca->PlainPublic()), "",
                                     "laptop", "test"));
  has = creds.TenantHasUserCA(alice);
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);

  // A completed delegation is the signer, presenting its certificate.
  auto pub = keyring->Begin(alice);
  ASSERT_TRUE(pub);
  // Begin hands out a public key as text; it is parsed so that the certificate can be issued for
  // that very key.
  auto key = sshkey::ParseAuthorizedKey(*pub);
  ASSERT_TRUE(key);
  sshkey::Certificate tmpl;
  tmpl.key = key->key;
  tmpl.type = sshkey::CertType::kUser;
  tmpl.key_id = "tarno-delegation";
  // The same user name that the keyring was constructed with.
  tmpl.principals = {"ubuntu"};
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The window opens 60 seconds ago and closes in an hour, so the present lies well inside it: a
  // now of 10000 gives 9940 to 13600.
  tmpl.valid_after = static_cast<uint64_t>(now - 60);
  tmpl.valid_before = static_cast<uint64_t>(now + 3600);
  auto cert = sshkey::SignCertificate(tmpl, *ca, sshkey::SystemRandom);
  ASSERT_TRUE(cert);
  // The callback accepts whatever key it is given, so this test does not depend on the CA
  // registered in the store.
  auto done = keyring->Complete(alice, sshkey::AuthorizedKeyLine(*cert),
                                [](const sshkey::PublicKey&) -> base::Result<bool> { return true; });
  ASSERT_TRUE(done) << done.error().Text();
  auto signer = creds.Delegated(alice);
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->Public(), *cert);
  // creds shares the keyring with the test, so the revocation shows through it without building it
  // anew.
  keyring->Revoke(alice);
  EXPECT_FALSE(creds.Delegated(alice));
}

}  // namespace
}  // namespace tarno::server::boot

// The keyring on a fake clock with certificates signed here by real CA keys.
#include "internal/server/delegation/keyring.h"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "internal/server/delegation/delegation_testutil.h"

namespace tarno::server::delegation {
namespace {

using namespace std::chrono_literals;
using testutil::CertFields;
using testutil::SignUserCert;

// Each test gets its own fake clock, an empty keyring for the login user "ubuntu" and two fresh CA
// keys. ca_ plays the CA registered to the tenant and other_ca_ an unregistered one. Time moves
// only when a test advances clock_, so ages and expiries can be checked to the nanosecond.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = sshkey::GenerateEd25519();
    ASSERT_TRUE(ca);
    ca_ = *ca;
    auto other = sshkey::GenerateEd25519();
    ASSERT_TRUE(other);
    other_ca_ = *other;
  }

  // Trusts exactly ca_.
  TrustedFn Trusts() const {
    // The CA's key is captured by value, so the callback does not refer back to the fixture. It is
    // compared without any certificate, as the bare public key.
    return [ca = ca_.PlainPublic()](const sshkey::PublicKey& k) -> base::Result<bool> {
      return k == ca;
    };
  }

  // A user certificate over the tenant's current key, valid from now for 8 hours.
  CertFields Fields(const std::string& tenant) {
    // Begin makes the tenant's entry if there is none, so this helper can start the pending grace
    // at the clock's current time. With an entry present it returns the same key, which is why a
    // test may call it repeatedly and still sign over the right key.
    auto line = ring_.Begin(tenant);
    EXPECT_TRUE(line);
    CertFields s;
    // A failed Begin leaves an empty key line, so the failure is reported above without reading a
    // value that is not there.
    s.key_line = line ? *line : "";
    // Starting a minute in the past keeps the current time inside the window, not on its edge.
    s.valid_after = clock_.Now() - 1min;
    s.valid_before = clock_.Now() + 8h;
    return s;
  }

  // Must stay declared before ring_, which keeps a reference to it: members are destroyed in
  // reverse order, so the clock outlives the keyring.
  base::FakeClock clock_;
  Keyring ring_{clock_, "ubuntu"};
  sshkey::Signer ca_, other_ca_;
};

// The key must be stable because the user signs it outside the server and comes back later. A
// second Begin that made a new key would invalidate a certificate already being signed.
TEST_F(KeyringTest, BeginKeepsTheKeyWhileTheEntryLives) {
  auto first = ring_.Begin("acme");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("ssh-ed25519 ")) << *first;
  // The text is the bare key line; a caller that wants a line break adds its own.
  EXPECT_EQ(first->find('\n'), std::string::npos);
  EXPECT_EQ(ring_.Begin("acme").value(), *first);
  EXPECT_NE(ring_.Begin("other").value(), *first);

  auto done = ring_.Complete("acme", SignUserCert(ca_, Fields("acme")), Trusts());
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(ring_.Begin("acme").value(), *first) << "a completed delegation keeps its key";
}

TEST_F(KeyringTest, CompleteDescribesTheDelegation) {
  CertFields s = Fields("acme");
  s.key_id = "tarno-delegation";
  // Close to the top of uint64_t, so a detour through another number type would show: it does not
  // fit int64_t, and the nearest double is 18446744073709551616.
  s.serial = 18446744073709551000u;
  // The required user comes second, so the check has to search the whole list and not just its
  // first entry.
  s.principals = {"root", "ubuntu"};
  s.valid_before = clock_.Now() + 8h + 500ms;  // whole seconds in the certificate
  // The certificate is wrapped as it might be pasted from a file: a comment line before it, a
  // trailing comment after it and a final newline. None of these may affect the result.
  auto d = ring_.Complete("acme", "# a comment line\n" + SignUserCert(ca_, s) + " me@laptop\n",
                          Trusts());
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->PublicKey, s.key_line);
  EXPECT_EQ(d->CAFingerprint, sshkey::Fingerprint(ca_.PlainPublic()));
  EXPECT_EQ(d->KeyID, "tarno-delegation");
  EXPECT_EQ(d->Serial, 18446744073709551000u);
  EXPECT_EQ(d->Principals, (std::vector<std::string>{"root", "ubuntu"}));
  // The extra 500ms is gone because certificate times are whole seconds. The two sides agree as
  // long as the fake clock stands in the first half of a second, where adding 500ms does not reach
  // the next one.
  EXPECT_EQ(d->ExpiresAt, std::chrono::floor<std::chrono::seconds>(clock_.Now() + 8h));

  auto status = ring_.Status("acme");
  ASSERT_TRUE(status);
  // Delegation's defaulted comparison covers all of its fields, so Status must report exactly what
  // Complete returned.
  EXPECT_EQ(*status, *d);
  auto signer = ring_.Signer("acme");
  ASSERT_TRUE(signer);
  // Public() carries the certificate while PlainPublic() is the key beneath it. This is an ASSERT
  // because the next line reads through the pointer.
  ASSERT_NE(signer->Public().Cert(), nullptr);
  EXPECT_EQ(signer->Public().Cert()->serial, s.serial);
  EXPECT_EQ(sshkey::AuthorizedKeyLine(signer->PlainPublic()), s.key_line);
  // The signer signs with the delegation key.
  auto sig = signer->Sign("challenge");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(signer->PlainPublic().Verify("challenge", *sig));

  // A second completion replaces the first.
  s.serial = 7;
  ASSERT_TRUE(ring_.Complete("acme", SignUserCert(ca_, s), Trusts()));
  EXPECT_EQ(ring_.Status("acme")->Serial, 7u);
  // Completing one tenant's delegation must give another tenant nothing.
  EXPECT_FALSE(ring_.Status("other"));
  EXPECT_FALSE(ring_.Signer("other"));
}

// Every row runs against the same keyring and tenant and starts from Fields, which would pass,
// changing just what the row is about. The whole message is compared, since it is what tells the
// user how to re-sign.
TEST_F(KeyringTest, CompleteRefusesWithWhatToDo) {
  const std::string fp_ca = sshkey::Fingerprint(ca_.PlainPublic());
  const std::string fp_other = sshkey::Fingerprint(other_ca_.PlainPublic());
  auto stranger = sshkey::GenerateEd25519();
  ASSERT_TRUE(stranger);
  const std::string stranger_line = sshkey::AuthorizedKeyLine(stranger->PlainPublic());
  // Made before the table so that each row signs over this one key and the expected texts can
  // contain its fingerprint.
  const std::string current = ring_.Begin("acme").value();
  const std::string fp_current = sshkey::Fingerprint(sshkey::ParseAuthorizedKey(current)->key);

  struct Case {
    std::string name;
    // A function, not a string, so that the certificate is built when its row runs.
    std::function<std::string()> text;  // the certificate text sent
    std::string want;
    TrustedFn trusted = nullptr;  // default: trusts ca_
  } cases[] = {
      {"garbage", [] { return std::string("hello there"); },
       "that is not an SSH certificate — paste the whole contents of the *-cert.pub file "
       "ssh-keygen wrote, on one line"},
      {"a plain key", [&] { return current; },
       "that is a public key, not a certificate — sign it with your own CA (`ssh-keygen -s "
       "<your-ca> -I tarno-delegation -n ubuntu -V +8h <file>.pub`) and send the *-cert.pub "
       "it writes"},
      {"a host certificate",
       [&] {
         // The key, CA and times stay valid, so the certificate type alone can cause the refusal.
         CertFields s = Fields("acme");
         s.type = sshkey::CertType::kHost;
         return SignUserCert(ca_, s);
       },
       "that is a HOST certificate; tarno authenticates as a user, so it needs a user "
       "certificate — sign without `-h`"},
      {"another key",
       [&] {
         // Signed by the trusted CA over a key the keyring never made, so only the key is wrong.
         // The 1h0m0s in the expected text is the default pending grace.
         CertFields s = Fields("acme");
         s.key_line = stranger_line;
         return SignUserCert(ca_, s);
       },
       "that certificate is over " + sshkey::Fingerprint(stranger->PlainPublic()) +
           ", but this tenant's current delegation key is " + fp_current +
           " — the key changes when the control plane restarts, and when a delegation is "
           "begun and left unsigned for longer than 1h0m0s. Call delegate_begin again and "
           "sign the key it returns"},
      {"an unregistered CA", [&] { return SignUserCert(other_ca_, Fields("acme")); },
       "that certificate was signed by " + fp_other +
           ", which is not a CA registered to this tenant — your guests would refuse it too. "
           "Register that CA (`tarno ca upload`) or sign with one you have already registered"},
      {"the CA lookup fails", [&] { return SignUserCert(ca_, Fields("acme")); },
       "checking which CA signed that certificate failed",
       [](const sshkey::PublicKey&) -> base::Result<bool> { return base::Fail("db locked"); }},
      {"no principals",
       [&] {
         CertFields s = Fields("acme");
         s.principals = {};
         return SignUserCert(ca_, s);
       },
       "that certificate's principals are []; a guest matches the principal against the login "
       "user, so it must include \"ubuntu\" — re-sign with `-n ubuntu`"},
      {"other principals",
       [&] {
         // "Ubuntu" differs from the required user in case alone, so the match has to be
         // case-sensitive. Two names also show how the message prints a list: in brackets, parted
         // by a space.
         CertFields s = Fields("acme");
         s.principals = {"root", "Ubuntu"};
         return SignUserCert(ca_, s);
       },
       "that certificate's principals are [root Ubuntu]; a guest matches the principal against "
       "the login user, so it must include \"ubuntu\" — re-sign with `-n ubuntu`"},
      {"source-address",
       [&] {
         // This critical option has its own message, which quotes the value unchanged, both
         // addresses included. The force-command row gets the general text for unsupported options
         // instead.
         CertFields s = Fields("acme");
         s.critical_options = {sshkey::StringOption("source-address", "10.0.0.0/8,::1")};
         return SignUserCert(ca_, s);
       },
       "that certificate is restricted to source-address 10.0.0.0/8,::1, and a guest would "
       "measure that against the address of the host tarno connects from, not yours — re-sign "
       "it without `-O source-address=`"},
      {"force-command",
       [&] {
         CertFields s = Fields("acme");
         s.critical_options = {sshkey::StringOption("force-command", "/bin/true")};
         return SignUserCert(ca_, s);
       },
       "that certificate is not usable: ssh: unsupported critical option \"force-command\" in "
       "certificate"},
      {"expired",
       [&] {
         // The window is still 8 hours long, from 9 hours ago to 1 hour ago, so it is well formed
         // but over.
         CertFields s = Fields("acme");
         s.valid_after = clock_.Now() - 9h;
         s.valid_before = clock_.Now() - 1h;
         return SignUserCert(ca_, s);
       },
       "that certificate is not usable: ssh: cert has expired"},
      {"expiring this very second",
       [&] {
         // valid-before is exclusive: a certificate whose valid-before equals the current time has
         // already expired.
         CertFields s = Fields("acme");
         s.valid_before = clock_.Now();
         return SignUserCert(ca_, s);
       },
       "that certificate is not usable: ssh: cert has expired"},
      {"not yet valid",
       [&] {
         // valid_before stays 8 hours ahead, so the window is a real one that opens in an hour.
         CertFields s = Fields("acme");
         s.valid_after = clock_.Now() + 1h;
         return SignUserCert(ca_, s);
       },
       "that certificate is not usable: ssh: cert is not yet valid"},
      {"valid for ever",
       [&] {
         CertFields s = Fields("acme");
         s.valid_before_raw = sshkey::kCertForever;
         return SignUserCert(ca_, s);
       },
       "that certificate never expires, and a delegation must end by itself — re-sign it with "
       "a finite validity, such as `-V +8h`"},
      {"valid beyond any representable time",
       [&] {
         // 2^62 is not the "forever" value, so comparing with that constant is not enough. It is
         // about 4.6e18 seconds, while a signed 64-bit count of nanoseconds ends near 9.2e9
         // seconds, so converting it unchecked could wrap to a wrong date.
         CertFields s = Fields("acme");
         s.valid_before_raw = uint64_t{1} << 62;
         return SignUserCert(ca_, s);
       },
       "that certificate never expires, and a delegation must end by itself — re-sign it with "
       "a finite validity, such as `-V +8h`"},
  };
  for (const auto& c : cases) {
    // A row without its own callback trusts ca_; the lookup row brings one that fails, to tell an
    // error from a plain "not registered".
    auto got = ring_.Complete("acme", c.text(), c.trusted ? c.trusted : Trusts());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
    EXPECT_FALSE(ring_.Status("acme")) << c.name << ": a refusal leaves nothing live";
    // Begin returning the same key after each row shows that a refusal leaves the entry alone,
    // which the later rows rely on.
    EXPECT_EQ(ring_.Begin("acme").value(), current) << c.name << ": nor a new key";
  }
}

TEST_F(KeyringTest, RefusalKeepsAnEarlierDelegation) {
  ASSERT_TRUE(ring_.Complete("acme", SignUserCert(ca_, Fields("acme")), Trusts()));
  const auto before = ring_.Status("acme");
  // Two empty optionals compare equal, so without this check the last comparison could pass with
  // no delegation at all.
  ASSERT_TRUE(before);
  // Both certificates are over the same key with the same window; the signing CA is what gets the
  // second one refused.
  EXPECT_FALSE(ring_.Complete("acme", SignUserCert(other_ca_, Fields("acme")), Trusts()));
  EXPECT_EQ(ring_.Status("acme"), before);
}

TEST_F(KeyringTest, CompleteWithoutEntryMakesAKeyAndFailsOnTheOldOne) {
  // A certificate for a key from before a restart: the new keyring has never seen it.
  CertFields s = Fields("acme");
  // A second keyring on the same clock stands in for the restarted server: its map is empty, so
  // Complete has to make a key before it can compare.
  Keyring restarted(clock_, "ubuntu");
  auto got = restarted.Complete("acme", SignUserCert(ca_, s), Trusts());
  ASSERT_FALSE(got);
  // Returns the key Complete has just made, which lets the test work out the fingerprint the
  // message must show.
  auto line = restarted.Begin("acme");
  ASSERT_TRUE(line);
  EXPECT_NE(*line, s.key_line);
  const std::string fp_old = sshkey::Fingerprint(sshkey::ParseAuthorizedKey(s.key_line)->key);
  const std::string fp_new = sshkey::Fingerprint(sshkey::ParseAuthorizedKey(*line)->key);
  EXPECT_NE(fp_old, fp_new);
  EXPECT_TRUE(got.error().Text().starts_with("that certificate is over " + fp_old +
                                             ", but this tenant's current delegation key is " +
                                             fp_new + " — "))
      << got.error().Text();
  EXPECT_NE(got.error().Text().find("longer than 1h0m0s."), std::string::npos);
}

TEST_F(KeyringTest, TheStoreIsAskedWithoutTheLock) {
  const std::string cert = SignUserCert(ca_, Fields("acme"));
  // Another tenant's call from inside the callback would wait for ever (and the test time
  // out) if Complete held the keyring's lock across it.
  bool asked = false;
  auto got = ring_.Complete("acme", cert, [&](const sshkey::PublicKey& k) -> base::Result<bool> {
    asked = true;
    // Begin takes the same mutex even though it is for another tenant, so the call would block if
    // Complete still held it.
    EXPECT_TRUE(ring_.Begin("beta"));
    // The certificate is stored only after the callback has approved its CA, so nothing is live
    // yet.
    EXPECT_FALSE(ring_.Status("acme"));
    return k == ca_.PlainPublic();
  });
  // Had the callback never run, the checks inside it would have proved nothing.
  ASSERT_TRUE(asked);
  ASSERT_TRUE(got) << got.error().Text();
}

// The lock is free during the callback, so the entry can be deleted and made anew in that time.
// Complete must look the tenant up again afterwards and compare keys once more, or it would attach
// the certificate to a key it was not signed for.
TEST_F(KeyringTest, AKeySweptWhileTheStoreIsAskedIsNotDelegated) {
  CertFields s = Fields("acme");
  const std::string cert = SignUserCert(ca_, s);
  std::string replacement;
  auto got = ring_.Complete("acme", cert, [&](const sshkey::PublicKey&) -> base::Result<bool> {
    // Brings the entry to exactly one hour old with no certificate, so the sweep takes it. The
    // certificate has 7 hours left, so expiry cannot be the reason for the refusal.
    clock_.Advance(kDefaultPendingGrace);
    EXPECT_EQ(ring_.Sweep(), 1u);
    replacement = ring_.Begin("acme").value();
    return true;
  });
  ASSERT_FALSE(got);
  EXPECT_NE(replacement, s.key_line);
  EXPECT_TRUE(got.error().Text().starts_with(
      "that certificate is over " +
      sshkey::Fingerprint(sshkey::ParseAuthorizedKey(s.key_line)->key) +
      ", but this tenant's current delegation key is " +
      sshkey::Fingerprint(sshkey::ParseAuthorizedKey(replacement)->key)))
      << got.error().Text();
  EXPECT_FALSE(ring_.Status("acme"));
  // The replacement key survives the refused completion and can still be signed.
  EXPECT_EQ(ring_.Begin("acme").value(), replacement);
}

TEST_F(KeyringTest, RevokeDropsTheCertificateAndKeepsTheKeyUntilTheSweep) {
  const std::string key = ring_.Begin("acme").value();
  clock_.Advance(50min);
  ASSERT_TRUE(ring_.Complete("acme", SignUserCert(ca_, Fields("acme")), Trusts()));
  ring_.Revoke("acme");
  // Revoking a tenant that has no entry does nothing.
  ring_.Revoke("nobody");
  EXPECT_FALSE(ring_.Status("acme"));
  EXPECT_FALSE(ring_.Signer("acme"));
  EXPECT_EQ(ring_.Begin("acme").value(), key);
  // The key's age counts from its making, not from the revocation.
  clock_.Advance(9min + 59s);
  EXPECT_EQ(ring_.Sweep(), 0u);
  clock_.Advance(1s);
  EXPECT_EQ(ring_.Sweep(), 1u);
  EXPECT_NE(ring_.Begin("acme").value(), key);
}

TEST_F(KeyringTest, ExpiryWhileDelegated) {
  CertFields s = Fields("acme");
  // Two hours is twice the pending grace, so the entry outgrows the grace while its certificate is
  // still valid.
  s.valid_before = clock_.Now() + 2h;
  ASSERT_TRUE(ring_.Complete("acme", SignUserCert(ca_, s), Trusts()));
  clock_.Advance(2h - 1s);
  EXPECT_TRUE(ring_.Status("acme"));
  EXPECT_EQ(ring_.Sweep(), 0u) << "a live delegation outlasts the pending grace";
  clock_.Advance(1s);
  EXPECT_FALSE(ring_.Status("acme")) << "not live at valid-before";
  // The sweep uses the same boundary as Status: at valid-before itself the entry goes.
  EXPECT_EQ(ring_.Sweep(), 1u);
  EXPECT_FALSE(ring_.Signer("acme"));

  // Signer drops an expired certificate; the key stays.
  const std::string key = ring_.Begin("beta").value();
  // Begin has already made beta's key at this same clock time, so its age and the certificate's
  // hour run out together.
  CertFields b = Fields("beta");
  b.valid_before = clock_.Now() + 1h;
  ASSERT_TRUE(ring_.Complete("beta", SignUserCert(ca_, b), Trusts()));
  clock_.Advance(1h);
  EXPECT_FALSE(ring_.Signer("beta"));
  EXPECT_EQ(ring_.Begin("beta").value(), key);
  // Signer removed the certificate, so the entry counts as pending; its key is exactly one hour
  // old, which is enough to delete it.
  EXPECT_EQ(ring_.Sweep(), 1u) << "its pending grace has run out too";
}

// Entry a is made at 0 and b at 30min. At 60min less 1ns both stay; at 60min a goes and b, 30
// minutes old, stays.
TEST_F(KeyringTest, SweepRemovesPendingEntriesExactlyAtTheGrace) {
  const std::string a = ring_.Begin("a").value();
  clock_.Advance(30min);
  const std::string b = ring_.Begin("b").value();
  clock_.Advance(30min - 1ns);
  EXPECT_EQ(ring_.Sweep(), 0u);
  clock_.Advance(1ns);
  EXPECT_EQ(ring_.Sweep(), 1u);
  // This makes a new entry for a at 60min, which is why the last sweep finds two entries again.
  EXPECT_NE(ring_.Begin("a").value(), a);
  EXPECT_EQ(ring_.Begin("b").value(), b);
  clock_.Advance(5h);  // a jump far past both
  EXPECT_EQ(ring_.Sweep(), 2u);
}

TEST_F(KeyringTest, RunSweepsSweepsEveryIntervalUntilTheContextEnds) {
  const std::string key = ring_.Begin("acme").value();
  // The entry is overdue before the loop starts, so the first sweep deletes it.
  clock_.Advance(kDefaultPendingGrace);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> sweeps;
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread loop([&] {
    // The interval passes in real time, as nothing advances the fake clock while the loop runs.
    // The callback runs on the loop's thread, hence the mutex around the results.
    RunSweeps(ctx, ring_, 1ms, [&](size_t n) {
      std::lock_guard lk(mu);
      sweeps.push_back(n);
      cv.notify_all();
    });
  });
  {
    std::unique_lock lk(mu);
    // Waiting for two sweeps shows that the loop goes on after the first; the 10s limit turns a
    // stalled loop into a failure.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return sweeps.size() >= 2; }));
    EXPECT_EQ(sweeps[0], 1u);
    EXPECT_EQ(sweeps[1], 0u);
  }
  ctx.Cancel();
  // Returns only once RunSweeps has seen the cancellation. The thread uses this test's locals by
  // reference, so it has to end before they do.
  loop.join();
  EXPECT_NE(ring_.Begin("acme").value(), key);
}

}  // namespace
}  // namespace tarno::server::delegation

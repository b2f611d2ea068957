// Revoked certificates, tenants' user CAs and personal access tokens.
#include <gtest/gtest.h>

#include "internal/base/timefmt.h"
#include "internal/server/store/store_testutil.h"

namespace tarno::server::store {
namespace {

using namespace std::chrono_literals;
using testutil::StoreFixture;

// ---- Revocations ----

struct RevocationTest : StoreFixture {};

// Serial 7 is revoked twice for t1 and once for t2. The repeat an hour later succeeds but adds no
// row, so t1 lists one entry while the table holds two: tenant and serial together identify a
// revocation.
TEST_F(RevocationTest, PerTenantAndFirstReasonStays) {
  ASSERT_TRUE(store->RevokeSSHCert("t1", 7, "lost laptop"));
  clock.Advance(1h);
  ASSERT_TRUE(store->RevokeSSHCert("t1", 7, "second try"));
  ASSERT_TRUE(store->RevokeSSHCert("t2", 7, "theirs"));

  auto t1 = store->ListRevokedSSHCerts("t1");
  ASSERT_TRUE(t1);
  ASSERT_EQ(t1->size(), 1u);
  // The expected time is the clock's value before the one-hour advance. A repeat that rewrote the
  // row would show 01:00:00 and "second try".
  EXPECT_EQ((*t1)[0], (RevokedCert{7, *base::ParseTime("2026-01-01T00:00:00Z"), "lost laptop"}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM revoked_ssh_certs"), 2);

  EXPECT_TRUE(*store->IsSSHCertRevoked("t1", 7));
  EXPECT_TRUE(*store->IsSSHCertRevoked("t2", 7));
  // Neither a tenant without a row for the serial nor a neighbouring serial of t1 matches.
  EXPECT_FALSE(*store->IsSSHCertRevoked("t3", 7));
  EXPECT_FALSE(*store->IsSSHCertRevoked("t1", 8));
}

// Serials are unsigned 64-bit numbers, but SQLite integers are signed. The upper half of the range
// is therefore stored as negative numbers with the same bits and has to read back as the original
// value.
TEST_F(RevocationTest, TopBitSerialsKeepTheirBits) {
  const uint64_t big = UINT64_MAX, mid = uint64_t{1} << 63;
  ASSERT_TRUE(store->RevokeSSHCert("t1", big, ""));
  ASSERT_TRUE(store->RevokeSSHCert("t1", mid, ""));
  ASSERT_TRUE(store->RevokeSSHCert("t1", 1, ""));
  // As signed numbers, mid (1 << 63) is INT64_MIN, big (UINT64_MAX) is -1 and 1 stays 1, so mid
  // sorts lowest in the table.
  EXPECT_EQ(QueryInt("SELECT serial FROM revoked_ssh_certs WHERE reason = '' ORDER BY serial"),
            INT64_MIN);
  EXPECT_TRUE(*store->IsSSHCertRevoked("t1", big));
  // Near the top of the range, neighbours must stay distinct. Passed through a double, big and big
  // - 1 would both round to 2^64 and match each other.
  EXPECT_FALSE(*store->IsSSHCertRevoked("t1", big - 1));
  // Same second: ties by stored (signed) serial, descending.
  auto list = store->ListRevokedSSHCerts("t1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // Descending by stored value the order is 1, -1, INT64_MIN, so serial 1 comes before the far
  // larger unsigned serials.
  EXPECT_EQ((*list)[0].Serial, 1u);
  EXPECT_EQ((*list)[1].Serial, big);
  EXPECT_EQ((*list)[2].Serial, mid);
}

TEST_F(RevocationTest, NewestFirst) {
  ASSERT_TRUE(store->RevokeSSHCert("t1", 1, "a"));
  // Stored times have whole seconds, so one second is the smallest step that gives the two rows
  // different times.
  clock.Advance(1s);
  ASSERT_TRUE(store->RevokeSSHCert("t1", 2, "b"));
  auto list = store->ListRevokedSSHCerts("t1");
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Reason, "b");
}

TEST_F(RevocationTest, Errors) {
  // With the table renamed, every statement on it fails while the store itself stays open. This
  // pins the prefix each call puts before SQLite's message; the listing adds none.
  Exec("ALTER TABLE revoked_ssh_certs RENAME TO gone");
  EXPECT_EQ(store->RevokeSSHCert("t", 1, "").error().Text(),
            "revoke ssh cert: no such table: revoked_ssh_certs");
  EXPECT_EQ(store->IsSSHCertRevoked("t", 1).error().Text(),
            "lookup revoked ssh cert: no such table: revoked_ssh_certs");
  EXPECT_EQ(store->ListRevokedSSHCerts("t").error().Text(),
            "no such table: revoked_ssh_certs");
}

// ---- User CAs ----

struct UserCATest : StoreFixture {};

// Registration stores the key text without parsing it, so these need not be real keys. kKeyA must
// sort before kKeyB, because the listing test relies on it for ties.
constexpr std::string_view kKeyA = "ssh-ed25519 AAAAkeyA";
constexpr std::string_view kKeyB = "ssh-ed25519 AAAAkeyB";

TEST_F(UserCATest, AddListRemove) {
  // B goes in before A within the same second, so a listing in insertion order would fail the tie
  // check below.
  ASSERT_TRUE(store->AddTenantUserCA("t1", kKeyB, "", "first", "alice"));
  ASSERT_TRUE(store->AddTenantUserCA("t1", kKeyA, "tenant", "same second", "alice"));
  clock.Advance(1s);
  const std::string newest = "ssh-ed25519 AAAAkeyC";
  ASSERT_TRUE(store->AddTenantUserCA("t1", newest, "", "newest", "bob"));

  auto list = store->ListTenantUserCAs("t1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // The scope was passed as "" and comes back as "tenant", the default that AddTenantUserCA fills
  // in.
  EXPECT_EQ((*list)[0], (TenantUserCA{"t1", newest, "tenant", "newest", "bob", clock.Now()}));
  EXPECT_EQ((*list)[1].Pubkey, kKeyA);  // ties by key text
  EXPECT_EQ((*list)[2].Pubkey, kKeyB);
  EXPECT_EQ((*list)[2].Scope, "tenant");

  EXPECT_TRUE(*store->TenantHasUserCA("t1"));
  EXPECT_FALSE(*store->TenantHasUserCA("t2"));
  EXPECT_EQ(*store->TenantForUserCA(kKeyA), "t1");
  EXPECT_EQ(*store->TenantForUserCA("ssh-ed25519 AAAAnone"), std::nullopt);

  ASSERT_TRUE(store->RemoveTenantUserCA("t1", kKeyA));
  ASSERT_TRUE(store->RemoveTenantUserCA("t1", kKeyA));  // not registered: no error
  ASSERT_TRUE(store->RemoveTenantUserCA("t2", kKeyB));  // another tenant's: nothing happens
  EXPECT_EQ(store->ListTenantUserCAs("t1")->size(), 2u);
  EXPECT_EQ(*store->TenantForUserCA(kKeyA), std::nullopt);
}

// The second call reports success, yet none of its values reach the row: scope, label and added_by
// all stay those of the first call.
TEST_F(UserCATest, SameKeyAgainIsNoOpKeepingTheFirstRow) {
  ASSERT_TRUE(store->AddTenantUserCA("t1", kKeyA, "", "first", "alice"));
  clock.Advance(1h);
  ASSERT_TRUE(store->AddTenantUserCA("t1", kKeyA, "other", "second", "bob"));
  auto list = store->ListTenantUserCAs("t1");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Label, "first");
  EXPECT_EQ((*list)[0].Scope, "tenant");
  EXPECT_EQ((*list)[0].AddedBy, "alice");
}

// TenantForUserCA maps a key to a single tenant, so a second owner must get an error. Treating
// this conflict as a no-op would tell t2 that its CA was registered when it was not.
TEST_F(UserCATest, AnotherTenantsKeyIsRefusedNotSwallowed) {
  ASSERT_TRUE(store->AddTenantUserCA("t1", kKeyA, "", "", ""));
  auto st = store->AddTenantUserCA("t2", kKeyA, "", "", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "add tenant user ca: UNIQUE constraint failed: tenant_user_cas.ca_pubkey");
  // The SQLite code must still be readable after the error was wrapped with a prefix; callers
  // choose their answer by this code, not by the message text.
  EXPECT_EQ(SqliteErrorCode(st.error()), kSqliteConstraintUnique);
  EXPECT_EQ(*store->TenantForUserCA(kKeyA), "t1");
  EXPECT_FALSE(*store->TenantHasUserCA("t2"));
}

TEST_F(UserCATest, Errors) {
  Exec("ALTER TABLE tenant_user_cas RENAME TO gone");
  const std::string missing = "no such table: tenant_user_cas";
  EXPECT_EQ(store->AddTenantUserCA("t", kKeyA, "", "", "").error().Text(),
            "add tenant user ca: " + missing);
  EXPECT_EQ(store->ListTenantUserCAs("t").error().Text(), missing);
  EXPECT_EQ(store->RemoveTenantUserCA("t", kKeyA).error().Text(),
            "remove tenant user ca: " + missing);
  EXPECT_EQ(store->TenantHasUserCA("t").error().Text(), "count tenant user cas: " + missing);
  EXPECT_EQ(store->TenantForUserCA(kKeyA).error().Text(), "tenant for user ca: " + missing);
}

// ---- Personal access tokens ----

struct TokenTest : StoreFixture {
  // An existing tenant's id, because token rows have a foreign key to the tenant and creation
  // fails without one.
  std::string tenant;
  void SetUp() override {
    StoreFixture::SetUp();
    tenant = MakeTenant("alice@x");
  }
};

TEST_F(TokenTest, CreateHandsOutSecretOnceAndStoresItsHash) {
  auto tok = store->CreateAPIToken(tenant, "ci", 0s);
  ASSERT_TRUE(tok) << tok.error().Text();
  // 74 characters are the 10 of "tarno_pat_" plus 64 hex digits, which is 32 random bytes.
  ASSERT_EQ(tok->Secret.size(), 74u);
  EXPECT_TRUE(tok->Secret.starts_with("tarno_pat_"));
  // The search starts at index 10 to skip the prefix, whose letters are mostly not hex digits.
  EXPECT_EQ(tok->Secret.find_first_not_of("0123456789abcdef", 10), std::string::npos);
  EXPECT_EQ(tok->ID.size(), 32u);
  EXPECT_EQ(QueryText("SELECT token_hash FROM api_tokens"), hashToken(tok->Secret));
  // A ttl of zero means no expiry and is stored as NULL, not as a time equal to the creation time.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM api_tokens WHERE expires_at IS NULL"), 1);

  auto list = store->ListAPITokens(tenant);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], (APIToken{tok->ID, "ci", clock.Now(), std::nullopt, std::nullopt,
                                  std::nullopt}));
}

// A successful lookup also writes: it sets the token's last use to the current time.
TEST_F(TokenTest, AuthenticationRecordsLastUse) {
  auto tok = store->CreateAPIToken(tenant, "ci", 0s);
  ASSERT_TRUE(tok);
  clock.Advance(10 * 24h);  // no expiry: still good
  EXPECT_EQ(*store->TenantForAPIToken(tok->Secret), tenant);
  auto list = store->ListAPITokens(tenant);
  EXPECT_EQ((*list)[0].LastUsedAt, clock.Now());
  // A second use only five seconds later must move the time again, so the record follows later
  // uses and not just the first.
  clock.Advance(5s);
  EXPECT_EQ(*store->TenantForAPIToken(tok->Secret), tenant);
  EXPECT_EQ((*store->ListAPITokens(tenant))[0].LastUsedAt, clock.Now());
}

// The whole secret has to match, prefix included. The variants drop the prefix, change its case or
// its separator, and make the text one character too long (75) or too short (73).
TEST_F(TokenTest, AnyDifferenceInTheSecretIsNotFound) {
  auto tok = store->CreateAPIToken(tenant, "ci", 0s);
  ASSERT_TRUE(tok);
  std::string s = tok->Secret;
  std::vector<std::string> wrong = {
      "", s.substr(10), "Tarno_pat_" + s.substr(10), "tarno-pat_" + s.substr(10), s + "0",
      s.substr(0, 73),
  };
  std::string last = s;
  // Swapping between '0' and '1' guarantees a different last character while keeping the length
  // and the hex alphabet valid, so only the value itself can cause the refusal.
  last.back() = last.back() == '0' ? '1' : '0';
  wrong.push_back(last);
  for (const auto& w : wrong) EXPECT_EQ(*store->TenantForAPIToken(w), std::nullopt) << w;
  // Failed lookups must not count as a use of the token they resemble.
  EXPECT_EQ((*store->ListAPITokens(tenant))[0].LastUsedAt, std::nullopt);
}

// With a ttl of 1h the token works at 59:59 and is refused at exactly 1:00:00: the expiry second
// itself is already outside the valid time.
TEST_F(TokenTest, ExpiryIsRefusedFromItsOwnSecond) {
  auto tok = store->CreateAPIToken(tenant, "short", 1h);
  ASSERT_TRUE(tok);
  EXPECT_EQ((*store->ListAPITokens(tenant))[0].ExpiresAt, clock.Now() + 1h);
  clock.Advance(1h - 1s);
  EXPECT_EQ(*store->TenantForAPIToken(tok->Secret), tenant);
  clock.Advance(1s);
  EXPECT_EQ(*store->TenantForAPIToken(tok->Secret), std::nullopt);
  // A negative ttl is already expired.
  auto past = store->CreateAPIToken(tenant, "past", -1h);
  ASSERT_TRUE(past);
  EXPECT_EQ(*store->TenantForAPIToken(past->Secret), std::nullopt);
}

TEST_F(TokenTest, RevocationByOwnerOnly) {
  std::string other = MakeTenant("bob@x");
  auto tok = store->CreateAPIToken(tenant, "ci", 0s);
  ASSERT_TRUE(tok);

  // The id is right but the tenant is not. The answer is the same not-found as for an unknown id,
  // and the token keeps working.
  auto foreign = store->RevokeAPIToken(other, tok->ID);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(), ErrNotFound.Text());
  EXPECT_FALSE(foreign.error().Cause().has_value());  // unwrapped
  EXPECT_EQ(*store->TenantForAPIToken(tok->Secret), tenant);

  clock.Advance(1min);
  ASSERT_TRUE(store->RevokeAPIToken(tenant, tok->ID));
  EXPECT_EQ(*store->TenantForAPIToken(tok->Secret), std::nullopt);
  EXPECT_EQ((*store->ListAPITokens(tenant))[0].RevokedAt, clock.Now());
  // A repeated revocation is not found, unlike RevokeSSHCert, where the repeat succeeds.
  auto again = store->RevokeAPIToken(tenant, tok->ID);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store->RevokeAPIToken(tenant, "nope").error(), ErrNotFound));
}

TEST_F(TokenTest, ListingKeepsRevokedAndExpiredNewestFirst) {
  // By the time of the listing this token has expired: its ttl is 1h and the clock has moved 2h
  // and 1s.
  auto a = store->CreateAPIToken(tenant, "a", 1h);
  auto b = store->CreateAPIToken(tenant, "b", 0s);  // same second as a: ties by id
  clock.Advance(1s);
  auto c = store->CreateAPIToken(tenant, "c", 0s);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(store->RevokeAPIToken(tenant, b->ID));
  clock.Advance(2h);
  auto list = store->ListAPITokens(tenant);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "c");
  // Ids are random, so either token may come first. minmax returns references, which stay valid
  // here because a and b outlive them.
  auto [first, second] = std::minmax(a->ID, b->ID);
  EXPECT_EQ((*list)[1].ID, first);
  EXPECT_EQ((*list)[2].ID, second);
  // A tenant that does not exist gives an empty list, not an error.
  EXPECT_TRUE(store->ListAPITokens("nobody")->empty());
}

TEST_F(TokenTest, Errors) {
  auto unknown = store->CreateAPIToken("nobody", "x", 0s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "create api token: FOREIGN KEY constraint failed");

  // The use record fails while the lookup works: the lookup answers not found with it.
  auto tok = store->CreateAPIToken(tenant, "ci", 0s);
  ASSERT_TRUE(tok);
  // The trigger aborts only updates that name last_used_at. Reading the row still works, so the
  // failure comes from recording the use, and the caller gets that error instead of the tenant.
  Exec("CREATE TRIGGER no_touch BEFORE UPDATE OF last_used_at ON api_tokens "
       "BEGIN SELECT RAISE(ABORT, 'read only'); END");
  auto touched = store->TenantForAPIToken(tok->Secret);
  ASSERT_FALSE(touched);
  EXPECT_EQ(touched.error().Text(), "touch api token: read only");

  Exec("ALTER TABLE api_tokens RENAME TO gone");
  const std::string missing = "no such table: api_tokens";
  EXPECT_EQ(store->TenantForAPIToken("x").error().Text(), "tenant for api token: " + missing);
  EXPECT_EQ(store->ListAPITokens(tenant).error().Text(), "list api tokens: " + missing);
  EXPECT_EQ(store->RevokeAPIToken(tenant, "x").error().Text(), "revoke api token: " + missing);
}

TEST_F(TokenTest, InjectedRandomSourceMakesIdsAndSecrets) {
  int n = 0;
  Options o = Opts();
  // Each call returns one repeated letter: 'a' for the first, 'b' for the second. The expected
  // values below therefore also fix the order of the draws, secret first and id second.
  o.random_hex = [&](size_t bytes) { return std::string(bytes * 2, "abc"[n++ % 3]); };
  // The first store is closed before the same database file is opened again. The tenant from SetUp
  // is in that file, so the new store still finds it.
  store.reset();
  auto s = Store::Open(DbPath(), testutil::kPool, o);
  ASSERT_TRUE(s);
  auto tok = (*s)->CreateAPIToken(tenant, "x", 0s);
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->Secret, "tarno_pat_" + std::string(64, 'a'));
  EXPECT_EQ(tok->ID, std::string(32, 'b'));
}

}  // namespace
}  // namespace tarno::server::store

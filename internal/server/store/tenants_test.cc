// Tenants and browser sessions.
#include <gtest/gtest.h>

#include "internal/server/store/internal.h"
#include "internal/server/store/store_testutil.h"

namespace tarno::server::store {
namespace {

using namespace std::chrono_literals;
using testutil::StoreFixture;

constexpr std::string_view kIssuer = "https://issuer.test";

// Some literals are split in two because a hex escape takes in every hex digit after it: without
// the break, the "b" after "\xfe" would become part of the escape.
TEST(HandleFromEmailTest, Cases) {
  struct Case {
    std::string email;
    std::string want;
  } cases[] = {
      {"John.Smith+test@example.com", "john-smith-test"},
      {"._._@example.com", "user"},
      {"", "user"},
      {"no-at-sign.Here", "no-at-sign-here"},
      {"\xc3\x89lodie@example.com", "lodie"},          // É is one character, then trimmed
      {"a\xc3\xa9z@x", "a-z"},                          // é: one "-" for two bytes
      {"a\xff\xfe" "b@x", "a--b"},                      // each invalid byte counts once
      {"\xe2\x84\xaa" "elvin@x", "kelvin"},             // KELVIN SIGN lower-cases to k
      {"\xc4\xb0nci@x", "inci"},                        // I WITH DOT ABOVE lower-cases to i
      {"--a--b--@x", "a--b"},
      {"first@second@x", "first"},
      {"SYSTEM@x", "system"},
  };
  for (const auto& c : cases) EXPECT_EQ(handleFromEmail(c.email), c.want) << c.email;
}

// Gives these tests their own suite name; each test still gets a fresh directory, clock and store
// from the fixture.
struct TenantTest : StoreFixture {};

TEST_F(TenantTest, CreateAndFindByIdentityAndID) {
  auto t = store->CreateTenantForIdentity(kIssuer, "sub-1", "Alice@Example.com");
  ASSERT_TRUE(t) << t.error().Text();
  // Stored times have whole seconds, so the expected time is floored to match both the returned
  // tenant and the ones read back.
  Tenant want{.ID = "alice",
              .Name = "alice",
              .CreatedAt = std::chrono::floor<std::chrono::seconds>(clock.Now()),
              .OIDCIssuer = std::string(kIssuer),
              .OIDCSubject = "sub-1",
              .Email = "Alice@Example.com"};
  EXPECT_EQ(*t, want);
  // The first star opens the Result and the second the optional. The misses below use one star,
  // because there the lookup succeeds with an empty optional.
  EXPECT_EQ(**store->TenantByIdentity(kIssuer, "sub-1"), want);
  EXPECT_EQ(**store->TenantByID("alice"), want);
  EXPECT_EQ(*store->TenantByIdentity(kIssuer, "sub-2"), std::nullopt);
  EXPECT_EQ(*store->TenantByIdentity("https://other", "sub-1"), std::nullopt);
  EXPECT_EQ(*store->TenantByID("bob"), std::nullopt);
  EXPECT_EQ(QueryText("SELECT created_at FROM tenants"), "2026-01-01T00:00:00Z");
}

TEST_F(TenantTest, SameHandleTakesNextNumberAndSystemIsSkipped) {
  for (std::string want : {"alice", "alice-2", "alice-3"}) {
    // Subject and mail host differ in each round, but the part before "@" is always "alice", so
    // only the handle collides.
    auto t = store->CreateTenantForIdentity(kIssuer, "sub-" + want, "alice@host-" + want);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->ID, want);
  }
  auto sys = store->CreateTenantForIdentity(kIssuer, "root", "system@example.com");
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->ID, "system-2");
  EXPECT_EQ(sys->Name, "system-2");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tenants WHERE id = 'system'"), 0);
}

// The second attempt uses another e-mail, so its handle "other" is free and only the identity
// index can refuse it.
TEST_F(TenantTest, IdentityBoundTwiceFailsAndChangesNothing) {
  ASSERT_TRUE(store->CreateTenantForIdentity(kIssuer, "sub-1", "alice@x"));
  std::string before = QueryText("SELECT group_concat(id) FROM tenants");
  auto again = store->CreateTenantForIdentity(kIssuer, "sub-1", "other@x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "identity \"sub-1\" already bound to a tenant");
  // The code is still found although the message has been replaced, because the SQLite error
  // travels along as the cause.
  EXPECT_EQ(SqliteErrorCode(again.error()), kSqliteConstraintUnique);
  EXPECT_EQ(QueryText("SELECT group_concat(id) FROM tenants"), before);

  // Same e-mail too: whichever constraint SQLite checks first, the identity refuses.
  auto same = store->CreateTenantForIdentity(kIssuer, "sub-1", "alice@x");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Text(), "identity \"sub-1\" already bound to a tenant");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tenants"), 1);
}

// The two e-mails give different handles, so a refusal could come only from the identity index.
TEST_F(TenantTest, EmptySubjectsAreNotBoundToOneTenant) {
  // The identity index covers non-empty subjects only.
  ASSERT_TRUE(store->CreateTenantForIdentity(kIssuer, "", "a@x"));
  ASSERT_TRUE(store->CreateTenantForIdentity(kIssuer, "", "b@x"));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tenants"), 2);
}

// The message shows the subject quoted, with the quote mark and the newline escaped, so it stays
// on one line.
TEST_F(TenantTest, QuotedSubjectEscapes) {
  ASSERT_TRUE(store->CreateTenantForIdentity(kIssuer, "a\"b\n", "a@x"));
  auto again = store->CreateTenantForIdentity(kIssuer, "a\"b\n", "a@x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "identity \"a\\\"b\\n\" already bound to a tenant");
}

TEST_F(TenantTest, LookupFailuresAreWrapped) {
  // Renaming the table through a second connection makes the store's next statement fail with a
  // real SQLite error, one that is neither "not found" nor a constraint.
  Exec("ALTER TABLE tenants RENAME TO tenants_gone");
  auto by_identity = store->TenantByIdentity(kIssuer, "s");
  ASSERT_FALSE(by_identity);
  EXPECT_EQ(by_identity.error().Text(), "tenant by identity: no such table: tenants");
  auto by_id = store->TenantByID("x");
  ASSERT_FALSE(by_id);
  EXPECT_EQ(by_id.error().Text(), "tenant by id: no such table: tenants");
  // This error is no constraint code, so the handle loop stops at once instead of trying the next
  // number.
  auto create = store->CreateTenantForIdentity(kIssuer, "s", "a@x");
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().Text(), "insert tenant: no such table: tenants");
}

// ---- Sessions ----

struct SessionTest : StoreFixture {
  std::string tenant;
  // The base SetUp must come first, since MakeTenant needs the open store. The tenant must exist
  // before any session does, because sessions refer to it by foreign key.
  void SetUp() override {
    StoreFixture::SetUp();
    tenant = MakeTenant("alice@x");
  }
};

// Walks one session across its expiry: one second before, it resolves and is not reaped; at the
// expiry second, it does neither resolve nor survive a reap.
TEST_F(SessionTest, ResolvesUntilItsExpirySecondThenReaped) {
  auto secret = store->CreateSession(tenant, 720h);
  ASSERT_TRUE(secret) << secret.error().Text();
  ASSERT_EQ(secret->size(), 64u);
  EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Only the hash is stored.
  EXPECT_EQ(QueryText("SELECT id FROM sessions"), hashToken(*secret));
  // 720 hours are 30 days, counted from the fake clock's start at 2026-01-01.
  EXPECT_EQ(QueryText("SELECT expires_at FROM sessions"), "2026-01-31T00:00:00Z");

  EXPECT_EQ(*store->SessionTenant(*secret), tenant);
  clock.Advance(720h - 1s);
  EXPECT_EQ(*store->SessionTenant(*secret), tenant);
  EXPECT_EQ(*store->ReapSessions(), 0);

  clock.Advance(1s);  // the expiry second itself no longer resolves
  EXPECT_EQ(*store->SessionTenant(*secret), std::nullopt);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sessions"), 1);  // not deleted by the read
  EXPECT_EQ(*store->ReapSessions(), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sessions"), 0);
}

// At 90 minutes the one-hour session has expired and the two-hour one has 30 minutes left, so
// exactly one row goes.
TEST_F(SessionTest, ReapTakesOnlyExpired) {
  auto short_lived = store->CreateSession(tenant, 1h);
  auto long_lived = store->CreateSession(tenant, 2h);
  ASSERT_TRUE(short_lived && long_lived);
  clock.Advance(90min);
  EXPECT_EQ(*store->ReapSessions(), 1);
  EXPECT_EQ(*store->SessionTenant(*long_lived), tenant);
}

TEST_F(SessionTest, DeleteAndUnknown) {
  auto secret = store->CreateSession(tenant, 1h);
  ASSERT_TRUE(secret);
  // Has the length and alphabet of a real secret but was never issued, so it resolves to no
  // tenant, and deleting it is not an error.
  EXPECT_EQ(*store->SessionTenant(std::string(64, 'a')), std::nullopt);
  EXPECT_TRUE(store->DeleteSession(std::string(64, 'a')));
  EXPECT_TRUE(store->DeleteSession(*secret));
  EXPECT_EQ(*store->SessionTenant(*secret), std::nullopt);
}

TEST_F(SessionTest, Errors) {
  // No tenant has this ID. CreateSession does not check that itself; the foreign key refuses the
  // insert.
  auto unknown = store->CreateSession("nobody", 1h);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "create session: FOREIGN KEY constraint failed");
  EXPECT_EQ(SqliteErrorCode(unknown.error()), kSqliteConstraintForeignKey);

  // With the table gone, each operation must report the SQLite error under its own prefix.
  // SessionTenant in particular must not pass it off as an unknown session.
  Exec("ALTER TABLE sessions RENAME TO sessions_gone");
  auto resolve = store->SessionTenant("x");
  ASSERT_FALSE(resolve);
  EXPECT_EQ(resolve.error().Text(), "session tenant: no such table: sessions");
  auto del = store->DeleteSession("x");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Text(), "delete session: no such table: sessions");
  auto reap = store->ReapSessions();
  ASSERT_FALSE(reap);
  EXPECT_EQ(reap.error().Text(), "reap sessions: no such table: sessions");
}

}  // namespace
}  // namespace tarno::server::store

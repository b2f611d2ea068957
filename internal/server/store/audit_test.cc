// The audit log: listings and retention.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/base/timefmt.h"
#include "internal/server/store/store_testutil.h"

namespace tarno::server::store {
namespace {

using namespace std::chrono_literals;
using testutil::StoreFixture;

struct AuditTest : StoreFixture {
  // Reduces a listing to its action names, in order. A failed listing is recorded as a test
  // failure and gives an empty vector, so comparing with an empty list still demands that the call
  // succeeded.
  std::vector<std::string> Actions(const base::Result<std::vector<AuditEntry>>& r) {
    EXPECT_TRUE(r) << r.error().Text();
    std::vector<std::string> out;
    if (r) {
      for (const auto& e : *r) out.push_back(e.Action);
    }
    return out;
  }
};

TEST_F(AuditTest, AppendStoresValuesAsGivenWithTheTime) {
  ASSERT_TRUE(store->AppendAudit("t1", "vm.create", R"({"vm_id":"v1"})"));
  auto got = store->ListAudit("t1", 10);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], (AuditEntry{clock.Now(), "vm.create", R"({"vm_id":"v1"})"}));
  // Reads the column directly to pin the stored text format, which the comparison of parsed
  // entries above would not show.
  EXPECT_EQ(QueryText("SELECT at FROM audit_log"), "2026-01-01T00:00:00Z");
}

// The times for t1 run 00:00, 23:00 the day before, then 01:00. Sorting by time would give third,
// first, second; sorting by row id gives third, second, first.
TEST_F(AuditTest, ListNewestAppendedFirstWhateverTheTimesSayAndLimited) {
  ASSERT_TRUE(store->AppendAudit("t1", "first", ""));
  clock.Advance(-1h);  // a clock step back: order still follows appending
  ASSERT_TRUE(store->AppendAudit("t1", "second", ""));
  ASSERT_TRUE(store->AppendAudit("t2", "other tenant", ""));
  clock.Advance(2h);
  ASSERT_TRUE(store->AppendAudit("t1", "third", ""));
  ASSERT_TRUE(store->AppendAudit(SystemTenant, "host.enroll", ""));

  EXPECT_EQ(Actions(store->ListAudit("t1", 10)),
            (std::vector<std::string>{"third", "second", "first"}));
  EXPECT_EQ(Actions(store->ListAudit("t1", 2)), (std::vector<std::string>{"third", "second"}));
  // A limit of zero means no rows, not an unlimited listing.
  EXPECT_EQ(Actions(store->ListAudit("t1", 0)), std::vector<std::string>{});
  EXPECT_EQ(Actions(store->ListAudit("nobody", 10)), std::vector<std::string>{});
}

// One row with a malformed time must not fail the listing; its time becomes the zero time point
// instead.
TEST_F(AuditTest, UnreadableTimeReadsAsZero) {
  Exec("INSERT INTO audit_log (at, tenant, action) VALUES ('yesterday', 't1', 'odd')");
  auto got = store->ListAudit("t1", 1);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].At, base::TimePoint{});
}

TEST_F(AuditTest, VMEventsSurviveDetailsThatAreNotJSON) {
  // The column's default '' is not JSON, nor are other texts a writer might leave; none of
  // them may fail the listing of the tenant.
  for (std::string detail : {"", "not json", "{\"vm_id\":", "[1,2]", "\"v1\""}) {
    // The first three details fail json_valid, so the CASE yields NULL. The last two are valid
    // JSON without a vm_id member, so json_extract yields NULL. Neither ever equals the wanted id.
    ASSERT_TRUE(store->AppendAudit("t1", "noise", detail));
  }
  // Leaves out detail, so the column's own default is covered as well as an empty string passed
  // in.
  Exec("INSERT INTO audit_log (at, tenant, action) VALUES ('2026-01-01T00:00:00Z', 't1', 'dflt')");
  ASSERT_TRUE(store->AppendAudit("t1", "vm.create", R"({"vm_id":"v1","name":"web"})"));
  ASSERT_TRUE(store->AppendAudit("t1", "exposure.create", R"({"vm_id":"v1","port":"80"})"));
  ASSERT_TRUE(store->AppendAudit("t1", "vm.create", R"({"vm_id":"v2"})"));
  ASSERT_TRUE(store->AppendAudit("t1", "vm.numeric", R"({"vm_id":1})"));
  ASSERT_TRUE(store->AppendAudit("t1", "vm.nested", R"({"x":{"vm_id":"v1"}})"));
  ASSERT_TRUE(store->AppendAudit("t2", "vm.create", R"({"vm_id":"v1"})"));
  ASSERT_TRUE(store->AppendAudit("t1", "vm.delete", R"({"vm_id":"v1"})"));

  EXPECT_EQ(Actions(store->ListVMEvents("t1", "v1", 10)),
            (std::vector<std::string>{"vm.delete", "exposure.create", "vm.create"}));
  EXPECT_EQ(Actions(store->ListVMEvents("t1", "v1", 1)), (std::vector<std::string>{"vm.delete"}));
  // The numeric vm_id 1 is extracted as an integer, and SQLite does not treat it as equal to the
  // bound text "1". The nested row stays out of the v1 listing because the path looks at the top
  // level only.
  EXPECT_EQ(Actions(store->ListVMEvents("t1", "1", 10)), std::vector<std::string>{});
  EXPECT_EQ(Actions(store->ListVMEvents("t2", "v1", 10)),
            (std::vector<std::string>{"vm.create"}));
  EXPECT_EQ(Actions(store->ListVMEvents("t3", "v1", 10)), std::vector<std::string>{});
}

TEST_F(AuditTest, PruneByRetention) {
  // Rows written over 100 days, one a day at noon.
  clock.Set(*base::ParseTime("2026-01-01T12:00:00Z"));
  for (int day = 0; day < 100; ++day) {
    ASSERT_TRUE(store->AppendAudit("t1", fmt::format("day{}", day), ""));
    clock.Advance(24h);
  }
  // now = day 100 at noon; cutoff = day 10 at noon. Day 10's row sits exactly on it.
  EXPECT_EQ(*store->PruneAudit(0s), 0);
  // Retention of zero or less returns before any delete. Without that guard, -24h would put the
  // cutoff at day 101 and remove all 100 rows.
  EXPECT_EQ(*store->PruneAudit(-24h), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log"), 100);

  // Days 0 to 9 lie before the cutoff and go. Day 10 equals it and stays, because the comparison
  // is strict.
  EXPECT_EQ(*store->PruneAudit(90 * 24h), 10);
  EXPECT_EQ(QueryText("SELECT MIN(at) FROM audit_log"), "2026-01-11T12:00:00Z");
  EXPECT_EQ(*store->PruneAudit(90 * 24h), 0);

  // Sub-second retention: the cutoff is truncated to whole seconds like every stored time.
  EXPECT_EQ(*store->PruneAudit(90 * 24h - 500ms), 0);
  // The cutoff is now 12:00:01 on day 10, one second past that day's row, so the row goes. With
  // 500ms it was cut back to 12:00:00 and the row stayed.
  EXPECT_EQ(*store->PruneAudit(90 * 24h - 1s), 1);
}

TEST_F(AuditTest, FailuresAreReturnedUnchanged) {
  // With the table renamed, each statement fails in SQLite itself. The exact texts below prove
  // that the audit methods add no context of their own to the error.
  Exec("ALTER TABLE audit_log RENAME TO audit_gone");
  auto app = store->AppendAudit("t", "a", "");
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().Text(), "no such table: audit_log");
  EXPECT_EQ(store->ListAudit("t", 1).error().Text(), "no such table: audit_log");
  EXPECT_EQ(store->ListVMEvents("t", "v", 1).error().Text(), "no such table: audit_log");
  EXPECT_EQ(store->PruneAudit(1h).error().Text(), "no such table: audit_log");
}

}  // namespace
}  // namespace tarno::server::store

#include "internal/server/store/db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "internal/server/store/store_testutil.h"

namespace tarno::server::store {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

struct DbTest : ::testing::Test {
  TempDir dir;
  std::unique_ptr<Db> db;

  void SetUp() override {
    auto d = Db::Open(dir.File("t.db"));
    ASSERT_TRUE(d) << d.error().Text();
    db = std::move(*d);
    auto c = db->Acquire();
    ASSERT_TRUE(c->ExecScript(
        "CREATE TABLE parent (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
        "CREATE TABLE child (id INTEGER PRIMARY KEY, parent TEXT NOT NULL REFERENCES parent(id),"
        "  note TEXT);"));
  }

  int64_t Count(std::string_view table) {
    auto c = db->Acquire();
    auto row = c->QueryRow(std::string("SELECT COUNT(*) FROM ") + std::string(table));
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Int(0) : -1;
  }
};

TEST_F(DbTest, OpenAppliesConnectionSettings) {
  auto c = db->Acquire();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->QueryRow("PRAGMA journal_mode")->Text(0), "wal");
  EXPECT_EQ(c->QueryRow("PRAGMA busy_timeout")->Int(0), 5000);
  EXPECT_EQ(c->QueryRow("PRAGMA foreign_keys")->Int(0), 1);
  EXPECT_EQ(c->QueryRow("PRAGMA cache_size")->Int(0), -65536);
}

TEST_F(DbTest, OpenFailureCarriesSqliteText) {
  auto d = Db::Open(dir.File("missing-dir/t.db"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "unable to open database file");
  EXPECT_EQ(SqliteErrorCode(d.error()), 14);  // SQLITE_CANTOPEN
}

TEST_F(DbTest, TypedBindsAndReads) {
  auto c = db->Acquire();
  ASSERT_TRUE(c->Exec("INSERT INTO parent (id, name) VALUES (?1, ?2)", "p1", std::string("one")));
  std::optional<std::string> none;
  std::optional<std::string> some = "text";
  ASSERT_TRUE(c->Exec("INSERT INTO child (id, parent, note) VALUES (?1, ?2, ?3)",
                      int64_t{INT64_MIN}, "p1", none));
  ASSERT_TRUE(c->Exec("INSERT INTO child (id, parent, note) VALUES (?1, ?2, ?3)", 7, "p1", some));
  auto st = c->Query("SELECT id, note FROM child ORDER BY id");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Int(0), INT64_MIN);
  EXPECT_TRUE(st->IsNull(1));
  EXPECT_EQ(st->OptText(1), std::nullopt);
  EXPECT_EQ(st->Text(1), "");
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Int(0), 7);
  EXPECT_EQ(st->OptText(1), "text");
  EXPECT_FALSE(*st->Step());
}

TEST_F(DbTest, TextKeepsEmbeddedNulBytes) {
  auto c = db->Acquire();
  std::string v("a\0b", 3);
  ASSERT_TRUE(c->Exec("INSERT INTO parent (id, name) VALUES ('p', ?1)", v));
  EXPECT_EQ(c->QueryRow("SELECT name FROM parent")->Text(0), v);
}

// A default string_view has no data pointer; it must still bind the empty text, not NULL.
TEST_F(DbTest, EmptyViewBindsEmptyTextNotNull) {
  auto c = db->Acquire();
  auto row = c->QueryRow("SELECT ?1 IS NULL, ?1 = ''", std::string_view());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(0), 0);
  EXPECT_EQ(row->Int(1), 1);
}

TEST_F(DbTest, QueryRowWithoutRowIsErrNotFoundUnwrapped) {
  auto c = db->Acquire();
  auto row = c->QueryRow("SELECT name FROM parent WHERE id = ?1", "nope");
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().Text(), ErrNotFound.Text());
  EXPECT_TRUE(base::Is(row.error(), ErrNotFound));
  EXPECT_FALSE(row.error().Cause().has_value());
}

TEST_F(DbTest, ExtendedResultCodes) {
  auto c = db->Acquire();
  ASSERT_TRUE(c->Exec("INSERT INTO parent (id, name) VALUES ('p1', 'one')"));
  struct Case {
    const char* sql;
    int code;
  } cases[] = {
      {"INSERT INTO child (parent) VALUES ('ghost')", kSqliteConstraintForeignKey},
      {"INSERT INTO parent (id, name) VALUES ('p1', 'other')", kSqliteConstraintPrimaryKey},
      {"INSERT INTO parent (id, name) VALUES ('p2', 'one')", kSqliteConstraintUnique},
  };
  for (const auto& tc : cases) {
    auto r = c->Exec(tc.sql);
    ASSERT_FALSE(r) << tc.sql;
    EXPECT_EQ(SqliteErrorCode(r.error()), tc.code) << tc.sql << ": " << r.error().Text();
    // The code survives wrapping.
    EXPECT_EQ(SqliteErrorCode(base::Error::Wrap("doing", r.error())), tc.code);
  }
  auto syntax = c->Exec("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().Text(), "near \"SELEC\": syntax error");
}

TEST_F(DbTest, SameStatementOpenTwiceAtOnce) {
  auto c = db->Acquire();
  ASSERT_TRUE(c->Exec("INSERT INTO parent (id, name) VALUES ('a', '1'), ('b', '2')"));
  const std::string sql = "SELECT id FROM parent ORDER BY id";
  auto outer = c->Query(sql);
  ASSERT_TRUE(outer);
  std::vector<std::string> pairs;
  while (*outer->Step()) {
    auto inner = c->Query(sql);  // the cached statement is busy: a one-off copy
    ASSERT_TRUE(inner);
    while (*inner->Step()) pairs.push_back(outer->Text(0) + inner->Text(0));
  }
  EXPECT_EQ(pairs, (std::vector<std::string>{"aa", "ab", "ba", "bb"}));
}

TEST_F(DbTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = db->BeginWrite();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO parent (id, name) VALUES ('gone', 'x')"));
    // Destroyed without Commit.
  }
  EXPECT_EQ(Count("parent"), 0);
  {
    auto tx = db->BeginWrite();
    ASSERT_TRUE(tx->Exec("INSERT INTO parent (id, name) VALUES ('kept', 'x')"));
    auto bad = tx->Exec("INSERT INTO child (parent) VALUES ('ghost')");
    ASSERT_FALSE(bad);
    // The failed statement alone is undone; the transaction stays usable.
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(Count("parent"), 1);
  EXPECT_EQ(Count("child"), 0);
}

TEST_F(DbTest, NestedUseOnTheHoldingThreadFailsInsteadOfWaiting) {
  auto held = db->Acquire();
  ASSERT_TRUE(held);
  auto again = db->Acquire();
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrReentrant));
  auto tx = db->BeginWrite();
  ASSERT_FALSE(tx);
  EXPECT_TRUE(base::Is(tx.error(), ErrReentrant));
  auto ping = db->Ping(base::Context::Background());
  ASSERT_FALSE(ping);
  EXPECT_TRUE(base::Is(ping.error(), ErrReentrant));
}

TEST_F(DbTest, OpenTransactionAlsoCountsAsHeld) {
  auto tx = db->BeginRead();
  ASSERT_TRUE(tx);
  auto inner = db->BeginRead();
  ASSERT_FALSE(inner);
  EXPECT_TRUE(base::Is(inner.error(), ErrReentrant));
}

TEST_F(DbTest, OtherThreadsWaitForTheHolder) {
  std::promise<void> held, release;
  std::thread holder([&] {
    auto c = db->Acquire();
    ASSERT_TRUE(c);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();

  auto waited = db->Acquire(base::Context::Background().WithTimeout(50ms));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), base::ErrDeadlineExceeded));
  auto ping = db->Ping(base::Context::Background().WithTimeout(50ms));
  ASSERT_FALSE(ping);
  EXPECT_TRUE(base::Is(ping.error(), base::ErrDeadlineExceeded));

  auto canceled = base::Context::Background().WithCancel();
  canceled.Cancel();
  auto c2 = db->Acquire(canceled);
  ASSERT_FALSE(c2);
  EXPECT_TRUE(base::Is(c2.error(), base::ErrCanceled));

  release.set_value();
  holder.join();
  EXPECT_TRUE(db->Ping(base::Context::Background().WithTimeout(5s)));
}

TEST_F(DbTest, ConnectionPassesBetweenThreads) {
  // Each thread appends under its own hold; none is lost and none deadlocks.
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto tx = db->BeginWrite();
        ASSERT_TRUE(tx) << tx.error().Text();
        ASSERT_TRUE(tx->Exec("INSERT INTO parent (id, name) VALUES (?1, ?1)",
                             std::to_string(t * kEach + i)));
        ASSERT_TRUE(tx->Commit());
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(Count("parent"), kThreads * kEach);
}

TEST_F(DbTest, WaitersWhoseContextEndsDoNotSwallowTheHandOff) {
  // A release wakes one waiter. When that one gives up because its context ended at the
  // same moment, the connection must still reach the waiters behind it.
  for (int round = 0; round < 50; ++round) {
    auto held = std::make_optional(db->Acquire());
    ASSERT_TRUE(*held);
    std::vector<base::Context> contexts;
    for (int i = 0; i < 4; ++i) contexts.push_back(base::Context::Background().WithCancel());
    std::vector<std::future<bool>> giving_up, waiting;
    for (const auto& ctx : contexts) {
      giving_up.push_back(std::async(std::launch::async, [&, ctx] { return bool(db->Acquire(ctx)); }));
    }
    for (int i = 0; i < 4; ++i) {
      waiting.push_back(std::async(std::launch::async, [&] { return bool(db->Acquire()); }));
    }
    std::thread cancel([&] {
      for (const auto& ctx : contexts) ctx.Cancel();
    });
    held.reset();  // released while the contexts end
    cancel.join();
    for (auto& f : waiting) {
      ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "a waiter was left asleep";
      EXPECT_TRUE(f.get());
    }
    for (auto& f : giving_up) f.get();  // took it or gave up: either is fine
  }
}

}  // namespace
}  // namespace tarno::server::store

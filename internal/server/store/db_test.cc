#include "internal/server/store/db.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/wait_testutil.h"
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
  EXPECT_EQ(c->QueryRow("PRAGMA synchronous")->Int(0), 1);  // NORMAL: the Db flushes the log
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


// The disk flush of a Db under test: counts flushes, checks that each is of the database's
// write-ahead log, and can hold a flush until released or fail them.
struct FakeFlush {
  std::string wal_path;
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  int flushing = 0;  // flushes under way right now
  bool hold = false;
  bool fail = false;
  bool wrong_file = false;

  Db::FlushFunc Func() {
    return [this](int fd) {
      struct stat got {}, want {};
      std::unique_lock lk(mu);
      if (fstat(fd, &got) != 0 || stat(wal_path.c_str(), &want) != 0 || got.st_ino != want.st_ino) {
        wrong_file = true;
      }
      ++calls;
      ++flushing;
      cv.notify_all();
      cv.wait(lk, [&] { return !hold; });
      --flushing;
      if (fail) {
        errno = EIO;
        return -1;
      }
      return 0;
    };
  }
  void Release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
  void WaitFlushing() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return flushing > 0; });
  }
  int Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

struct FlushTest : ::testing::Test {
  TempDir dir;
  FakeFlush flush;
  std::unique_ptr<Db> db;

  void SetUp() override {
    flush.wal_path = dir.File("t.db") + "-wal";
    auto d = Db::Open(dir.File("t.db"), flush.Func());
    ASSERT_TRUE(d) << d.error().Text();
    db = std::move(*d);
    auto c = db->Acquire();
    ASSERT_TRUE(c->ExecScript("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  }
  void TearDown() override { EXPECT_FALSE(flush.wrong_file) << "a flush of another file"; }

  base::Status Insert(std::string_view v) {
    auto c = db->Acquire();
    if (!c) return base::Fail(c.error());
    auto n = c->Exec("INSERT INTO t (v) VALUES (?1)", v);
    if (!n) return base::Fail(n.error());
    return {};
  }
};

TEST_F(FlushTest, EveryWriteWaitsForItsFlushReadsDoNot) {
  const int before = flush.Calls();
  ASSERT_TRUE(Insert("a"));  // a write outside any transaction
  EXPECT_EQ(flush.Calls(), before + 1);
  {
    auto tx = db->BeginWrite();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t (v) VALUES ('b')"));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(flush.Calls(), before + 2);
  {
    auto tx = db->BeginRead();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->QueryRow("SELECT COUNT(*) FROM t"));
    ASSERT_TRUE(tx->Commit());
  }
  {
    auto rolled_back = db->BeginWrite();
    ASSERT_TRUE(rolled_back);
    ASSERT_TRUE(rolled_back->Exec("INSERT INTO t (v) VALUES ('never')"));
  }
  EXPECT_EQ(flush.Calls(), before + 2);  // neither a read nor a rollback flushes
}

TEST_F(FlushTest, ConnectionIsFreeDuringTheFlushAndLaterWritersShareTheNext) {
  flush.hold = true;
  auto first = std::async(std::launch::async, [&] { return Insert("first"); });
  flush.WaitFlushing();
  // The first writer waits for the disk, not holding the connection: others commit now.
  constexpr int kLater = 5;
  std::vector<std::future<base::Status>> later;
  for (int i = 0; i < kLater; ++i) {
    later.push_back(std::async(std::launch::async, [&, i] { return Insert(std::to_string(i)); }));
  }
  ASSERT_TRUE(base::testutil::WaitUntil(
      [&] {
        auto c = db->Acquire();
        return c->QueryRow("SELECT COUNT(*) FROM t")->Int(0) == 1 + kLater;
      },
      20s));
  // All committed, none confirmed: the disk has not answered yet.
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  for (auto& f : later) EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
  const int calls = flush.Calls();
  flush.Release();
  EXPECT_TRUE(first.get());
  for (auto& f : later) EXPECT_TRUE(f.get());
  // One more flush covered all the later writers together.
  EXPECT_EQ(flush.Calls(), calls + 1);
}

TEST_F(FlushTest, DeferredWaitBelongsToItsOwner) {
  const int before = flush.Calls();
  PendingSync durable;
  {
    auto tx = db->BeginWrite();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t (v) VALUES ('x')"));
    tx->DeferSync(durable);
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(flush.Calls(), before);  // released without waiting for the disk
  EXPECT_TRUE(durable.Wait());
  EXPECT_EQ(flush.Calls(), before + 1);
  EXPECT_TRUE(durable.Wait());  // nothing left to wait for
  EXPECT_EQ(flush.Calls(), before + 1);

  PendingSync unused;  // a transaction that did not commit leaves nothing to wait for
  {
    auto tx = db->BeginWrite();
    ASSERT_TRUE(tx->Exec("INSERT INTO t (v) VALUES ('y')"));
    tx->DeferSync(unused);
  }
  EXPECT_TRUE(unused.Wait());
  EXPECT_EQ(flush.Calls(), before + 1);
}

TEST_F(FlushTest, FailedFlushFailsTheWaitAndEveryLaterOne) {
  flush.fail = true;
  for (std::string v : {"one", "two"}) {
    PendingSync durable;
    {
      auto tx = db->BeginWrite();
      ASSERT_TRUE(tx->Exec("INSERT INTO t (v) VALUES (?1)", v));
      tx->DeferSync(durable);
      ASSERT_TRUE(tx->Commit());
    }
    auto st = durable.Wait();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "flush the write-ahead log to disk: Input/output error");
    std::lock_guard lk(flush.mu);
    flush.fail = false;  // a later flush that would succeed must not confirm anything
  }
}

}  // namespace
}  // namespace tarno::server::store

// The store's SQLite layer: one connection, RAII statements and transactions.
//
// A Db owns the one sqlite3 connection. Nothing touches it without holding it: Acquire()
// gives a Conn, which holds the connection until it is destroyed; BeginWrite()/BeginRead()
// give a Tx, a Conn inside a transaction that rolls back when destroyed uncommitted.
// Statements (Stmt) are made only through a Conn and must die before it.
//
// A second Acquire on the thread that already holds the connection would wait for ever;
// it fails at once with ErrReentrant instead. Store operations therefore never call one
// another while holding a Conn: inner steps take a `Conn&` (the "querier") instead.
//
// Durability: the connection runs with synchronous=NORMAL, so a commit only writes its
// frames to the write-ahead log; the Db flushes the log itself (fdatasync) after the
// connection is released, and the releasing thread waits for that flush before it goes
// on. One flush covers every commit written before it began, so writers that commit while
// another waits for the disk share the next flush instead of each holding the connection
// through one of their own. A write is confirmed to no caller before the disk holds it;
// other readers of the connection may see it a few milliseconds earlier. A failed flush
// stops the process (see Release), unless a PendingSync took the wait (durability.h).
//
// Thread-safety: Db is safe for concurrent use; a Conn, Tx or Stmt belongs to the thread
// that made it. Errors of SQLite carry its extended result code (SqliteErrorCode).
#pragma once

#include <atomic>
#include <concepts>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/server/store/durability.h"
#include "internal/server/store/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarno::server::store {

// A store call made by the thread that already holds the connection (through an open
// transaction or result set). Waiting for the connection would never end.
inline const base::Error ErrReentrant = base::Error::Sentinel(
    "store: the database connection is already held by this thread (a store call was made "
    "inside another store call's transaction or result set)");

// SQLite extended result codes that the store gives meaning to.
inline constexpr int kSqliteConstraintForeignKey = 787;
inline constexpr int kSqliteConstraintPrimaryKey = 1555;
inline constexpr int kSqliteConstraintUnique = 2067;

// The payload of every error that SQLite reported.
struct SqliteCode {
  int code = 0;  // extended result code
};

// The extended result code found along `err`'s chain; 0 when SQLite did not report it.
int SqliteErrorCode(const base::Error& err);

// Binds SQL NULL.
struct Null {};

class Db;

// One prepared statement with its bound values. Move-only; resets (or finalizes) itself
// when destroyed, which also ends its result set.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Binding by 1-based position.
  base::Status Bind(int i, std::string_view v);
  base::Status Bind(int i, Null);
  base::Status Bind(int i, std::nullptr_t) { return Bind(i, Null{}); }
  template <std::integral T>
  base::Status Bind(int i, T v) {
    return BindInt(i, static_cast<int64_t>(v));
  }
  template <typename T>
  base::Status Bind(int i, const std::optional<T>& v) {
    return v ? Bind(i, *v) : Bind(i, Null{});
  }

  // Advances the result set: true when a row is ready, false when done.
  base::Result<bool> Step();

  // Columns of the current row, 0-based. A NULL reads as 0 or the empty text.
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  std::string Text(int col) const;
  std::optional<std::string> OptText(int col) const;
  // The text without copying it; valid only until the next Step or the statement's end.
  std::string_view View(int col) const;

 private:
  friend class Conn;
  Stmt(Db* db, sqlite3_stmt* s, bool* in_use) : db_(db), s_(s), cached_in_use_(in_use) {}
  base::Status BindInt(int i, int64_t v);

  Db* db_;
  sqlite3_stmt* s_;
  bool* cached_in_use_;  // the cache entry's flag, or null for a one-off statement
};

// The connection, held by one thread until this object is destroyed. Move-only. This is
// the "querier" that inner steps of store operations take: the same code runs alone or
// inside a caller's transaction.
class Conn {
 public:
  Conn(Conn&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Conn& operator=(Conn&&) = delete;
  Conn(const Conn&) = delete;
  ~Conn();

  // A statement for `sql` (one statement), cached across calls by its text.
  base::Result<Stmt> Prepare(std::string_view sql);

  // Prepares and binds `args` to ?1, ?2, ...
  template <typename... A>
  base::Result<Stmt> Query(std::string_view sql, const A&... args) {
    auto st = Prepare(sql);
    if (!st) return st;
    base::Status ok;
    int i = 0;
    ((ok = ok ? st->Bind(++i, args) : ok), ...);
    if (!ok) return base::Fail(ok.error());
    return st;
  }

  // As Query, stepped once: ErrNotFound (unwrapped) when there is no row.
  template <typename... A>
  base::Result<Stmt> QueryRow(std::string_view sql, const A&... args) {
    auto st = Query(sql, args...);
    if (!st) return st;
    auto row = st->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(ErrNotFound);
    return st;
  }

  // Runs one statement to its end; the number of rows it changed.
  template <typename... A>
  base::Result<int64_t> Exec(std::string_view sql, const A&... args) {
    auto st = Query(sql, args...);
    if (!st) return base::Fail(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return base::Fail(row.error());
      if (!*row) break;
    }
    return Changes();
  }

  // Runs a script of statements without arguments (schema, BEGIN, COMMIT...).
  base::Status ExecScript(std::string_view sql);

  // Rows changed by the last statement.
  int64_t Changes() const;

 protected:
  friend class Db;
  explicit Conn(Db* db) : db_(db) {}
  Db* db_;
};

// A transaction on the held connection. Destroying it without a successful Commit rolls
// it back. Move-only.
class Tx : public Conn {
 public:
  Tx(Tx&& o) noexcept : Conn(std::move(o)), done_(std::exchange(o.done_, true)) {}
  ~Tx();
  // A failure leaves the transaction open; destruction then rolls it back.
  base::Status Commit();
  // The wait for the disk after this transaction's commit goes to `later` instead of the
  // thread releasing the connection. `later` must outlive the transaction.
  void DeferSync(PendingSync& later);

 private:
  friend class Db;
  explicit Tx(Conn&& c) : Conn(std::move(c)) {}
  bool done_ = false;
};

class Db {
 public:
  // Opens or creates the file with journal mode WAL, a busy timeout of 5000 ms, foreign
  // keys on and a page cache of 64 MiB. SQLite's own locking is off: the connection is
  // only ever used by the thread that holds it. Errors are SQLite's.
  // `flush` makes a file's written data durable (0, or -1 with errno); default fdatasync.
  using FlushFunc = std::function<int(int fd)>;
  static base::Result<std::unique_ptr<Db>> Open(const std::string& path, FlushFunc flush = {});
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // The connection, waiting as long as another thread holds it. ErrReentrant when this
  // thread holds it already.
  base::Result<Conn> Acquire();
  // As Acquire, giving up with ctx's error when it ends first.
  base::Result<Conn> Acquire(const base::Context& ctx);

  // A read of the database file, given up when ctx ends, also while waiting for the
  // connection or inside SQLite.
  base::Status Ping(const base::Context& ctx);

  // BEGIN IMMEDIATE: the write lock is taken at once, so a writer never fails half-way on
  // a lock upgrade. For every transaction that changes something.
  base::Result<Tx> BeginWrite();
  // BEGIN (deferred): a consistent read of several statements.
  base::Result<Tx> BeginRead();

 private:
  friend class Conn;
  friend class Stmt;
  friend class Tx;
  friend class PendingSync;
  Db(sqlite3* h, FlushFunc flush) : h_(h), flush_(std::move(flush)) {}
  base::Result<Tx> Begin(std::string_view sql);
  void Release();
  base::Error LastError(int rc) const;
  Conn Hold();  // after waiting: marks the connection held by this thread
  // Returns once the log is on the disk through commit number `seq`: flushes it when no
  // other thread is flushing, else waits for that flush (and another after it when that
  // one began before commit `seq` was written).
  base::Status syncThrough(uint64_t seq);

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };

  sqlite3* h_;
  // Who holds the connection: held_ under mu_, waiters on cv_. (A plain flag rather than a
  // timed mutex, so that waiting can end on a context's cancellation too.)
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::atomic<std::thread::id> owner_{};
  // Used only by the holder of the connection.
  std::unordered_map<std::string, Cached> cache_;
  int live_stmts_ = 0;
  bool dirty_ = false;               // a write committed during this hold (commit hook)
  uint64_t commits_ = 0;             // holds that committed a write, numbered from 1
  PendingSync* defer_ = nullptr;     // takes this hold's wait for the disk (DeferSync)
  std::atomic<uint64_t> written_{0};  // commits_ as of the last release

  // The flush: one at a time, its followers on sync_cv_.
  FlushFunc flush_;
  std::mutex sync_mu_;
  std::condition_variable sync_cv_;
  bool syncing_ = false;
  uint64_t synced_ = 0;  // every commit through this number is on the disk
  int wal_fd_ = -1;      // the write-ahead log, opened at the first flush
  // Once a flush failed the disk's state is unknown: nothing more is confirmed.
  std::optional<base::Error> sync_failed_;
};

}  // namespace tarno::server::store

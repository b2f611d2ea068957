#include "internal/server/store/db.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tarno::server::store {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

Error SqliteError(sqlite3* h, int rc) {
  int code = h ? sqlite3_extended_errcode(h) : rc;
  // The connection's last code can lag behind a step's own result in rare paths; the
  // result code is authoritative when it is an error and the connection says otherwise.
  if (code == SQLITE_OK || (code & 0xff) != (rc & 0xff)) code = rc;
  const char* msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
  return Error::WithPayload(msg ? msg : sqlite3_errstr(code), SqliteCode{code});
}

}  // namespace

int SqliteErrorCode(const Error& err) {
  const SqliteCode* c = err.As<SqliteCode>();
  return c ? c->code : 0;
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      s_(std::exchange(o.s_, nullptr)),
      cached_in_use_(std::exchange(o.cached_in_use_, nullptr)) {}

Stmt::~Stmt() {
  if (s_ == nullptr) return;
  if (cached_in_use_ != nullptr) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    *cached_in_use_ = false;
  } else {
    sqlite3_finalize(s_);
  }
  --db_->live_stmts_;
}

Status Stmt::Bind(int i, std::string_view v) {
  // A null data pointer would bind SQL NULL; an empty text is still a text.
  const char* p = v.data() != nullptr ? v.data() : "";
  int rc = sqlite3_bind_text64(s_, i, p, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return Fail(db_->LastError(rc));
  return {};
}

Status Stmt::Bind(int i, Null) {
  int rc = sqlite3_bind_null(s_, i);
  if (rc != SQLITE_OK) return Fail(db_->LastError(rc));
  return {};
}

Status Stmt::BindInt(int i, int64_t v) {
  int rc = sqlite3_bind_int64(s_, i, v);
  if (rc != SQLITE_OK) return Fail(db_->LastError(rc));
  return {};
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = db_->LastError(rc);
  // Resetting makes the statement reusable; the error was taken first.
  sqlite3_reset(s_);
  return Fail(err);
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(s_, col); }

std::string Stmt::Text(int col) const {
  const auto* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::string_view Stmt::View(int col) const {
  const auto* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

// ---- Conn ----

Conn::~Conn() {
  if (db_ != nullptr) db_->Release();
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto it = db_->cache_.find(std::string(sql));
  if (it != db_->cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    ++db_->live_stmts_;
    return Stmt(db_, it->second.stmt, &it->second.in_use);
  }
  // A statement already in use (the same text open twice) gets a one-off copy.
  bool cache = it == db_->cache_.end();
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_->h_, sql.data(), static_cast<int>(sql.size()),
                              cache ? SQLITE_PREPARE_PERSISTENT : 0, &s, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return Fail(db_->LastError(rc));
  }
  if (s == nullptr) return Fail("prepare: empty statement");
  ++db_->live_stmts_;
  if (!cache) return Stmt(db_, s, nullptr);
  auto [ins, ok] = db_->cache_.emplace(std::string(sql), Db::Cached{s, true});
  return Stmt(db_, s, &ins->second.in_use);
}

Status Conn::ExecScript(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_->h_, text.c_str(), nullptr, nullptr, &msg);
  sqlite3_free(msg);
  if (rc != SQLITE_OK) return Fail(db_->LastError(rc));
  return {};
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_->h_); }

// ---- Tx ----

Tx::~Tx() {
  if (done_ || db_ == nullptr) return;
  // SQLite may already have rolled back on its own (for instance after SQLITE_FULL).
  if (sqlite3_get_autocommit(db_->h_) == 0) {
    sqlite3_exec(db_->h_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Tx::DeferSync(PendingSync& later) { db_->defer_ = &later; }

Status Tx::Commit() {
  auto st = Exec("COMMIT");
  if (!st) return Fail(st.error());
  done_ = true;
  return {};
}

// ---- PendingSync ----

PendingSync::~PendingSync() {
  if (db_ == nullptr) return;
  if (auto st = Wait(); !st) {
    std::fprintf(stderr, "store: %s\n", st.error().Text().c_str());
    std::abort();
  }
}

Status PendingSync::Wait() {
  Db* db = std::exchange(db_, nullptr);
  if (db == nullptr) return {};
  return db->syncThrough(seq_);
}

// ---- Db ----

Result<std::unique_ptr<Db>> Db::Open(const std::string& path, FlushFunc flush) {
  sqlite3* h = nullptr;
  // No locking inside SQLite: a Db lets one thread at a time hold the connection, and
  // SQLite's own mutex would be taken again for every column read.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
              SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(path.c_str(), &h, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(h, rc);
    sqlite3_close_v2(h);
    return Fail(err);
  }
  if (!flush) flush = [](int fd) { return ::fdatasync(fd); };
  std::unique_ptr<Db> db(new Db(h, std::move(flush)));
  sqlite3_extended_result_codes(h, 1);
  auto c = db->Acquire();
  if (!c) return Fail(c.error());
  {
    auto mode = c->QueryRow("PRAGMA journal_mode=WAL");
    if (!mode) return Fail(mode.error());
    std::string got = mode->Text(0);
    if (got != "wal") return base::Failf("journal mode is {}, not wal", got);
  }
  // A page cache of 64 MiB keeps a fleet's tables in memory between whole-fleet reads
  // (SQLite's default of 2 MiB would read them from the file every time). With
  // synchronous=NORMAL a commit does not flush the log under the connection; Release
  // flushes it for all the commits written meanwhile (see db.h), and checkpoints still
  // flush the log before they copy it into the database file.
  if (auto st = c->ExecScript(
          "PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON; PRAGMA cache_size=-65536; "
          "PRAGMA synchronous=NORMAL");
      !st) {
    return Fail(st.error());
  }
  // Marks the hold as one whose release must wait for the disk. Called only for
  // transactions that wrote, on the thread that holds the connection.
  sqlite3_commit_hook(
      h,
      [](void* arg) {
        static_cast<Db*>(arg)->dirty_ = true;
        return 0;  // go on with the commit
      },
      db.get());
  auto fk = c->QueryRow("PRAGMA foreign_keys");
  if (!fk) return Fail(fk.error());
  if (fk->Int(0) != 1) return Fail("foreign keys cannot be switched on");
  return db;
}

Db::~Db() {
  if (wal_fd_ >= 0) ::close(wal_fd_);
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(h_);
}

Result<Conn> Db::Acquire() {
  if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    return Fail(ErrReentrant);
  }
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !held_; });
  return Hold();
}

Result<Conn> Db::Acquire(const base::Context& ctx) {
  if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    return Fail(ErrReentrant);
  }
  // The context's end (cancel or deadline) wakes the wait. Registered before taking mu_,
  // because a context that has already ended runs the callback at once, on this thread.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !held_ || ctx.Done(); });
  if (auto err = ctx.Err()) {
    // Release wakes one waiter; if that was us, the connection must not stay free with
    // the others asleep.
    if (!held_) cv_.notify_one();
    return Fail(*err);
  }
  return Hold();
}

Conn Db::Hold() {
  held_ = true;
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return Conn(this);
}

Status Db::Ping(const base::Context& ctx) {
  auto c = Acquire(ctx);
  if (!c) return Fail(c.error());
  // Every few virtual-machine steps SQLite asks whether to stop; a nonzero answer makes
  // the statement fail with SQLITE_INTERRUPT.
  auto stop = [](void* arg) -> int { return static_cast<const base::Context*>(arg)->Done(); };
  sqlite3_progress_handler(h_, 100, stop, const_cast<base::Context*>(&ctx));
  Status result;
  {
    auto row = c->QueryRow("SELECT COUNT(*) FROM sqlite_master");
    if (!row) result = Fail(ctx.Err() ? *ctx.Err() : row.error());
  }
  sqlite3_progress_handler(h_, 0, nullptr, nullptr);
  return result;
}

void Db::Release() {
  if (live_stmts_ != 0) {
    // A statement outliving its connection would run under another thread's hold.
    std::fprintf(stderr, "store: %d statement(s) outlived the connection hold\n", live_stmts_);
    std::abort();
  }
  // A commit's frames are written to the log (not flushed) once COMMIT has returned.
  uint64_t seq = 0;
  PendingSync* defer = std::exchange(defer_, nullptr);
  if (std::exchange(dirty_, false)) {
    seq = ++commits_;
    written_.store(seq, std::memory_order_release);
  }
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  // One waiter can take the connection: waking them all only sends the rest back to sleep
  // (a thundering herd on every release under load).
  cv_.notify_one();
  if (seq == 0) return;
  if (defer != nullptr) {
    defer->db_ = this;
    defer->seq_ = seq;
    return;
  }
  // The caller is about to report its write as done. When the disk may not hold it, the
  // only safe answer left is none: the process stops, and on the next start SQLite
  // recovers what the log holds.
  if (auto st = syncThrough(seq); !st) {
    std::fprintf(stderr, "store: %s\n", st.error().Text().c_str());
    std::abort();
  }
}

Status Db::syncThrough(uint64_t seq) {
  std::unique_lock lk(sync_mu_);
  for (;;) {
    if (sync_failed_) return Fail(*sync_failed_);
    if (synced_ >= seq) return {};
    if (!syncing_) break;
    sync_cv_.wait(lk);
  }
  syncing_ = true;
  // Every commit counted here was written before the flush starts, so the flush covers it.
  const uint64_t through = written_.load(std::memory_order_acquire);
  if (wal_fd_ < 0) {
    const char* wal = sqlite3_filename_wal(sqlite3_db_filename(h_, "main"));
    wal_fd_ = wal != nullptr ? ::open(wal, O_RDONLY | O_CLOEXEC) : -1;
    if (wal_fd_ < 0) {
      sync_failed_ = base::ErrnoError("open the write-ahead log to flush it",
                                      wal != nullptr ? errno : ENOENT);
    }
  }
  int rc = 0;
  int e = 0;
  if (!sync_failed_) {
    lk.unlock();
    rc = flush_(wal_fd_);
    e = errno;
    lk.lock();
  }
  syncing_ = false;
  if (rc != 0 && !sync_failed_) {
    sync_failed_ = base::ErrnoError("flush the write-ahead log to disk", e);
  }
  if (!sync_failed_) synced_ = std::max(synced_, through);
  sync_cv_.notify_all();
  if (sync_failed_) return Fail(*sync_failed_);
  return {};
}

Result<Tx> Db::Begin(std::string_view sql) {
  auto c = Acquire();
  if (!c) return Fail(c.error());
  if (auto st = c->Exec(sql); !st) return Fail(st.error());
  return Tx(std::move(*c));
}

Result<Tx> Db::BeginWrite() { return Begin("BEGIN IMMEDIATE"); }

Result<Tx> Db::BeginRead() { return Begin("BEGIN"); }

Error Db::LastError(int rc) const { return SqliteError(h_, rc); }

}  // namespace tarno::server::store

// When a commit is on the disk, for callers that must not wait for the disk while they
// hold a lock of their own.
//
// A commit reaches the write-ahead log under the database connection; the flush of the log
// to the disk happens after the connection is released (one flush covers every commit
// written before it began). Normally the releasing thread waits for that flush itself. A
// transaction given a PendingSync (Tx::DeferSync, or a store method taking one) hands the
// wait over instead: its owner releases its own locks, then calls Wait before it confirms
// the change to anyone.
//
// Thread-safety: a PendingSync belongs to the thread that made it. It must not outlive the
// store whose commit it waits for.
#pragma once

#include <cstdint>

#include "internal/base/error.h"

namespace tarno::server::store {

class Db;

class PendingSync {
 public:
  PendingSync() = default;
  PendingSync(const PendingSync&) = delete;
  PendingSync& operator=(const PendingSync&) = delete;
  // Waits when Wait was not called: no commit leaves undurable through forgetfulness.
  ~PendingSync();

  // Returns once the disk holds the deferred commit (at once when none was deferred, or the
  // transaction did not commit); the flush's error otherwise.
  base::Status Wait();

 private:
  friend class Db;
  Db* db_ = nullptr;
  uint64_t seq_ = 0;  // the commit's number; 0: nothing to wait for
};

}  // namespace tarno::server::store

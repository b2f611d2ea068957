// VMIndex: the ids of the VM records, for a caller that lists them again and again (the
// reconcile engine, on every step). It gives exactly the ids LoadVMs keys its records by,
// but reads and decodes a record file only when the file has changed since the last
// listing: a listing of unchanged records costs one directory read and one stat per VM,
// where LoadVMs opens, reads and parses every record.
//
// A record file is taken as unchanged when its device, inode, size, modification and change
// times are those seen when it was last read, and it had last changed well before that
// read: file times come from a clock that ticks in steps (a few milliseconds, or a whole
// second on some file systems), so a change within the tick of the read could leave every
// one of them as it was. Such a file is read again on each listing until it has settled.
// Records are replaced through a rename, which gives the path a new inode, so a replaced
// record never looks unchanged; a file rewritten in place gets a new change time.
//
// Thread-safety: one caller at a time (the engine lists under its step lock). It holds a
// Store (a path) and what it learned of each record file; nothing else.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "internal/agent/state/state.h"
#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace tarno::agent::state {

class VMIndex {
 public:
  // `now` reads the clock that stamps the state directory's files; only tests replace it.
  explicit VMIndex(Store st, std::function<base::TimePoint()> now = std::chrono::system_clock::now);

  // The VMID of every record LoadVMs would return, by its rules: damaged records, records
  // with an invalid VMID, plain files and directories without a record are passed over.
  // Fails only when "vms" cannot be listed.
  base::Result<std::set<std::string>> IDs();

 private:
  // What stat tells of a record file; equal for an unchanged file.
  struct fileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const fileKey& o) const;
  };
  struct entry {
    fileKey key;
    bool settled = false;           // last changed well before it was read
    std::optional<std::string> id;  // absent: LoadVMs passes the record over
  };

  // Brings `e` up to date with the record file `rel` (relative to the open "vms" directory
  // `vmsFD`): kept when the file is unchanged and settled, else read again.
  void refresh(int vmsFD, const std::string& rel, entry& e);

  Store st_;
  std::function<base::TimePoint()> now_;
  std::map<std::string, entry> entries_;  // by directory name under "vms"
};

}  // namespace tarno::agent::state

// The conversion's work: read host ranges (plain or compressed), write the guest bytes that
// are not zero. The walk of the image's tables submits jobs in guest order; a small pool of
// workers runs them, each with buffers of its own, or the caller's thread does when the pool
// has no workers. Jobs write disjoint guest ranges, so their order does not matter.
//
// Thread-safety: Submit and Finish are called by one thread (the walk's).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/agent/diskimage/diskimage.h"

namespace tarno::agent::diskimage::detail {

struct Job {
  enum class Kind { kData, kCompressed };
  Kind kind = Kind::kData;
  uint64_t host = 0;      // where the bytes are in the image file
  uint64_t host_len = 0;  // data: bytes to read; compressed: the extent, clamped to the file
  uint64_t guest = 0;     // where they go in the raw result
  uint64_t len = 0;       // guest bytes this job produces (compressed: at most one cluster)
};

// Zero blocks that are left unwritten.
inline constexpr uint64_t kBlockSize = 4096;

class Pipeline {
 public:
  // A compressed job inflates to exactly `cluster_size` bytes. A worker's buffers grow to
  // the largest job it has run: a data run, or a compressed extent and one cluster.
  Pipeline(Source& src, Target& out, uint64_t cluster_size, int workers);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Runs or queues `job`. Returns the first failure seen so far, so the walk stops early.
  base::Status Submit(const Job& job);
  // Waits for every queued job; the first failure, if any.
  base::Status Finish();

 private:
  class Worker;
  void Loop(Worker& w);

  Source& src_;
  Target& out_;
  uint64_t cluster_size_;
  std::unique_ptr<Worker> inline_;  // used when there is no pool

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  size_t capacity_ = 0;
  size_t busy_ = 0;
  bool closing_ = false;
  std::optional<base::Error> failed_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace tarno::agent::diskimage::detail

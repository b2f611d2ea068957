/*
 * Turns jobs, each naming a host extent and its guest position, into writes of the non-zero data.
 * Submit either runs a job at once on the calling thread or puts it in a bounded queue that worker
 * threads drain, each with its own buffers and inflater. One mutex and one condition variable
 * guard the queue, the busy count and the first error. Callers submit their jobs and then call
 * Finish, since a queued job's error is known only later; destruction abandons whatever is still
 * queued.
 */
#include "internal/agent/diskimage/pipeline.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "internal/agent/diskimage/qcow2.h"

namespace tarno::agent::diskimage {

// Empty input counts as zero.
bool AllZero(std::string_view data) {
  const char* p = data.data();
  size_t n = data.size();
  // Word-wise in chunks, leaving early at the first chunk with data.
  while (n >= 64) {
    uint64_t w[8];
    // Copying avoids an unaligned read, as p may start at any address.
    std::memcpy(w, p, 64);
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) return false;
    p += 64;
    n -= 64;
  }
  for (; n > 0; --n, ++p) {
    if (*p != 0) return false;
  }
  return true;
}

namespace detail {

// One worker's buffers and inflater, reused from job to job.
class Pipeline::Worker {
 public:
  explicit Worker(uint64_t cluster_size) : cluster_(cluster_size) {
    std::memset(&z_, 0, sizeof z_);
    // A failure here is only remembered: plain data jobs can still run, and the first compressed
    // job reports it.
    z_ok_ = inflateInit2(&z_, -15) == Z_OK;  // raw deflate, any window size
  }
  ~Worker() {
    if (z_ok_) inflateEnd(&z_);
  }

  base::Status Run(const Job& job, Source& src, Target& out) {
    // Buffers grow to what jobs need (bounded by the pipeline's run and cluster sizes).
    if (in_.size() < job.host_len) in_.resize(job.host_len);
    if (job.kind == Job::Kind::kCompressed && out_.size() < cluster_) out_.resize(cluster_);
    if (job.kind == Job::Kind::kData) {
      auto got = ReadFull(src, in_.data(), job.host_len, job.host);
      if (!got) return base::Fail(got.error());
      // Past the end of the file a cluster reads as zeros.
      std::memset(in_.data() + *got, 0, job.host_len - *got);
      // Only len bytes are emitted, which may be fewer than were read, so host_len must be at
      // least len for data jobs.
      return Emit(out, std::string_view(in_.data(), job.len), job.guest);
    }
    auto got = ReadFull(src, in_.data(), job.host_len, job.host);
    if (!got) return base::Fail(got.error());
    if (!z_ok_) return base::Fail("inflate: cannot initialise");
    if (inflateReset(&z_) != Z_OK) return base::Fail("inflate: cannot reset");
    z_.next_in = reinterpret_cast<Bytef*>(in_.data());
    // Uses the count actually read, so an extent that runs past the end of the file is still
    // accepted if the stream itself is whole.
    z_.avail_in = static_cast<uInt>(*got);
    z_.next_out = reinterpret_cast<Bytef*>(out_.data());
    z_.avail_out = static_cast<uInt>(cluster_);
    // A full output buffer can stop inflate before it sees the end marker, giving Z_BUF_ERROR or
    // Z_OK. Those codes are therefore tolerated and avail_out decides: a stream of 100 bytes ends
    // cleanly but leaves space, and is refused.
    const int rc = inflate(&z_, Z_FINISH);
    // The extent is only sector-precise, so data may follow the stream; the stream itself
    // must yield exactly one cluster.
    if ((rc != Z_STREAM_END && rc != Z_BUF_ERROR && rc != Z_OK) || z_.avail_out != 0) {
      return base::Fail(Corrupt(fmt::format(
          "compressed cluster at offset {} does not inflate to one cluster", job.host)));
    }
    return Emit(out, std::string_view(out_.data(), job.len), job.guest);
  }

 private:
  // Repeats short reads; a result below len means the source ended.
  static base::Result<uint64_t> ReadFull(Source& src, char* buf, uint64_t len, uint64_t off) {
    uint64_t done = 0;
    while (done < len) {
      auto n = src.ReadAt(std::span<char>(buf + done, len - done), off + done);
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      done += *n;
    }
    return done;
  }

  // Writes the runs of blocks that hold data.
  static base::Status Emit(Target& out, std::string_view data, uint64_t guest) {
    uint64_t run_start = 0;
    bool in_run = false;
    for (uint64_t off = 0; off < data.size(); off += kBlockSize) {
      const uint64_t n = std::min<uint64_t>(kBlockSize, data.size() - off);
      const bool zero = AllZero(data.substr(off, n));
      if (!zero && !in_run) {
        run_start = off;
        in_run = true;
      } else if (zero && in_run) {
        if (auto st = out.WriteAt(data.substr(run_start, off - run_start), guest + run_start); !st) {
          return st;
        }
        in_run = false;
      }
    }
    // A run that reaches the end has no zero block to close it.
    if (in_run) return out.WriteAt(data.substr(run_start), guest + run_start);
    return {};
  }

  uint64_t cluster_;
  std::vector<char> in_;
  std::vector<char> out_;
  z_stream z_;
  bool z_ok_ = false;
};

Pipeline::Pipeline(Source& src, Target& out, uint64_t cluster_size, int workers)
    : src_(src), out_(out), cluster_size_(cluster_size) {
  if (workers <= 1) {
    inline_ = std::make_unique<Worker>(cluster_size_);
    return;
  }
  // Bounds the jobs waiting, not those running: 3 workers allow 6 queued before Submit blocks.
  capacity_ = 2 * static_cast<size_t>(workers);
  for (int i = 0; i < workers; ++i) {
    workers_.push_back(std::make_unique<Worker>(cluster_size_));
  }
  // The threads hold plain Worker pointers, which stay valid because workers_ owns each one on the
  // heap.
  for (auto& w : workers_) threads_.emplace_back([this, wp = w.get()] { Loop(*wp); });
}

Pipeline::~Pipeline() {
  {
    std::lock_guard lk(mu_);
    // Set under the lock, so a worker cannot miss it between testing its condition and going to
    // sleep.
    closing_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

// The first failure sticks: later calls return it without running or queuing the job.
base::Status Pipeline::Submit(const Job& job) {
  if (inline_) {
    if (failed_) return base::Fail(*failed_);
    if (auto st = inline_->Run(job, src_, out_); !st) {
      failed_ = st.error();
      return st;
    }
    return {};
  }
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return failed_.has_value() || queue_.size() < capacity_; });
  if (failed_) return base::Fail(*failed_);
  queue_.push_back(job);
  // Submitters, workers and Finish share this condition variable, so waking a single waiter could
  // pick one that cannot proceed.
  cv_.notify_all();
  return {};
}

base::Status Pipeline::Finish() {
  if (inline_) {
    if (failed_) return base::Fail(*failed_);
    return {};
  }
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return (queue_.empty() && busy_ == 0) || failed_.has_value(); });
  // After a failure, let running jobs end before their buffers could go away.
  cv_.wait(lk, [&] { return busy_ == 0; });
  if (failed_) return base::Fail(*failed_);
  return {};
}

void Pipeline::Loop(Worker& w) {
  std::unique_lock lk(mu_);
  for (;;) {
    // After a failure the workers sleep until the destructor sets closing_, which also takes
    // precedence over queued jobs.
    cv_.wait(lk, [&] { return closing_ || (!queue_.empty() && !failed_); });
    if (closing_) return;
    Job job = queue_.front();
    queue_.pop_front();
    // Raised under the same lock as the pop, so Finish cannot see an empty queue and no busy
    // worker while this job is in hand.
    ++busy_;
    cv_.notify_all();
    // Reading, inflating and writing happen unlocked, which is why the target must accept
    // concurrent calls.
    lk.unlock();
    auto st = w.Run(job, src_, out_);
    lk.lock();
    --busy_;
    // Only the first error is kept; clearing the queue stops work whose result is already lost.
    if (!st && !failed_) {
      failed_ = st.error();
      queue_.clear();
    }
    cv_.notify_all();
  }
}

}  // namespace detail
}  // namespace tarno::agent::diskimage

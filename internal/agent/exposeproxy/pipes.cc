// The pipes of the splice relays.
#include <fcntl.h>
#include <unistd.h>

#include "internal/agent/exposeproxy/pipes.h"

namespace tarno::agent::exposeproxy::detail {

PipePool::~PipePool() { Clear(); }

std::optional<Pipe> PipePool::Get() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      Pipe p = idle_.back();
      idle_.pop_back();
      return p;
    }
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  Pipe p{fds[0], fds[1], kDefaultPipeBytes};
  // A larger pipe moves more per call. The system may refuse (a user over its share of
  // pipe memory): the pipe then keeps its default size.
  const int got = ::fcntl(p.w, F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
  if (got > 0) p.capacity = static_cast<size_t>(got);
  return p;
}

void PipePool::Put(Pipe p) {
  {
    std::lock_guard lk(mu_);
    if (idle_.size() < kPipesKept) {
      idle_.push_back(p);
      return;
    }
  }
  Close(p);
}

void PipePool::Clear() {
  std::vector<Pipe> idle;
  {
    std::lock_guard lk(mu_);
    idle.swap(idle_);
  }
  for (Pipe& p : idle) Close(p);
}

void PipePool::Close(Pipe& p) {
  if (p.r >= 0) ::close(p.r);
  if (p.w >= 0) ::close(p.w);
  p.r = p.w = -1;
}

}  // namespace tarno::agent::exposeproxy::detail

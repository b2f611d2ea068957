// The splice relay's pipes and their pool (pipes.cc); internal to the exposure proxy.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace tarno::agent::exposeproxy::detail {

// A pipe of a splice relay: its two ends (non-blocking, close-on-exec) and how many bytes
// it holds at most.
struct Pipe {
  int r = -1;
  int w = -1;
  size_t capacity = 0;
};

// Pipes kept for the next connections. Making a pipe and enlarging it costs four system
// calls per direction; a connection that ends with its pipes empty hands them back. Only
// empty pipes come back: a pipe still holding bytes of one connection is closed, never
// given to another. Safe from any thread.
class PipePool {
 public:
  // The default pipe size, and the size every new pipe is asked to take.
  static constexpr size_t kDefaultPipeBytes = 64 * 1024;
  static constexpr size_t kPipeBytes = 1024 * 1024;
  // Idle pipes kept at most (two descriptors each).
  static constexpr size_t kPipesKept = 64;

  PipePool() = default;
  ~PipePool();
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;

  // An empty pipe, or nullopt when none can be made (out of descriptors).
  std::optional<Pipe> Get();
  // Takes back an empty pipe.
  void Put(Pipe p);
  // Closes the idle pipes: their descriptors are wanted elsewhere.
  void Clear();
  static void Close(Pipe& p);

 private:
  std::mutex mu_;
  std::vector<Pipe> idle_;
};

}  // namespace tarno::agent::exposeproxy::detail

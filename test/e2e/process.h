// A child process of one of our programs, for black-box tests: its standard error is read
// on a thread into lines that the test waits for with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarno::e2e {

// The path of a program built in this build tree ("cmd/tarno-server/tarno-server").
std::string BuiltProgram(const std::string& rel);

class Process {
 public:
  // Starts `argv[0]` with `argv`; standard output and error are captured separately.
  explicit Process(std::vector<std::string> argv);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signo);

  // Waits until a line of standard error contains `needle`; that line, or nullopt at the
  // deadline or when the stream ended first.
  std::optional<std::string> WaitForLine(const std::string& needle,
                                         std::chrono::milliseconds within);
  // Waits for the child to exit and its output to be read; its exit status (or 128+signal),
  // nullopt at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds within);

  std::string Stdout();  // everything written so far
  std::string Stderr();

 private:
  void Pump(int fd, std::string* into);
  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int open_streams_ = 2;
  std::optional<int> status_;
  std::thread out_thread_, err_thread_, reaper_;
};

// A free TCP or UDP port on 127.0.0.1 (bound and released; good enough for tests).
int FreePort(bool udp = false);

}  // namespace tarno::e2e

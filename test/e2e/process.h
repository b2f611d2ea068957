// A child process of one of our programs, for black-box tests: its standard error is read
// on a thread into lines that the test waits for with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarno::e2e {

// The variable that names the build tree; ctest sets it for every test.
inline constexpr char kBuildDirVariable[] = "TARNO_BUILD_DIR";

// The build tree: kBuildDirVariable when set, else the nearest directory above this test
// program that holds CMakeCache.txt, so that a test program run by hand finds its
// neighbours. When neither works the process ends with one line on standard error that
// names the variable.
const std::string& BuildDir();

// The path of a program built in this build tree ("cmd/tarno-server/tarno-server").
std::string BuiltProgram(const std::string& rel);

// The first executable of that name on $PATH, or "" (for system tools a test needs).
std::string FindOnPath(const std::string& name);

// Which output of a child.
enum class Output { kStdout, kStderr };

class Process {
 public:
  // Starts `argv[0]` with `argv`; standard output and error are captured separately.
  // Throws std::runtime_error naming the path when argv[0] is no program that can be run.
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
  // The same for standard output.
  std::optional<std::string> WaitForStdoutLine(const std::string& needle,
                                               std::chrono::milliseconds within);
  // Waits until a whole line of `which` satisfies `match`; that line, or nullopt at the
  // deadline or when the stream ended first. A test that checks what a program wrote on
  // one stream waits on that stream: lines of the two streams are read by separate
  // threads, so a line seen on one says nothing about what has been read of the other.
  std::optional<std::string> WaitForLineWhere(Output which,
                                              const std::function<bool(const std::string&)>& match,
                                              std::chrono::milliseconds within);
  // Waits for the child to exit and its output to be read; its exit status (or 128+signal),
  // nullopt at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds within);

  std::string Stdout();  // everything written so far
  std::string Stderr();

 private:
  void Pump(int fd, std::string* into, bool* open);
  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int open_streams_ = 2;  // each stream's end decrements it
  bool out_open_ = true, err_open_ = true;
  std::optional<int> status_;
  std::thread out_thread_, err_thread_, reaper_;
};

// A free TCP or UDP port on 127.0.0.1 (bound and released; good enough for tests).
int FreePort(bool udp = false);

}  // namespace tarno::e2e

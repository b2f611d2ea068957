/*
 * Runs a child program with its output captured, and finds the build tree, system tools and free
 * ports for tests. For each child two threads run Pump to fill out_ and err_, and a third stores
 * the exit status; they change this state under mu_ and announce it through cv_. The waiting
 * methods sleep on cv_ and look again after each change. The destructor kills a child that still
 * runs before it joins the threads.
 */
#include "test/e2e/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace tarno::e2e {

namespace {

// A non-empty variable wins and is not checked. Otherwise the search climbs from the program's own
// directory: for /b/test/e2e/t it tries /b/test/e2e, /b/test, then /b.
std::string FindBuildDir() {
  const char* set = std::getenv(kBuildDirVariable);
  if (set != nullptr && *set != '\0') return set;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (auto dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return dir.string();
      // The parent of the root is the root itself, so without this the climb would not end.
      if (dir == dir.root_path()) break;
    }
  }
  std::fprintf(stderr,
               "%s: cannot find the build tree: set %s to it (ctest does), or run this test "
               "program from inside it\n",
               exe.empty() ? "test" : exe.c_str(), kBuildDirVariable);
  std::exit(2);
}

}  // namespace

const std::string& BuildDir() {
  static const std::string dir = FindBuildDir();
  return dir;
}

std::string BuiltProgram(const std::string& rel) { return BuildDir() + "/" + rel; }

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  size_t start = 0;
  // With "/usr/bin:/bin" (13 characters) start goes 0, 9, 14 and the loop ends. An empty entry
  // leaves the bare name, which is looked up in the working directory, as shells do.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::filesystem::path p = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
    start = end + 1;
  }
  return "";
}

Process::Process(std::vector<std::string> argv) {
  // Checked before the fork, because a failed exec in the child shows up only as exit status 127.
  if (argv.empty() || ::access(argv[0].c_str(), X_OK) != 0) {
    throw std::runtime_error("cannot run " + (argv.empty() ? std::string("<nothing>") : argv[0]) +
                             ": " + std::strerror(errno) + " (build tree: " + BuildDir() +
                             "; " + kBuildDirVariable + " names it)");
  }
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of programs started later, which would otherwise
  // hold a write end open and delay the end of the stream. The copies made by dup2 lack the flag
  // and so survive the exec.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A signal mask is inherited through exec. Clearing it lets a SIGTERM reach the child even if
    // this process blocks it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent must drop its write ends, or the pumps would never see the end of the output.
  close(out[1]);
  close(err[1]);
  out_thread_ = std::thread([this, fd = out[0]] { Pump(fd, &out_, &out_open_); });
  reaper_ = std::thread([this] {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lk(mu_);
    // Death by signal is reported as shells do: SIGKILL, number 9, gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    cv_.notify_all();
  });
  err_thread_ = std::thread([this, fd = err[0]] { Pump(fd, &err_, &err_open_); });
}

Process::~Process() {
  if (!Wait(std::chrono::milliseconds(0))) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  reaper_.join();
  out_thread_.join();
  err_thread_.join();
}

void Process::Pump(int fd, std::string* into, bool* open) {
  char buf[4096];
  for (;;) {
    // The read happens without the lock, so a silent child does not block the waiting methods.
    // Zero (end of stream) and an error both end the loop.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lk(mu_);
    into->append(buf, n);
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lk(mu_);
  --open_streams_;
  *open = false;
  cv_.notify_all();
}

void Process::Signal(int signo) {
  std::lock_guard lk(mu_);
  // Never signal a pid that has been reaped: it may belong to another process by now.
  if (pid_ > 0 && !status_) kill(pid_, signo);
}

std::optional<std::string> Process::WaitForLine(const std::string& needle,
                                                std::chrono::milliseconds within) {
  return WaitForLineWhere(
      Output::kStderr,
      [&](const std::string& line) { return line.find(needle) != std::string::npos; }, within);
}

std::optional<std::string> Process::WaitForStdoutLine(const std::string& needle,
                                                      std::chrono::milliseconds within) {
  return WaitForLineWhere(
      Output::kStdout,
      [&](const std::string& line) { return line.find(needle) != std::string::npos; }, within);
}

std::optional<std::string> Process::WaitForLineWhere(
    Output which, const std::function<bool(const std::string&)>& match,
    std::chrono::milliseconds within) {
  // The lock is held while match runs, so match must not call methods of this Process that take
  // it; the mutex is not recursive. Each call starts at the beginning of the captured text, so a
  // line printed before the call is found at once.
  std::unique_lock lk(mu_);
  const std::string& text = which == Output::kStdout ? out_ : err_;
  const bool& open = which == Output::kStdout ? out_open_ : err_open_;
  std::optional<std::string> found;
  size_t start = 0;  // lines before it were looked at already
  auto scan = [&] {
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // A line counts only once its newline has arrived: with "a\nb" match sees "a", and "b"
      // waits. Text without a final newline is never offered.
      if (end == std::string::npos) break;
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (match(line)) {
        found = line;
        return true;
      }
    }
    // A closed stream ends the wait with found still empty, instead of sleeping until the
    // deadline.
    return !open;
  };
  cv_.wait_for(lk, within, scan);
  return found;
}

std::optional<int> Process::Wait(std::chrono::milliseconds within) {
  std::unique_lock lk(mu_);
  // Also wait for the output pipes to drain, so that Stdout and Stderr hold everything the
  // child wrote before it exited (a grandchild holding a pipe only delays this to `within`).
  cv_.wait_for(lk, within, [&] { return status_.has_value() && open_streams_ == 0; });
  // If the child has exited but a pipe is still open at the deadline, this still returns the
  // status; nullopt means that no exit has been recorded.
  return status_;
}

std::string Process::Stdout() {
  std::lock_guard lk(mu_);
  return out_;
}

std::string Process::Stderr() {
  std::lock_guard lk(mu_);
  return err_;
}

int FreePort(bool udp) {
  // Chosen below the kernel's ephemeral range (32768 and up): a port released here must not
  // be handed straight to some other test's outgoing socket before our server binds it.
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::uniform_int_distribution<int> pick(15000, 32000);
  for (;;) {
    int port = pick(rng);
    // TCP and UDP ports are separate, so the probe uses the kind the caller will bind. A port in
    // use fails the bind and another is drawn.
    int fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return port;
  }
}

}  // namespace tarno::e2e

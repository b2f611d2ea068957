#include "test/e2e/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace tarno::e2e {

std::string BuiltProgram(const std::string& rel) {
  const char* dir = std::getenv("TARNO_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/" + rel;
}

Process::Process(std::vector<std::string> argv) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  out_thread_ = std::thread([this, fd = out[0]] { Pump(fd, &out_); });
  reaper_ = std::thread([this] {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lk(mu_);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    cv_.notify_all();
  });
  err_thread_ = std::thread([this, fd = err[0]] { Pump(fd, &err_); });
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

void Process::Pump(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lk(mu_);
    into->append(buf, n);
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lk(mu_);
  --open_streams_;
  cv_.notify_all();
}

void Process::Signal(int signo) {
  std::lock_guard lk(mu_);
  // Never signal a pid that has been reaped: it may belong to another process by now.
  if (pid_ > 0 && !status_) kill(pid_, signo);
}

std::optional<std::string> Process::WaitForLine(const std::string& needle,
                                                std::chrono::milliseconds within) {
  std::unique_lock lk(mu_);
  std::optional<std::string> found;
  auto scan = [&] {
    size_t start = 0;
    while (start < err_.size()) {
      size_t end = err_.find('\n', start);
      if (end == std::string::npos) break;
      std::string line = err_.substr(start, end - start);
      if (line.find(needle) != std::string::npos) {
        found = line;
        return true;
      }
      start = end + 1;
    }
    return open_streams_ == 0;
  };
  cv_.wait_for(lk, within, scan);
  return found;
}

std::optional<int> Process::Wait(std::chrono::milliseconds within) {
  std::unique_lock lk(mu_);
  // Also wait for the output pipes to drain, so that Stdout and Stderr hold everything the
  // child wrote before it exited (a grandchild holding a pipe only delays this to `within`).
  cv_.wait_for(lk, within, [&] { return status_.has_value() && open_streams_ == 0; });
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

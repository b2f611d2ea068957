/*
 * Plays a hypervisor without running a guest: it checks its files, listens on an API and a serial
 * socket, and acts out a VM's life. Run does the boot steps and then enters Loop, a
 * single-threaded poll loop that passes signals, the crash timer, network traffic, API requests
 * and console input to their handlers. A handler ends the program through an exit code or a flag,
 * and Finish journals the reason. Faults change single steps on the way, such as the boot result,
 * the power button's answer or the serial rate.
 */
#include "tools/fakehv/hv.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace tarno::tools::fakehv {
namespace {

// Limits the declared body length, and how much may pile up before the end of the head is seen.
constexpr size_t kMaxRequest = 16 * 1024;
// A flood is built in memory before it is sent, so this bounds what one command can add.
constexpr long kMaxFlood = 64L << 20;
// The paced serial port sends in pieces of at least this much (or what is left), and its
// credit holds at most a 256th of a second of output, so that it never bursts far past its
// rate: a reader that keeps pace sees an even stream.
constexpr double kSerialPiece = 4096;
constexpr char kPowerButton[] = "/api/v1/vm.power-button";
constexpr char kPing[] = "/api/v1/vmm.ping";

// Returns -1 with errno set, which Run turns into the boot error.
int ListenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the array is refused too, since the terminating zero needs a byte.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    // close may change errno, so the reason for the failure is kept across it.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// lstat does not follow links, so a dangling symlink counts as existing; bind would fail on it as
// well.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A client that has gone is no error here: the rest of the answer is dropped.
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void Respond(int fd, int status, std::string_view body = {}) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", status,
                                 StatusText(status));
  // A 204 answer has no body and must not carry a Content-Length.
  if (status != 204) {
    head += fmt::format("Content-Length: {}\r\n", body.size());
    if (!body.empty()) head += "Content-Type: application/json\r\n";
  }
  head += "\r\n";
  WriteAll(fd, head + std::string(body));
}

// The value of header `name` (lowercase) in `head`, or "".
std::string Header(std::string_view head, std::string_view name) {
  size_t at = 0;
  // The search starts at the first line end, which skips the request line. A line without a colon
  // of its own is passed over.
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    size_t colon = head.find(':', at);
    size_t end = head.find("\r\n", at);
    if (colon == std::string_view::npos || colon > end) continue;
    std::string key(head.substr(at, colon - at));
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (key != name) continue;
    std::string_view v = head.substr(colon + 1, end - colon - 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return std::string(v);
  }
  return {};
}

}  // namespace

// The journal is kept by reference and must outlive this object.
Hypervisor::Hypervisor(Args args, Faults faults, Journal& journal)
    : args_(std::move(args)), faults_(std::move(faults)), journal_(journal) {}

Hypervisor::~Hypervisor() {
  for (int fd : {api_fd_, serial_fd_, signal_fd_, crash_fd_, serial_.fd}) {
    if (fd >= 0) ::close(fd);
  }
  for (auto& c : api_clients_) ::close(c.fd);
}

// Returns the first reason not to boot, or an empty text. The injected boot error comes last, so a
// real problem is reported ahead of it.
std::string Hypervisor::CheckBoot() const {
  struct stat st {};
  if (::stat(args_.kernel.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fmt::format("kernel {} is not a readable file", args_.kernel);
  }
  for (const Disk& d : args_.disks) {
    if (::stat(d.path.c_str(), &st) != 0) return fmt::format("disk {} does not exist", d.path);
  }
  for (const std::string& s : {args_.api_socket, args_.serial_socket}) {
    if (Exists(s)) return fmt::format("socket {} already exists", s);
  }
  return faults_.boot_error;
}

// With remove_sockets false the socket files stay behind, as after a crash, and the next boot on
// the same paths is refused until someone removes them.
int Hypervisor::Finish(int code, const std::string& why, bool remove_sockets) {
  if (remove_sockets) {
    ::unlink(args_.api_socket.c_str());
    ::unlink(args_.serial_socket.c_str());
  }
  std::fprintf(stderr, "VM %s ended: %s\n", args_.VMID().c_str(), why.c_str());
  journal_.Write("exit", {{"code", code}, {"why", why}});
  return code;
}

bool Hypervisor::Listen() {
  api_fd_ = ListenUnix(args_.api_socket);
  if (api_fd_ < 0) return false;
  serial_fd_ = ListenUnix(args_.serial_socket);
  return serial_fd_ >= 0;
}

// Returns the exit code. The order matters: the checks come before Listen, because Listen creates
// the very socket files that CheckBoot refuses to find.
int Hypervisor::Run() {
  std::printf("tarno-fakehv: cloud-hypervisor stand-in, pid %ld\n", static_cast<long>(::getpid()));
  std::printf("Booting VM %s: %d vCPUs, %ld MiB, %zu disks, %zu nets\n", args_.VMID().c_str(),
              args_.cpus, args_.memory_mib, args_.disks.size(), args_.nets.size());
  std::fflush(stdout);
  std::string refused = CheckBoot();
  // The relay is opened only when a guest namespace is configured and the checks have passed; its
  // failure is reported like any other boot error.
  if (refused.empty() && !faults_.guest_netns.empty()) {
    auto nics = NicRelay::Open(args_.nets, faults_.guest_netns);
    if (nics) {
      nics_ = std::move(*nics);
    } else {
      refused = nics.error().Text();
    }
  }
  if (refused.empty() && !Listen()) refused = fmt::format("listen: {}", std::strerror(errno));
  if (!refused.empty()) {
    // The colour comes after the message, as a terminal-minded program would print it.
    std::fprintf(stderr, "Error booting VM: %s \x1b[1;31m[failed]\x1b[0m\n\x1b[0m\n",
                 refused.c_str());
    journal_.Write("exit", {{"code", 1}, {"why", "boot error: " + refused}});
    return 1;
  }

  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // SIGTERM must be blocked, or its default action would end the process before the signalfd could
  // deliver it.
  sigprocmask(SIG_BLOCK, &term, nullptr);
  signal_fd_ = ::signalfd(-1, &term, SFD_CLOEXEC);
  if (faults_.crash_after_ms) {
    crash_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    itimerspec when{};
    // A time of zero would disarm the timer instead of firing at once, so 0 becomes 1 ms. 1500 ms
    // becomes 1 second and 500000000 ns.
    long ms = std::max(1L, *faults_.crash_after_ms);
    when.it_value.tv_sec = ms / 1000;
    when.it_value.tv_nsec = (ms % 1000) * 1000000;
    ::timerfd_settime(crash_fd_, 0, &when, nullptr);
  }
  std::printf("\x1b[32mVM %s running\x1b[0m\n", args_.VMID().c_str());
  std::fflush(stdout);
  if (nics_) {
    for (size_t i = 0; i < args_.nets.size(); i++) {
      journal_.Write("nic", {{"tap", args_.nets[i].tap},
                             {"mac", args_.nets[i].mac},
                             {"guest_netns", faults_.guest_netns},
                             {"guest_iface", NicRelay::GuestName(i)}});
    }
  }
  // Written once both sockets listen, so whoever waits for this event can connect right away.
  journal_.Write("ready");
  return Loop();
}

// Runs until a handler yields an exit code. The poll list is rebuilt on each round, since clients
// come and go and the serial pacing decides whether to ask for POLLOUT.
int Hypervisor::Loop() {
  serial_refilled_ = std::chrono::steady_clock::now();
  while (true) {
    bool send = false;
    const int wait_ms = PaceSerial(send);
    // The first five entries have fixed places that the code below uses by index. poll skips
    // negative descriptors, so an unset crash timer or an absent console client needs no special
    // case.
    std::vector<pollfd> fds = {{signal_fd_, POLLIN, 0},
                               {api_fd_, POLLIN, 0},
                               {serial_fd_, POLLIN, 0},
                               {crash_fd_, POLLIN, 0},
                               {serial_.fd, static_cast<short>(POLLIN | (send ? POLLOUT : 0)), 0}};
    const size_t nic_at = fds.size();
    if (nics_) nics_->AddPollFds(fds);
    const size_t api_at = fds.size();
    for (const ApiClient& c : api_clients_) {
      // A hung client is not polled for input, but poll still reports its hang-up, and it is
      // closed then.
      fds.push_back({c.fd, static_cast<short>(c.hung ? 0 : POLLIN), 0});
    }
    if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
      if (errno == EINTR) continue;
      return Finish(1, fmt::format("poll: {}", std::strerror(errno)), true);
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo si{};
      // Reading takes the signal off the descriptor; otherwise an ignored SIGTERM would wake poll
      // again and again.
      if (::read(signal_fd_, &si, sizeof si) == sizeof si) {
        journal_.Write("signal", {{"signal", "SIGTERM"}, {"ignored", faults_.ignore_sigterm}});
        if (!faults_.ignore_sigterm) return Finish(0, "SIGTERM", true);
      }
    }
    if (fds[3].revents != 0) {
      std::fprintf(stderr, "Guest crashed: injected fault after %ld ms\n", *faults_.crash_after_ms);
      return Finish(1, "crash", false);
    }
    if (nics_) nics_->Relay(fds.data() + nic_at);
    // The console client's events before a new client's: one that hung up has gone by the
    // time a successor knocks, and the successor must not be refused as a second client.
    if (fds[4].revents != 0) {
      // -1 means carry on; 0 and above are exit codes.
      if (int code = ServeSerial(); code >= 0) return code;
    }
    if (fds[2].revents != 0) AcceptSerial();
    // Only the clients that were polled: fds[api_at + i] belongs to api_clients_[i].
    bool power_off = false;
    std::vector<ApiClient> kept;
    for (size_t i = 0; i < api_clients_.size(); i++) {
      ApiClient& c = api_clients_[i];
      if (api_at + i < fds.size() && fds[api_at + i].revents != 0 && !ServeApi(c, power_off)) {
        ::close(c.fd);
        continue;
      }
      kept.push_back(std::move(c));
    }
    api_clients_ = std::move(kept);
    // New clients are accepted after the loop above because they have no entry in this round's
    // poll list.
    if (fds[1].revents != 0) {
      int c = ::accept4(api_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) api_clients_.push_back({c, {}});
    }
    // Acted on only now, after ServeApi has sent its answer, so the client that pressed the button
    // gets its 204.
    if (power_off) return Finish(0, "power button", true);
  }
}

// Takes one read's worth of a request and returns whether to keep the connection. It is kept while
// the head or body is incomplete, or when it is to hang; after an answer it is closed, so each
// connection carries one request.
bool Hypervisor::ServeApi(ApiClient& c, bool& power_off) {
  char buf[4096];
  ssize_t n = ::read(c.fd, buf, sizeof buf);
  if (n <= 0) return false;
  c.in.append(buf, static_cast<size_t>(n));
  size_t head_end = c.in.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    if (c.in.size() > kMaxRequest) {
      Respond(c.fd, 400);
      return false;
    }
    return true;
  }
  // The two extra bytes keep the line end of the last header, which Header needs to find where its
  // value stops.
  std::string_view head(c.in.data(), head_end + 2);
  size_t body_len = 0;
  std::string cl = Header(head, "content-length");
  if (!cl.empty()) {
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), body_len);
    // Checking the length against the limit here also keeps the sum below from overflowing.
    if (ec != std::errc() || end != cl.data() + cl.size() || body_len > kMaxRequest) {
      Respond(c.fd, 400);
      return false;
    }
  }
  if (c.in.size() < head_end + 4 + body_len) return true;  // the body is still coming

  std::string_view line = head.substr(0, head.find("\r\n"));
  size_t sp1 = line.find(' ');
  // Without a first space sp2 becomes npos as well, so one check covers both. "GET /x HTTP/1.1"
  // has its spaces at 3 and 6, which gives "GET" and "/x".
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) {
    Respond(c.fd, 400);
    return false;
  }
  std::string method(line.substr(0, sp1));
  std::string path(line.substr(sp1 + 1, sp2 - sp1 - 1));
  int status = 404;
  std::string body;
  if (path == kPowerButton) {
    status = method != "PUT" ? 405 : 204;
    if (status == 204 && faults_.power_button == "hang") {
      journal_.Write("api", {{"method", method}, {"path", path}, {"host", Header(head, "host")},
                             {"content_length", cl}, {"answered", false}});
      c.hung = true;  // read, never answered, held open
      return true;
    }
    // "ignore" keeps the 204 but does not power off. Other values are taken as the status to
    // answer, so "500" gives 500.
    if (status == 204 && !faults_.power_button.empty() && faults_.power_button != "ignore") {
      status = std::stoi(faults_.power_button);
    }
    // Only a PUT without a configured fault ends the VM.
    power_off = status == 204 && faults_.power_button.empty();
  } else if (path == kPing) {
    status = method != "GET" ? 405 : 200;
    if (status == 200) body = R"({"build_version":"tarno-fakehv","version":"0"})";
  }
  journal_.Write("api", {{"method", method}, {"path", path}, {"host", Header(head, "host")},
                         {"content_length", cl}, {"status", status}});
  Respond(c.fd, status, body);
  return false;
}

void Hypervisor::AcceptSerial() {
  // Non-blocking, because ServeSerial tries to send and to read whichever of the two poll
  // reported.
  int c = ::accept4(serial_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (c < 0) return;
  // The connection is accepted first and then closed, so the client sees an end of stream instead
  // of waiting in the queue, and the listening socket stops waking poll.
  if (serial_.fd >= 0) {  // one console client at a time
    journal_.Write("serial", {{"what", "refused"}});
    ::close(c);
    return;
  }
  // The greeting is only queued here; it goes out through the same paced path as other output.
  serial_ = SerialClient{c, {}, fmt::format("tarno-fakehv serial console of VM {}\r\n",
                                            args_.VMID())};
  journal_.Write("serial", {{"what", "connect"}});
}

void Hypervisor::DropSerial(const std::string& why) {
  ::close(serial_.fd);
  // Unsent output and a half-typed line go with the client, so the next one starts fresh.
  serial_ = SerialClient{};
  journal_.Write("serial", {{"what", why}});
}

// Returns the poll timeout and sets send to whether output may go now. At 1048576 bytes a second
// with 8192 pending and a credit of 1000, 3096 bytes are missing, so it waits 3 ms; -1 means no
// time limit is needed.
int Hypervisor::PaceSerial(bool& send) {
  send = serial_.Pending() > 0;
  const double rate = static_cast<double>(faults_.serial_rate);
  if (rate <= 0) return -1;
  const auto now = std::chrono::steady_clock::now();
  const double burst = std::max(kSerialPiece, rate / 256);
  const double elapsed = std::chrono::duration<double>(now - serial_refilled_).count();
  // Credit grows with the time passed even when nothing is pending, but the cap stops an idle port
  // from saving up a large burst.
  serial_credit_ = std::min(burst, serial_credit_ + elapsed * rate);
  serial_refilled_ = now;
  if (!send) return -1;
  // The tail of the output may be shorter than a piece, and then needs only its own length in
  // credit.
  const double need = std::min(kSerialPiece, static_cast<double>(serial_.Pending()));
  if (serial_credit_ >= need) return -1;
  // Without this poll would report the writable socket at once, and the loop would spin until the
  // credit had grown.
  send = false;
  return std::max(1, static_cast<int>(std::ceil((need - serial_credit_) * 1000 / rate)));
}

// Sends what the credit allows, then reads and runs typed commands. Returns an exit code when a
// command ends the VM, else -1.
int Hypervisor::ServeSerial() {
  size_t may = serial_.Pending();
  if (faults_.serial_rate > 0) may = std::min(may, static_cast<size_t>(std::max(0.0, serial_credit_)));
  if (may > 0) {
    ssize_t n = ::send(serial_.fd, serial_.out.data() + serial_.sent, may, MSG_NOSIGNAL);
    // A full socket buffer or an interrupted call is no failure; the output stays queued for a
    // later round.
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      DropSerial("disconnect");
      return -1;
    }
    if (n > 0) {
      serial_.sent += static_cast<size_t>(n);
      serial_credit_ -= static_cast<double>(n);
      // What went is dropped once it is most of the buffer, so a flood costs linear time.
      if (serial_.sent == serial_.out.size()) {
        serial_.out.clear();
        serial_.sent = 0;
      } else if (serial_.sent > (1u << 20) && serial_.sent * 2 > serial_.out.size()) {
        serial_.out.erase(0, serial_.sent);
        serial_.sent = 0;
      }
    }
  }
  char buf[4096];
  ssize_t n = ::read(serial_.fd, buf, sizeof buf);
  // Usual when poll woke only for sending: there is nothing to read.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return -1;
  if (n <= 0) {
    DropSerial("disconnect");
    return -1;
  }
  serial_.out.append(buf, static_cast<size_t>(n));  // the guest echoes what it is typed
  for (ssize_t i = 0; i < n; i++) {
    char ch = buf[i];
    // Either character ends a line, so "\r\n" yields an additional empty command, which matches
    // nothing below. The line is kept between reads, so a command may arrive in pieces.
    if (ch != '\r' && ch != '\n') {
      // Characters past 256 are dropped, so input without a line end cannot grow the buffer.
      if (serial_.line.size() < 256) serial_.line += ch;
      continue;
    }
    std::string cmd = std::move(serial_.line);
    serial_.line.clear();
    if (cmd == "!crash") {
      std::fprintf(stderr, "Guest crashed: asked to on its console\n");
      // The sockets are left in place, unlike with a power-off.
      return Finish(1, "crash", false);
    }
    if (cmd == "!poweroff") return Finish(0, "poweroff", true);
    if (cmd == "!drop") {
      DropSerial("drop");
      // The client is gone, so the rest of what was read is dropped with it.
      return -1;
    }
    if (cmd.rfind("!flood ", 0) == 0) {
      long count = 0;
      // Parsing starts after the 7 characters of "!flood ". The number must reach the end of the
      // line, so "!flood 5x" only gets its echo.
      auto [end, ec] = std::from_chars(cmd.data() + 7, cmd.data() + cmd.size(), count);
      if (ec == std::errc() && end == cmd.data() + cmd.size() && count > 0 && count <= kMaxFlood) {
        for (long k = 0; k < count; k++) {
          // A fixed pattern by offset, in lines of 64 bytes, lets a reader check that each byte
          // came and in order. It is appended after the echo of the whole read, not just of its
          // own line.
          serial_.out += k % 64 == 63 ? '\n' : static_cast<char>('0' + k % 64 % 43);
        }
      }
    }
  }
  return -1;
}

}  // namespace tarno::tools::fakehv

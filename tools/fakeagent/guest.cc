/*
 * Runs one real sshd per VM and turns each snapshot into a report of how those guests stand. Step
 * is the driver: it takes the synthesised report, creates a guest with a fresh host key for each
 * new VM, calls Start once its certificate allows, then corrects the VM's status and tears down
 * destroyed guests. Start writes the guest's files, launches sshd in its own mount namespace and
 * blocks until a reader thread sees it listen. The loopback target it then stores under the mutex
 * is what SSHTarget hands to other threads.
 */
#include "tools/fakeagent/guest.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/agent/exec/exec.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/sshkey/sshkey.h"
#include "tools/fakeagent/agent.h"

namespace tarno::tools::fakeagent {

namespace {

// Start blocks this long at most, and Step with it; guests start one after another, so several
// slow ones add up.
constexpr auto kListenWait = std::chrono::seconds(20);
// Searched for in sshd's own log lines. If its wording differed, a working sshd would still count
// as failed once kListenWait ran out.
constexpr std::string_view kListening = "Server listening on";

// A port on 127.0.0.1 that was free a moment ago.
base::Result<int> FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Failf("socket: {}", std::strerror(errno));
  // The port stays zero, which asks the kernel to choose a free one at bind; getsockname then
  // tells which.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (port < 0) return base::Failf("pick a port: {}", std::strerror(err));
  return port;
}

// /etc/passwd or /etc/group without any "ubuntu" entry, plus `line`.
base::Result<std::string> WithUbuntu(const std::string& path, const std::string& line) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  std::string out;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    const std::string_view l(text->data() + pos, end - pos);
    // The colon keeps names that only begin alike, such as "ubuntu2:". Dropping the old entry
    // leaves the appended line as the only one for that name.
    if (!l.starts_with("ubuntu:") && !l.empty()) out.append(l).push_back('\n');
    pos = end + 1;
  }
  return out + line + "\n";
}

}  // namespace

// State of one VM, kept from the first snapshot that lists it until it is destroyed. The output
// thread must be joined before this is freed, as destroying a joinable std::thread terminates the
// process.
struct Guests::Guest {
  std::string dir;
  sshkey::Signer key;
  std::string target;  // "" until sshd listens
  std::string ip;      // the address it reports once ready
  std::optional<agent::exec::Child> sshd;
  std::thread output;  // forwards sshd's lines to the log
  bool failed = false;
  std::string error;
};

namespace {

// The guest's host key, in memory and in its directory.
base::Status NewHostKey(Guests::Guest& g) {
  auto key = sshkey::GenerateEd25519();
  if (!key) return base::Fail(key.error());
  auto pem = sshkey::MarshalPrivateKey(*key, "");
  if (!pem) return base::Fail(pem.error());
  std::error_code ec;
  std::filesystem::create_directories(g.dir, ec);
  if (ec) return base::Failf("mkdir {}: {}", g.dir, ec.message());
  if (auto st = base::WriteFileAtomic(g.dir + "/host_key", *pem, 0600); !st) return st;
  // Set last, so a key that is reported is also on disk where sshd_config points. After an earlier
  // failure the key stays unset and Step reports none.
  g.key = *key;
  return {};
}

}  // namespace

base::Result<std::shared_ptr<Guests>> Guests::New(GuestOptions opts) {
  if (::geteuid() != 0) {
    return base::Fail("guest sshd needs root (a mount namespace of its own and another uid)");
  }
  const std::string sshd = opts.openssh_root + "/usr/sbin/sshd";
  if (::access(sshd.c_str(), X_OK) != 0) {
    return base::Failf("{}: {} (run scripts/setup.sh)", sshd, std::strerror(errno));
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarno-guests-XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here on tmpl is the real path. It creates the
  // directory with mode 0700, hence the chmod.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Failf("mkdtemp: {}", std::strerror(errno));
  ::chmod(tmpl.c_str(), 0755);  // the guest user walks into its own directory
  return std::shared_ptr<Guests>(new Guests(std::move(opts), tmpl));
}

Guests::Guests(GuestOptions opts, std::string dir) : opts_(std::move(opts)), dir_(std::move(dir)) {}

Guests::~Guests() {
  for (auto& [id, g] : guests_) {
    // sshd leads a session of its own: its connections' processes go with it.
    if (g->sshd && g->sshd->Pid() > 0) ::killpg(g->sshd->Pid(), SIGKILL);
    if (g->sshd) (void)g->sshd->Kill();
    // Join only after the kill: the reader leaves its loop at end of file, which comes once the
    // processes holding the pipe's write end are gone.
    if (g->output.joinable()) g->output.join();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Guests::SSHTarget(const std::string& vm_id) const {
  // The target is copied out under the lock, as Start may be setting it on another thread. An
  // unknown VM and one whose sshd is not up yet both give "".
  std::lock_guard lk(mu_);
  auto it = guests_.find(vm_id);
  return it == guests_.end() ? "" : it->second->target;
}

// Needs the host_key file from NewHostKey, and mu_ not held: the wait for sshd can be long and the
// lock is taken at the end to publish the target.
base::Status Guests::Start(Guest& g, const pb::VMSpec& vm) {
  const std::string uid = std::to_string(opts_.uid);
  const std::string home = g.dir + "/home";
  const std::string bin = g.dir + "/bin";
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  std::filesystem::create_directories(bin, ec);
  if (ec) return base::Failf("mkdir: {}", ec.message());
  // With uid 64123 the entry reads "ubuntu:x:64123:64123:ubuntu:", then the home directory and
  // ":/bin/sh".
  auto passwd = WithUbuntu("/etc/passwd", "ubuntu:x:" + uid + ":" + uid + ":ubuntu:" + home + ":/bin/sh");
  if (!passwd) return base::Fail(passwd.error());
  auto group = WithUbuntu("/etc/group", "ubuntu:x:" + uid + ":");
  if (!group) return base::Fail(group.error());
  std::string ca_keys;
  for (const auto& k : vm.ssh_user_ca_authorized_keys()) ca_keys += k + "\n";
  auto port = FreeLoopbackPort();
  if (!port) return base::Fail(port.error());
  const std::string addr = "127.0.0.1:" + std::to_string(*port);
  std::string config = "ListenAddress " + addr + "\nHostKey " + g.dir + "/host_key\n";
  // Without a certificate the line is left out, though the file is still written, empty.
  if (!vm.ssh_host_cert().empty()) config += "HostCertificate " + g.dir + "/host_key-cert.pub\n";
  config += "TrustedUserCAKeys " + g.dir + "/user_ca_keys\n"
            "AuthorizedKeysFile none\n"
            "PasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\n"
            "UsePAM no\n"
            "PidFile none\n"
            "StrictModes no\n"
            // Tests and benchmarks log in many times at once; the default (10) would drop
            // some of the handshakes.
            "MaxStartups 100\n"
            "Subsystem sftp " + opts_.openssh_root + "/usr/lib/openssh/sftp-server" +
            (opts_.sftp_umask.empty() ? "" : " -u " + opts_.sftp_umask) + "\n";
  const std::string stub = "#!/bin/sh\nexit " + std::to_string(opts_.cloud_init_status) + "\n";
  for (const auto& [name, data, mode] :
       {std::tuple<std::string, std::string, mode_t>{"passwd", *passwd, 0644},
        {"group", *group, 0644},
        {"user_ca_keys", ca_keys, 0644},
        {"host_key-cert.pub", vm.ssh_host_cert(), 0644},
        {"sshd_config", config, 0644},
        {"bin/cloud-init", stub, 0755}}) {
    if (auto st = base::WriteFileAtomic(g.dir + "/" + name, data, mode); !st) return st;
  }
  // sshd runs as the guest uid and host_key has mode 0600, so it could not read a key still owned
  // by root.
  if (::chown(home.c_str(), opts_.uid, opts_.uid) != 0 ||
      ::chown((g.dir + "/host_key").c_str(), opts_.uid, opts_.uid) != 0) {
    return base::Failf("chown: {}", std::strerror(errno));
  }

  int pipe_fds[2];
  // Close-on-exec keeps other children from inheriting the write end, which would hold back end of
  // file from the reader.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::Failf("pipe: {}", std::strerror(errno));
  // The namespace's mounts are made by a shell inside it; sshd then runs as the guest user.
  auto child = agent::exec::Start(
      "/usr/bin/unshare",
      {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
       "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && "
       "mount --bind \"$3\" /usr/local/bin && exec setpriv --reuid=\"$4\" --regid=\"$4\" "
       "--clear-groups env LD_LIBRARY_PATH=\"$5\" \"$6\" -D -e -f \"$7\"",
       "sh", g.dir + "/passwd", g.dir + "/group", bin, uid,
       opts_.openssh_root + "/usr/lib/x86_64-linux-gnu", opts_.openssh_root + "/usr/sbin/sshd",
       g.dir + "/sshd_config"},
      pipe_fds[1]);
  ::close(pipe_fds[1]);
  if (!child) {
    ::close(pipe_fds[0]);
    return base::Fail(child.error());
  }
  // unshare, the shell, setpriv and env each exec the next program, so this child's pid ends up
  // being sshd's. It is stored before the wait, so an sshd that never listens is still killed on
  // teardown.
  g.sshd = std::move(*child);

  struct Ready {
    std::mutex mu;
    std::condition_variable cv;
    bool listening = false;
    bool ended = false;
  };
  // Shared, because the reader thread goes on using it long after Start has returned.
  auto ready = std::make_shared<Ready>();
  g.output = std::thread([fd = pipe_fds[0], ready, vm_id = vm.vm_id()] {
    std::string buf;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      // A read may end in mid-line: "Server lis" stays in buf until the next chunk completes it,
      // so the search below sees whole lines.
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        const std::string line = buf.substr(0, nl);
        base::LogInfo("guest sshd", {{"vm", vm_id}, {"line", line}});
        if (line.find(kListening) != std::string::npos) {
          std::lock_guard lk(ready->mu);
          ready->listening = true;
          ready->cv.notify_all();
        }
      }
    }
    ::close(fd);
    std::lock_guard lk(ready->mu);
    // Wakes Start at once when sshd exits early, for example on a bad configuration, instead of
    // letting it sit out the full wait.
    ready->ended = true;
    ready->cv.notify_all();
  });
  std::unique_lock lk(ready->mu);
  if (!ready->cv.wait_for(lk, kListenWait, [&] { return ready->listening || ready->ended; }) ||
      !ready->listening) {
    return base::Fail("sshd did not start listening (see its lines in the log)");
  }
  // Released before mu_ is taken, so the two locks are never held together.
  lk.unlock();
  {
    std::lock_guard glk(mu_);
    g.target = addr;
  }
  base::LogInfo("guest ssh ready", {{"vm", vm.vm_id()}, {"addr", addr}});
  return {};
}

pb::Report Guests::Step(const pb::Snapshot& snap) {
  pb::Report r = SynthesiseReport(snap);
  std::map<std::string, const pb::VMSpec*> wanted;
  for (const pb::VMSpec& vm : snap.vms()) wanted[vm.vm_id()] = &vm;
  for (pb::VMStatus& s : *r.mutable_vms()) {
    // Relies on the synthesised report listing only VMs of this snapshot; for another id the map
    // would yield a null pointer.
    const pb::VMSpec& vm = *wanted[s.vm_id()];
    Guest* gp = nullptr;
    bool fresh = false;
    {
      // The lock covers the insertion because SSHTarget may search the map meanwhile. The Guest is
      // on the heap and only Step erases entries, so the pointer stays good after unlocking.
      std::lock_guard lk(mu_);
      auto& slot = guests_[vm.vm_id()];
      if (!slot) {
        slot = std::make_unique<Guest>();
        slot->dir = dir_ + "/" + vm.vm_id();
        // A documentation address (192.0.2.0/24): the control plane takes it as the guest's
        // own, where it would drop a loopback one, and nothing ever dials it (tunnels go by
        // VM id to the sshd's loopback port).
        slot->ip = "192.0.2." + std::to_string(1 + guests_.size() % 254);
        fresh = true;
      }
      gp = slot.get();
    }
    Guest& g = *gp;
    if (fresh) {
      if (auto st = NewHostKey(g); !st) {
        g.failed = true;
        g.error = st.error().Text();
      }
    }
    // A VM that requires a certificate but has none yet is passed over and reports "booting"; a
    // later snapshot that carries one starts it.
    const bool can_start = !vm.host_cert_required() || !vm.ssh_host_cert().empty();
    // Start runs at most once per guest: a failure is kept and reported in each later step, with
    // no retry.
    if (!g.failed && !g.sshd && can_start) {
      if (auto st = Start(g, vm); !st) {
        g.failed = true;
        g.error = st.error().Text();
        base::LogError("guest sshd failed", {{"vm", vm.vm_id()}, {"err", st.error()}});
      }
    }
    // Reported even before sshd runs, since the certificate awaited above has to be issued for
    // this key.
    if (g.key) s.set_ssh_host_pubkey(sshkey::AuthorizedKeyLine(g.key.PlainPublic()));
    // SSHTarget locks mu_ itself, so it must not be held here.
    const std::string target = SSHTarget(vm.vm_id());
    if (g.failed) {
      s.set_phase("failed");
      s.set_last_error(g.error);
    } else if (target.empty()) {
      s.set_phase("booting");
    } else {
      // Phase and readiness stay as synthesised; only the address is added.
      s.set_ip(g.ip);
    }
  }
  // Destroyed VMs: their sshd goes.
  for (const std::string& id : r.destroyed()) {
    auto it = guests_.find(id);
    if (it == guests_.end()) continue;
    Guest& g = *it->second;
    // The check on the pid matters: killpg with 0 would signal this program's own process group.
    if (g.sshd && g.sshd->Pid() > 0) ::killpg(g.sshd->Pid(), SIGKILL);
    if (g.sshd) (void)g.sshd->Kill();
    if (g.output.joinable()) g.output.join();
    // Taken only after the join, so SSHTarget callers do not wait for sshd to die. The guest's
    // files stay until the destructor removes dir_; should the id come back, it gets a new key.
    std::lock_guard lk(mu_);
    guests_.erase(it);
  }
  return r;
}

}  // namespace tarno::tools::fakeagent

// Test helpers for the gate: a small world of tenants, CAs, VMs and revocations standing in
// for the store, an audit recorder, a dialer whose tunnels are real TCP connections to an
// echo server, and a gate served on loopback.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/log_testutil.h"
#include "internal/server/sshgate/sshgate.h"
#include "internal/server/sshserver/server_testutil.h"

namespace tarno::server::sshgate::testutil {

// A Tunnel over a TCP socket.
class SocketTunnel : public Tunnel {
 public:
  explicit SocketTunnel(sshserver::Socket s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return s_.Read(buf); }
  base::Status Write(std::string_view data) override { return s_.WriteAll(data); }
  void Close() override { s_.Shutdown(); }

 private:
  sshserver::Socket s_;
};

struct AuditEvent {
  std::string tenant;
  std::string action;
  std::map<std::string, std::string> detail;
};

// What the gate's functions see. Safe for concurrent use.
class World {
 public:
  World();

  void AddCA(const sshkey::PublicKey& ca, const std::string& tenant);
  void RemoveCA(const sshkey::PublicKey& ca);
  void AddVM(const std::string& tenant, const std::string& name, VMRef ref,
             bool authorized = true);
  void Revoke(const std::string& tenant, uint64_t serial);
  // Hosts whose agent is offline: dials to them fail.
  void SetOffline(const std::string& host_id);

  Deps MakeDeps(sshkey::Signer host_key);

  // Waits until `n` events have been recorded (30 s at most); all of them, in order.
  std::vector<AuditEvent> WaitEvents(size_t n);
  std::vector<AuditEvent> Events();
  // Tunnels opened so far.
  int Dials();

 private:
  sshserver::testutil::TcpEcho echo_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> cas_;  // authorized_keys line -> tenant
  std::map<std::pair<std::string, std::string>, VMRef> vms_;
  std::set<std::string> authorized_vms_;
  std::set<std::pair<std::string, uint64_t>> revoked_;
  std::set<std::string> offline_;
  std::vector<AuditEvent> events_;
  int dials_ = 0;
};

// A gate on 127.0.0.1, served until destroyed.
class GateServer {
 public:
  GateServer(Deps deps, Options opts = {});
  ~GateServer();
  const std::string& Addr() const { return addr_; }
  Gate& gate() { return *gate_; }

 private:
  std::unique_ptr<Gate> gate_;
  std::unique_ptr<sshserver::Listener> ln_;
  std::string addr_;
  std::thread serve_;
};

using base::testutil::LogCapture;

}  // namespace tarno::server::sshgate::testutil

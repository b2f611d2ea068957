// Test surroundings of the sync Service: a real store file, registry and hub, a Service
// serving a real QUIC listener on loopback, and fake agents on the real link code.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/pb/pb.h"
#include "internal/server/hub/hub.h"
#include "internal/server/registry/registry.h"
#include "internal/server/store/store.h"
#include "internal/server/syncsvc/syncsvc.h"
#include "internal/transport/quic.h"
#include "tools/fakeagent/agent.h"

namespace tarno::server::syncsvc::testutil {

namespace fakeagent = ::tarno::tools::fakeagent;

// Bound on anything a test waits for.
inline constexpr std::chrono::seconds kWait{20};
inline const std::string kSecret = "test-host-secret-0123456789abcdef";

// Every record the Service logs; tests wait for records with a deadline.
class LogLines {
 public:
  LogLines();
  base::Logger& logger() { return logger_; }
  // The first record holding every needle, waiting up to `within`.
  std::optional<std::string> WaitFor(const std::vector<std::string>& needles,
                                     std::chrono::milliseconds within = kWait);
  std::vector<std::string> Matching(const std::string& needle) const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  base::Logger logger_;
};

// A fake agent session on a thread of its own.
class Agent {
 public:
  Agent(fakeagent::Config cfg);
  ~Agent();  // ends the session (code 0) and waits for it

  // The next snapshot not yet taken, waiting up to `within`.
  std::optional<pb::Snapshot> NextSnapshot(std::chrono::milliseconds within = kWait);
  // Snapshots until one satisfies `want`.
  std::optional<pb::Snapshot> SnapshotWhere(const std::function<bool(const pb::Snapshot&)>& want,
                                            std::chrono::milliseconds within = kWait);
  // How the connection ended, waiting up to `within`; nullopt while it is still open.
  std::optional<transport::CloseInfo> Closed(std::chrono::milliseconds within = kWait);
  int ReportsSent() const;
  // Waits until the connection is up and the opening written.
  bool Opened(std::chrono::milliseconds within = kWait);
  void Stop();

 private:
  base::Context ctx_ = base::Context::Background();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pb::Snapshot> snaps_;
  int reports_ = 0;
  bool opened_ = false;
  std::optional<base::Result<transport::CloseInfo>> end_;
  std::thread thread_;
};

struct HostFixture {
  store::Host host;
  std::string credential;
};

class SyncTest : public ::testing::Test {
 protected:
  // Options the Service is made with; tests change them before StartService.
  ServiceOptions options;
  base::Duration max_cred_age{0};

  void SetUp() override;
  void TearDown() override;

  // `setup` runs on the Service before it serves.
  void StartService(const std::function<void(Service&)>& setup = nullptr);
  void StopService();

  // A tenant of its own with one enrolled host and a current credential for it.
  HostFixture NewHost(const std::string& name = "h");
  std::string Credential(const store::Host& h, int64_t generation,
                         std::chrono::system_clock::time_point issued);
  // A live VM on the host; its id.
  std::string NewVM(const store::Host& h, const std::string& name,
                    const std::string& cloud_init = "");
  // A normal agent of the host.
  fakeagent::Config AgentConfig(const std::string& credential);
  std::unique_ptr<Agent> Connect(const std::string& credential);
  // Waits until the registry holds a report of the host with that last_seen_epoch.
  bool WaitReported(const std::string& host_id, uint64_t epoch);
  uint64_t Epoch();

  std::filesystem::path dir_;
  LogLines logs_;
  std::unique_ptr<store::Store> st_;
  registry::Registry reg_;
  hub::Hub hub_;
  std::string pin_;
  std::unique_ptr<transport::Listener> ln_;
  std::unique_ptr<Service> svc_;
  base::Context serve_ctx_ = base::Context::Background();
  std::thread serve_;
  int tenants_ = 0;
};

}  // namespace tarno::server::syncsvc::testutil

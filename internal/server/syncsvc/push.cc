// Snapshot building and the push task of a session.
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/pb/pb.h"
#include "internal/server/release/feature.h"
#include "internal/server/syncsvc/syncsvc.h"
#include "internal/transport/framing.h"
#include "internal/transport/utf8.h"

namespace tarno::server::syncsvc {

base::Status Service::BuildSnapshot(std::string_view host_id, pb::Snapshot& out) {
  auto spec = st_.SpecForHost(host_id);
  if (!spec) return base::Failw(spec.error(), "desired for host");
  out.set_epoch(spec->Epoch);
  out.mutable_vms()->Reserve(static_cast<int>(spec->VMs.size()));
  OfferFor(host_id, out);

  const bool cert_required = certs_ != nullptr;
  // The tenant's current CAs stand in for a VM that has no frozen set; read once per tenant.
  std::map<std::string, std::vector<std::string>, std::less<>> tenant_cas;
  for (const store::VM& vm : spec->VMs) {
    pb::VMSpec& s = *out.add_vms();
    s.set_vm_id(vm.ID);
    s.set_name(vm.Name);
    s.set_image_url(vm.ImageURL);
    s.set_image_sha256(vm.ImageSHA256);
    s.set_cloud_init(vm.CloudInit);
    s.set_vcpus(vm.VCPUs);
    s.set_mem_mb(vm.MemMB);
    s.set_disk_gb(vm.DiskGB);
    s.set_persistent(true);
    s.set_power_state(vm.PowerState);
    s.set_tombstoned(vm.DeletedAt.has_value());
    s.set_ssh_authorized_key(vm.SSHAuthorizedKey);
    s.set_ssh_host_cert(vm.SSHHostCert);
    if (vm.TrustedCAs) {
      for (const store::TrustedCA& ca : *vm.TrustedCAs) {
        s.add_ssh_user_ca_authorized_keys(ca.AuthorizedKey);
      }
    } else {
      auto it = tenant_cas.find(vm.Tenant);
      if (it == tenant_cas.end()) {
        auto cas = st_.ListTenantUserCAs(vm.Tenant);
        if (!cas) return base::Failw(cas.error(), "list tenant user cas");
        std::vector<std::string> keys;
        keys.reserve(cas->size());
        for (const store::TenantUserCA& ca : *cas) keys.push_back(ca.Pubkey);
        it = tenant_cas.emplace(vm.Tenant, std::move(keys)).first;
      }
      for (const std::string& key : it->second) s.add_ssh_user_ca_authorized_keys(key);
    }
    s.set_host_cert_required(cert_required);
    s.set_network(vm.Network);
    for (const std::string& id : vm.VolumeIDs) s.add_volume_ids(id);
  }

  auto exposures = st_.ListExposuresForHost(host_id);
  if (!exposures) return base::Failw(exposures.error(), "list host exposures");
  for (const store::Exposure& e : *exposures) {
    pb::ExposureSpec& s = *out.add_exposures();
    s.set_id(e.ID);
    s.set_vm_id(e.VMID);
    s.set_guest_port(static_cast<uint32_t>(e.GuestPort));
    s.set_host_port(static_cast<uint32_t>(e.HostPort));
    s.set_protocol(e.Protocol);
  }

  auto volumes = st_.ListVolumesForHost(host_id);
  if (!volumes) return base::Failw(volumes.error(), "list host volumes");
  for (const store::Volume& v : *volumes) {
    pb::VolumeSpec& s = *out.add_volumes();
    s.set_volume_id(v.ID);
    s.set_size_gb(v.SizeGB);
    s.set_tombstoned(v.DeletedAt.has_value());
  }
  if (out.volumes_size() > 0) out.set_min_agent_version(std::string(release::Volumes.Since));
  return {};
}

base::Status Service::PushSnapshot(transport::Stream& down, std::string_view host_id) {
  pb::ServerMessage env;
  if (auto st = BuildSnapshot(host_id, *env.mutable_snapshot()); !st) return st;
  // The agent refuses a frame above the limit and would reconnect only to be sent it
  // again: such a state is not sent at all, and the session stays.
  if (const size_t size = env.ByteSizeLong(); size > transport::DefaultMaxFrame) {
    log_.Error("snapshot exceeds the link's frame limit; not sent",
               {{"host", host_id}, {"bytes", size}, {"limit", transport::DefaultMaxFrame}});
    return {};
  }
  down.SetWriteDeadline(std::chrono::steady_clock::now() + write_timeout_);
  auto st = transport::WriteMsg(down, env);
  if (!st && st.error().Is(transport::ErrInvalidUTF8)) {
    // Nothing was written; the same state would fail the same way after a reconnect.
    log_.Error("snapshot holds text that is not UTF-8; not sent",
               {{"host", host_id}, {"err", st.error()}});
    return {};
  }
  return st;
}

void Service::FailWrite(transport::Connection& conn, std::string_view host_id,
                        const base::Error& err) {
  // A connection that is already closed (the session ended meanwhile) failed the write
  // itself; there is nothing to report or close.
  if (conn.GetCloseInfo()) return;
  log_.Warn("down-stream write failed; closing connection", {{"host", host_id}, {"err", err}});
  conn.Close(0, "down-stream write timeout");
}

struct Service::PushTask {
  std::shared_ptr<transport::Stream> down;
  std::string host;
  std::shared_ptr<transport::Connection> conn;
  std::shared_ptr<PushResult> result;
  std::shared_ptr<hub::WakeQueue> wake;

  std::mutex mu;  // guards the fields below
  std::condition_variable finished_cv;
  bool first = true;     // the first push, made whatever the queue holds, has not run
  bool running = false;  // a run is handed to the workers or under way
  bool again = false;    // told of a wake-up during the run: it looks once more
  bool done = false;     // the result is posted; no run starts any more
};

base::Result<std::shared_ptr<Service::PushTask>> Service::StartPush(
    std::shared_ptr<transport::Stream> down, std::string host_id,
    std::shared_ptr<transport::Connection> conn, std::shared_ptr<PushResult> result,
    std::shared_ptr<hub::WakeQueue> wake) {
  auto task = std::make_shared<PushTask>();
  task->down = std::move(down);
  task->host = std::move(host_id);
  task->conn = std::move(conn);
  task->result = std::move(result);
  task->wake = wake;
  task->running = true;  // the first run, below: wake-ups until then only mark it again
  // The queue holds the task weakly: the task holds the queue. Set before the first run, so
  // that no wake-up or close after that run's last look goes untold.
  wake->SetNotify([this, weak = std::weak_ptr<PushTask>(task)] {
    if (auto t = weak.lock()) {
      if (auto st = KickPush(t); !st) {
        log_.Warn("no thread for snapshot push; closing session",
                  {{"host", t->host}, {"err", st.error()}});
        t->conn->Close(0, "session ended");
        FinishPush(*t, st);
      }
    }
  });
  auto first = pushers_.Run([this, task] { RunPush(*task); });
  if (!first) {
    // Never started: nothing may start it later either.
    std::lock_guard lk(task->mu);
    task->done = true;
    task->running = false;
    return base::Fail(first.error());
  }
  return task;
}

base::Status Service::KickPush(const std::shared_ptr<PushTask>& task) {
  {
    std::lock_guard lk(task->mu);
    if (task->done) return {};
    if (task->running) {
      task->again = true;
      return {};
    }
    if (task->wake->Closed()) {
      // The session is ending: what a waiting task would do, without a worker.
      task->done = true;
      task->result->Post({});
      task->finished_cv.notify_all();
      return {};
    }
    task->running = true;
  }
  auto ran = pushers_.Run([this, task] { RunPush(*task); });
  if (!ran) {
    std::lock_guard lk(task->mu);
    task->running = false;
  }
  return ran;
}

void Service::RunPush(PushTask& t) {
  for (;;) {
    bool first = false;
    {
      std::lock_guard lk(t.mu);
      first = std::exchange(t.first, false);
      t.again = false;
    }
    if (!first) {
      // What the queue says now, as a wait on it would answer: a closed queue (the session
      // ended or a newer one subscribed) or a closed connection ends the task without an
      // error; no wake-up ends this run.
      if (t.wake->Closed() || t.conn->Context().Done()) return FinishPush(t, {});
      const auto ev = t.wake->Poll();
      if (ev == hub::WakeQueue::Event::Closed) return FinishPush(t, {});
      if (ev != hub::WakeQueue::Event::Wake) {
        std::lock_guard lk(t.mu);
        if (t.again) continue;
        t.running = false;
        t.finished_cv.notify_all();
        return;
      }
    }
    if (auto st = PushSnapshot(*t.down, t.host); !st) {
      FailWrite(*t.conn, t.host, st.error());
      return FinishPush(t, st);
    }
  }
}

void Service::FinishPush(PushTask& t, base::Status st) {
  t.result->Post(std::move(st));
  std::lock_guard lk(t.mu);
  t.done = true;
  t.running = false;
  t.finished_cv.notify_all();
}

void Service::JoinPush(PushTask& t) {
  std::unique_lock lk(t.mu);
  t.finished_cv.wait(lk, [&] { return t.done && !t.running; });
}

}  // namespace tarno::server::syncsvc

// The create pass: from a desired VM definition to a root disk, a seed disk and, desired
// running, a booted VM; with its host-key wait, admission, attempt count and progress.
#include "internal/agent/permanent/permanent.h"
#include "internal/agent/reconcile/engine.h"
#include "internal/agent/reconcile/status.h"
#include "internal/agent/reconcile/worker.h"

namespace tarno::agent::reconcile {
namespace {

// Calls `release` on every way out of the scope that holds it.
class SlotHold {
 public:
  explicit SlotHold(std::function<void()> release) : release_(std::move(release)) {}
  ~SlotHold() { release_(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  std::function<void()> release_;
};

}  // namespace

void Engine::create(const base::Context& ctx, const std::string& vmID, const pb::VMSpec& desired,
                    state::Record rec, bool found, vmResult& res, const publisher& publish) {
  auto end = [&](std::string_view power, std::string_view phase, std::string_view lastError) {
    res.vm = newVMStatus(vmID, addrsOf(rec), power, phase, lastError);
  };
  // An interim status; its copy travels with the image cache's progress callback.
  auto interimOf = [&](std::string detail) {
    vmResult r;
    r.vm = newVMStatus(vmID, addrsOf(rec), kStopped, kCreating, "");
    r.vm->set_status_detail(std::move(detail));
    r.hostPubKey = res.hostPubKey;
    return r;
  };
  auto interim = [&](std::string detail) {
    if (!ctx.Done()) publish(interimOf(std::move(detail)));
  };

  if (ctx.Done()) {
    end(kStopped, kCreating, "reconcile aborted: " + ctx.Err()->Text());
    return;
  }
  state::VMSpec spec = specFromWire(desired);
  if (found && !rec.Spec.Equal(spec)) {
    rec.CreateAttempts = 0;  // a new VM definition starts over
    rec.LastError.clear();
  }
  if (found && rec.CreateAttempts >= cfg_.MaxCreateAttempts) {
    end(kStopped, kFailed, rec.LastError);
    return;
  }

  bool counted = false;  // whether this pass has counted an attempt
  std::string hostKeyPEM;
  if (desired.host_cert_required()) {
    rec.Spec = spec;
    auto key = cfg_.HostKey(st_.HostKeyPath(vmID));
    if (!key) return failCreate(ctx, rec, key.error(), res, counted);
    if (key->PublicLine != rec.HostPubKey) {
      rec.HostPubKey = key->PublicLine;
      if (auto st = st_.SaveVM(rec); !st) return failCreate(ctx, rec, st.error(), res, counted);
    }
    res.hostPubKey = rec.HostPubKey;
    if (desired.ssh_host_cert().empty()) {
      end(kStopped, kCreating, "awaiting host certificate");
      return;
    }
    hostKeyPEM = key->PrivatePEM;
  }

  rec.Spec = spec;
  if (std::string refusal = admit(vmID, spec); !refusal.empty()) {
    end(kStopped, kFailed, refusal);
    return;
  }

  rec.CreateAttempts++;
  rec.CreatedAt = cfg_.Now();
  rec.LastError.clear();
  counted = true;
  if (auto st = st_.SaveVM(rec); !st) return failCreate(ctx, rec, st.error(), res, counted);
  if (auto st = prov_.Preflight(ctx); !st) return failCreate(ctx, rec, st.error(), res, counted);

  interim("waiting for a create slot on this host");
  auto release = acquireCreateSlot(ctx);
  if (!release) return failCreate(ctx, rec, release.error(), res, counted);
  SlotHold slot(std::move(*release));

  interim("downloading image");
  Progress progress = [ctx, publish, base = interimOf("")](int64_t done, int64_t total) {
    if (ctx.Done()) return;
    vmResult r = base;
    r.vm->set_status_detail(downloadDetail(done, total));
    publish(std::move(r));
  };
  auto image = cfg_.Images(ctx, desired.image_url(), desired.image_sha256(), std::move(progress));
  if (!image) return failCreate(ctx, rec, image.error(), res, counted);

  interim("preparing root disk");
  if (auto st = prov_.PrepareRootDisk(ctx, rec.Spec, *image); !st) {
    return failCreate(ctx, rec, st.error(), res, counted);
  }

  interim("building the cloud-init seed");
  SeedParams p;
  p.Hostname = desired.name();
  p.SSHAuthorizedKey = desired.ssh_authorized_key();
  p.UserData = desired.cloud_init();
  p.InstanceID = desired.vm_id();
  p.SSHUserCAAuthorizedKey = joinCALines(desired.ssh_user_ca_authorized_keys());
  p.SSHHostKeyPEM = hostKeyPEM;  // only made when a host certificate is required
  p.SSHHostCert = desired.ssh_host_cert();
  p.MAC = state::MAC(vmID);
  p.NetworkMAC = rec.Spec.Network.empty() ? "" : state::NetMAC(vmID);
  if (auto st = cfg_.Seed(st_.SeedPath(vmID), p); !st) {
    return failCreate(ctx, rec, st.error(), res, counted);
  }

  const bool run = desired.power_state() == kRunning;
  if (run) {
    if (auto st = volumesMaterialized(rec.Spec); !st) {
      return failCreate(ctx, rec, st.error(), res, counted);
    }
    interim("booting");
    if (auto st = prov_.Boot(ctx, vmID, rec.Spec); !st) {
      return failCreate(ctx, rec, st.error(), res, counted);
    }
    noteAddress(vmID, rec);
  }

  rec.BootID = cfg_.BootID();  // from now on the VM's passes converge
  rec.StopRequested = !run;
  rec.LastError.clear();
  (void)st_.SaveVM(rec);  // best effort: the status tells what happened
  end(run ? kRunning : kStopped, kReady, "");
}

void Engine::failCreate(const base::Context& ctx, state::Record& rec, const base::Error& err,
                        vmResult& res, bool counted) {
  if (ctx.Done()) {
    // An attempt cut short by the time-out does not count; one that this pass never
    // counted (a time-out while making the host key) must not undo an earlier one.
    if (counted) rec.CreateAttempts--;
  } else if (isPermanent(err)) {
    rec.CreateAttempts = cfg_.MaxCreateAttempts;
  }
  rec.LastError = err.Text();
  (void)st_.SaveVM(rec);  // best effort: the next pass starts from the record it finds
  res.vm =
      newVMStatus(rec.Spec.VMID, addrsOf(rec), kStopped,
                  rec.CreateAttempts < cfg_.MaxCreateAttempts ? kCreating : kFailed, rec.LastError);
}

}  // namespace tarno::agent::reconcile

#include <array>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/serialpump/pump.h"
#include "internal/agent/serialpump/serialpump.h"
#include "internal/base/quote.h"

namespace tarno::agent::serialpump {

Manager::Manager(std::unique_ptr<ConsoleSource> src,
                 std::function<std::string(const std::string&)> logPath)
    : src_(std::move(src)), logPath_(std::move(logPath)) {}

Manager::~Manager() { StopAll(); }

base::Logger& Manager::Log() const { return Logger != nullptr ? *Logger : base::Log(); }

void Manager::Ensure(const std::string& vmID) {
  std::shared_ptr<Pump> poke;
  {
    std::lock_guard l(mu_);
    if (auto it = pumps_.find(vmID); it != pumps_.end()) {
      poke = it->second.pump;
    } else {
      auto p = std::make_shared<Pump>(vmID, *src_, logPath_(vmID),
                                      Pump::Settings{ringMax, logMax, Sleep}, Log());
      Entry& e = pumps_[vmID];
      e.pump = p;
      e.task = std::jthread([p] { p->Run(); });
      return;
    }
  }
  poke->Poke();
}

void Manager::Halt(Entry& e) {
  e.pump->Stop();
  if (e.task.joinable()) e.task.join();
}

void Manager::Stop(const std::string& vmID) {
  Entry e;
  {
    std::lock_guard l(mu_);
    auto it = pumps_.find(vmID);
    if (it == pumps_.end()) return;
    e = std::move(it->second);
    pumps_.erase(it);
  }
  Halt(e);
}

void Manager::StopAll() {
  std::map<std::string, Entry> all;
  {
    std::lock_guard l(mu_);
    all.swap(pumps_);
  }
  for (auto& [id, e] : all) Halt(e);
}

namespace {

// The error a viewer ends with after a failed write: the cancellation of its context, the
// detachment when the pump let it go (which fails the write it was blocked in), else the
// write's own error. Ask before unsubscribing, which detaches too.
base::Error Why(const base::Context& ctx, const Viewer& v, const base::Error& err) {
  if (ctx.Done()) return ctx.Err().value_or(base::ErrCanceled);
  if (v.Ctx().Done()) return ErrViewerDetached;
  return err;
}

}  // namespace

base::Status Manager::Attach(const base::Context& ctx, const std::string& vmID,
                             std::shared_ptr<syncclient::ByteStream> rw,
                             const std::function<base::Status()>& ready) {
  std::shared_ptr<Pump> p;
  {
    std::lock_guard l(mu_);
    if (auto it = pumps_.find(vmID); it != pumps_.end()) p = it->second.pump;
  }
  if (!p) {
    return base::Failf("no console for vm {} (powered off, or not on this host?)",
                       base::Quote(vmID));
  }
  if (ready) {
    if (auto st = ready(); !st) return st;
  }
  auto sub = p->Subscribe(ctx);
  if (!sub) return base::Fail(sub.error());
  std::shared_ptr<Viewer> v = sub->viewer;
  if (!sub->backlog.empty()) {
    if (auto st = rw->Write(v->Ctx(), sub->backlog); !st) {
      base::Error err = Why(ctx, *v, st.error());
      p->Unsubscribe(v);
      return base::Fail(err);
    }
  }

  // Keystrokes: this task may outlive the call, since only closing the stream ends its
  // read; it shares the stream and the pump, and ends the viewer when the stream ends.
  std::thread([p, rw, v] {
    std::array<char, kInputChunk> buf;
    for (;;) {
      auto n = rw->Read(buf);
      if (!n) break;
      if (*n == 0) continue;
      if (!v->AdmitInput(*n)) break;
      p->WriteInput(std::string_view(buf.data(), *n));
    }
    p->Unsubscribe(v);
  }).detach();

  for (;;) {
    std::vector<Chunk> chunks = v->TakeAll(ctx);
    if (chunks.empty()) {
      p->Unsubscribe(v);
      if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::ErrCanceled));
      return base::Fail(ErrViewerDetached);
    }
    // A viewer that fell behind catches up in one write. The joined copy (at most
    // viewerDepth chunks) lives only for that write, so an idle viewer holds no buffer.
    std::string joined;
    std::string_view out = *chunks.front();
    if (chunks.size() > 1) {
      size_t total = 0;
      for (const Chunk& c : chunks) total += c->size();
      joined.reserve(total);
      for (const Chunk& c : chunks) joined += *c;
      out = joined;
    }
    if (auto st = rw->Write(v->Ctx(), out); !st) {
      base::Error err = Why(ctx, *v, st.error());
      p->Unsubscribe(v);
      return base::Fail(err);
    }
  }
}

}  // namespace tarno::agent::serialpump

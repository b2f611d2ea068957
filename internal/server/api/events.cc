// GET /api/v1/events: the caller tenant's live state as server-sent events.
#include "internal/server/api/api.h"
#include "internal/server/api/json.h"

namespace tarno::server::api {

void API::handleEvents(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  // Checked before the ticket, so a call that cannot stream does not spend it.
  if (!w.CanStream()) return httpserver::WriteError(w, 500, "streaming unsupported");
  const auto tenant = spendTicket(r);
  if (!tenant) return httpserver::WriteError(w, 401, "unauthorized");
  w.Headers().Set("Content-Type", "text/event-stream");
  w.Headers().Set("Cache-Control", "no-cache");
  w.Headers().Set("Connection", "keep-alive");
  // Nothing is written yet: the status and headers go out with the first event or ping.
  const auto sub = snap_->Subscribe(*tenant);
  const base::Context& ctx = r.Ctx();
  auto next_ping = base::Context::Clock::now() + kEventPingEvery;
  while (!ctx.Done()) {
    bool written = false;
    if (Snapshot s = sub->Next(ctx, next_ping)) {
      // Compact JSON holds no line break: one data line per event. Written in pieces: the
      // writer's buffer is the only copy of the snapshot made for this stream.
      written = w.Write("event: state\ndata: ") && w.Write(*s) && w.Write("\n\n");
    } else if (ctx.Done()) {
      break;
    } else if (const auto now = base::Context::Clock::now(); now >= next_ping) {
      written = bool(w.Write(": ping\n\n"));
      next_ping = now + kEventPingEvery;  // a late ping is not made up for with a burst
    } else {
      continue;
    }
    if (!written || !w.Flush()) break;  // the client left or stopped taking bytes
  }
}

}  // namespace tarno::server::api

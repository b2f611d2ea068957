/*
 * Runs host commands through a given runner and turns the outcome into a status; the helpers
 * differ in which failures count as success. Plain accepts none, Best accepts a thing that already
 * exists, and DeleteLink a device that is already gone. The last two recognise these cases by
 * message text, which Tolerated seeks in both the output and the error.
 */
#include "internal/agent/netenv/commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tarno::agent::netenv {

// Arguments are joined without quoting, so one that contains spaces cannot be told from several;
// here the text only labels errors.
std::string CommandText(const std::string& name, const std::vector<std::string>& args) {
  return fmt::format("{} {}", name, fmt::join(args, " "));
}

bool Tolerated(const exec::Output& out, std::initializer_list<std::string_view> subs) {
  for (std::string_view s : subs) {
    if (out.text.find(s) != std::string::npos) return true;
    if (!out.status && out.status.error().Text().find(s) != std::string::npos) return true;
  }
  return false;
}

base::Status Plain(const exec::Runner& run, const base::Context& ctx, const std::string& name,
                   const std::vector<std::string>& args) {
  exec::Output out = run(ctx, name, args);
  if (!out.status) return base::Fail(base::Error::Wrap(CommandText(name, args), out.status.error()));
  return {};
}

base::Status Best(const exec::Runner& run, const base::Context& ctx, const std::string& name,
                  const std::vector<std::string>& args) {
  exec::Output out = run(ctx, name, args);
  if (out.status || Tolerated(out, {"File exists", "already exists"})) return {};
  return base::Fail(base::Error::Wrap(CommandText(name, args), out.status.error()));
}

base::Status DeleteLink(const exec::Runner& run, const base::Context& ctx, const std::string& dev) {
  exec::Output out = run(ctx, "ip", {"link", "del", dev});
  if (out.status || Tolerated(out, {"Cannot find device"})) return {};
  return base::Fail(base::Error::Wrap("ip link del " + dev, out.status.error()));
}

}  // namespace tarno::agent::netenv

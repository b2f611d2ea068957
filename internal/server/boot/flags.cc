#include "internal/server/boot/flags.h"

#include <fmt/format.h>

namespace tarno::server::boot {

std::string Usage() {
  return fmt::format(
      "Usage of tarno-server:\n"
      "  -config string\n"
      "    \tconfig file (default \"{}\")\n",
      kDefaultConfigPath);
}

base::Result<Flags> ParseFlags(const std::vector<std::string>& args, std::string* usage_out) {
  Flags flags;
  auto refuse = [&](base::Error e) -> base::Result<Flags> {
    if (usage_out) *usage_out = e.Is(ErrHelp) ? Usage() : e.Text() + "\n" + Usage();
    return base::Fail(std::move(e));
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag argument: the rest is ignored
    if (a == "--") break;
    std::string_view body(a);
    body.remove_prefix(body.starts_with("--") ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return refuse(base::Error(fmt::format("bad flag syntax: {}", a)));
    }
    std::string_view name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    if (name == "h" || name == "help") return refuse(ErrHelp);
    if (name != "config") {
      return refuse(base::Error(fmt::format("flag provided but not defined: -{}", name)));
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return refuse(base::Error(fmt::format("flag needs an argument: -{}", name)));
      }
      value = args[++i];
    }
    flags.config = *value;
  }
  return flags;
}

}  // namespace tarno::server::boot

/*
 * Reads the command line into Flags, which keep their defaults for what is not given.
 */
#include "internal/server/boot/flags.h"

#include "internal/flags/flags.h"

namespace tarno::server::boot {

base::Result<Flags> ParseFlags(const std::vector<std::string>& args, std::string* usage_out) {
  Flags out;
  flags::FlagSet fs("tarno-server", [usage_out](std::string_view s) {
    // A caller that wants no usage text may pass null.
    if (usage_out != nullptr) usage_out->append(s);
  });
  fs.String(&out.config, "config", "config file");
  if (auto rest = fs.Parse(args); !rest) return base::Fail(rest.error());
  return out;
}

}  // namespace tarno::server::boot

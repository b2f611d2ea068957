// Decoding of the configuration file's JSON into a Config (no checks of the values).
//
// Rules: one JSON object (or null, which gives an empty Config) and nothing after it but
// white space; member names match a key exactly, otherwise without regard to case; unknown
// members are ignored; a member given twice takes its last value; JSON null leaves a text
// as it was and empties a list, a map or release_manifest_url; a value of any other wrong
// JSON type is an error. Errors name a line and column or a key, never a value.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/server/config/config.h"

namespace tarno::server::config {

base::Result<Config> DecodeConfig(std::string_view text);

}  // namespace tarno::server::config

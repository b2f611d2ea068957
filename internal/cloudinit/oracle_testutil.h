// Independent readers for tests: Debian's Python reads what this package writes, with
// the same yaml module (python3-yaml) and the same email module that cloud-init uses in
// the guest.
//
// /usr/bin/python3 is called by its full path: the python3 first on PATH on our build
// machines is a separate build that does not see Debian's modules.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace tarno::cloudinit::testutil {

// Runs /usr/bin/python3 with the program `script`, whose argv[1] names a file holding
// `input` as JSON, and parses its standard output as JSON. Fails when Python cannot be
// started, exits non-zero or prints no JSON.
base::Result<nlohmann::json> RunPython(const std::string& script, const nlohmann::json& input);

// yaml.safe_load_all of each text: {"docs": [documents as JSON]} or {"error": text}.
// Values JSON cannot hold come as their Python str() (dates, binary), sets as sorted lists.
base::Result<std::vector<nlohmann::json>> PyYAMLLoad(const std::vector<std::string>& texts);

// email.message_from_bytes of each text:
//   {"multipart": bool, "type": content type, "boundary": text or null,
//    "defects": [names], "parts": [part...]}
// where a part is {"type", "headers": [[name, value with blanks folded]...], "defects",
// and either "subparts": count (a nested multipart) or "payload" (the raw body, base64)
// and "decoded" (the body after its transfer encoding, base64)}.
base::Result<std::vector<nlohmann::json>> PyEmailParse(const std::vector<std::string>& texts);

// Base64 of the bytes, as the oracle's "payload" and "decoded" fields carry them.
std::string B64(const std::string& bytes);

}  // namespace tarno::cloudinit::testutil

// Cloud-init user data composition, shared by both programs.
//
// A VM's user data comes from its owner in any format cloud-init reads. Two places add to
// it without breaking it: the server merges an SSH key into it when a VM is created with
// both (AddSSHKey), and the agent appends its own cloud-config document to every VM's
// user data when it writes the seed disk (AppendCloudConfig). A cloud-config document
// takes a key directly (keymerge.h); any other format becomes, or already is, a MIME
// multipart archive that gets one more part (archive.h). Format detection is in format.h;
// the hand-written MIME reader and writer are in mime/, the YAML tree over libyaml in
// yamltree/.
//
// User data is outside input: nothing here recurses on it, an archive may hold at most
// kMaxParts parts and a document at most yamltree::kMaxDepth levels of nesting.
//
// Thread-safety: pure functions apart from the injected random source; safe from any
// thread with random::Hex. Nothing here keeps state.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/cloudinit/archive.h"
#include "internal/cloudinit/format.h"
#include "internal/cloudinit/keymerge.h"

namespace tarno::cloudinit {

// The server's entry point: `user_data` with `key` (one authorized-keys line) added.
// Cloud-config is merged (mergeSSHKey, whose errors pass unchanged); every other format
// gets a cloud-config part holding the key (appendPart), and any failure there becomes
// "cannot add an ssh key to <kind> user-data; include the key in the user-data itself" with
// the format's name. The result's size is what the caller caps.
base::Result<std::string> AddSSHKey(std::string_view user_data, std::string_view key,
                                    const RandomHex& random_hex = random::Hex);

// The agent's entry point: `user_data` followed by its own cloud-config document `doc` as
// the last part of a multipart/mixed archive. Error:
// "cannot compose tarno's cloud-config with <kind> user-data: <cause>" (unknown, jinja-template and
// gzip user data, or a multipart archive that cannot be read).
base::Result<std::string> AppendCloudConfig(std::string_view user_data, std::string_view doc,
                                            const RandomHex& random_hex = random::Hex);

}  // namespace tarno::cloudinit

// Merging one SSH authorized key into a cloud-config document.
//
// The document is read into a yamltree and written again: every node, anchor, alias, tag
// and scalar style of the user's document survives, but comments do not (libyaml keeps
// none), and the text is libyaml's layout of the same data.
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/cloudinit/archive.h"
#include "internal/cloudinit/yamltree/yamltree.h"

namespace tarno::cloudinit {

// The cloud-config `user_data` with `key` in its ssh_authorized_keys, as "#cloud-config\n"
// followed by the written document. No document at all, or one without content, counts as
// an empty mapping. Errors: "parse cloud-config: <cause>" (nesting deeper than 512 levels
// included), "multi-document cloud-config is not supported",
// "cloud-config root must be a mapping, not <kind>" (list, scalar, alias), the errors of
// appendAuthorizedKey, "marshal cloud-config: <cause>".
base::Result<std::string> mergeSSHKey(std::string_view user_data, std::string_view key);

// Adds `key` to the ssh_authorized_keys of the mapping `root`. The first pair whose key is
// that text decides: a list gets the key as its last item unless an item is already
// exactly the key; a single string becomes a list of itself and the key (it keeps its
// anchor, so aliases to it still read the same text) unless it is already exactly the
// key; an empty or null value becomes a list of the key alone. Without such a pair one is
// appended. A mapping or alias value fails with
// "ssh_authorized_keys must be a string or list, not <kind>" (mapping, alias).
// REQUIRES: `root` is a mapping node of `doc`.
base::Status appendAuthorizedKey(yamltree::Document& doc, yamltree::NodeId root,
                                 std::string_view key);

// A cloud-config part whose document's only key is ssh_authorized_keys, a list of `key`.
// Error: "marshal cloud-config: <cause>" (a key that is not valid UTF-8).
base::Result<part> keyPart(std::string_view key);

}  // namespace tarno::cloudinit

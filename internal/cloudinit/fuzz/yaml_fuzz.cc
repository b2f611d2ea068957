// Fuzz entry for the YAML reader: an input is a cloud-config text. Besides crashes and
// sanitizer reports it aborts when a property breaks:
//   - every document read can be written, and the text written reads back as one
//     document holding the same data;
//   - mergeSSHKey either refuses the input or gives a cloud-config whose one document is a
//     mapping whose ssh_authorized_keys holds the key.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/cloudinit/format.h"
#include "internal/cloudinit/keymerge.h"
#include "internal/cloudinit/yamltree/yamltree.h"
#include "internal/cloudinit/yamltree/yamltree_testutil.h"

namespace tarno::cloudinit {
namespace {

using yamltree::Kind;

constexpr std::string_view kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFuzz fuzz@host";

[[noreturn]] void Broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "yaml property broken: %s: %s\n", what, detail.c_str());
  std::abort();
}

void RoundTrip(std::string_view input) {
  yamltree::Reader reader(input);
  for (int i = 0; i < 8; ++i) {  // enough documents to reach the later-document paths
    auto doc = reader.Next();
    if (!doc || !*doc) return;
    auto text = yamltree::Write(**doc);
    if (!text) Broken("read document cannot be written", text.error().Text());
    auto back = yamltree::testutil::ReadAll(*text);
    if (!back) Broken("written document cannot be read", *text + " :: " + back.error().Text());
    if (back->size() != 1) Broken("written text holds another number of documents", *text);
    std::string why;
    if (!yamltree::testutil::SameData(**doc, back->front(), &why)) {
      Broken("written document holds other data", *text + " :: " + why);
    }
  }
}

void CheckMerge(std::string_view input) {
  auto out = mergeSSHKey(input, kKey);
  if (!out) return;
  if (detectFormat(*out) != formatCloudConfig) Broken("merged text is no cloud-config", *out);
  auto docs = yamltree::testutil::ReadAll(*out);
  if (!docs || docs->size() != 1) Broken("merged text is not one document", *out);
  const yamltree::Document& doc = docs->front();
  const yamltree::Node& root = doc.nodes[doc.root];
  if (root.kind != Kind::kMapping) Broken("merged root is no mapping", *out);
  for (size_t i = 0; i + 1 < root.items.size(); i += 2) {
    const yamltree::Node& k = doc.nodes[root.items[i]];
    if (k.kind != Kind::kScalar || k.value != "ssh_authorized_keys") continue;
    const yamltree::Node& v = doc.nodes[root.items[i + 1]];
    if (v.kind == Kind::kScalar && v.value == kKey) return;
    if (v.kind == Kind::kSequence) {
      for (yamltree::NodeId item : v.items) {
        const yamltree::Node& n = doc.nodes[item];
        if (n.kind == Kind::kScalar && n.value == kKey) return;
      }
    }
    Broken("first ssh_authorized_keys lacks the key", *out);
  }
  Broken("merged document has no ssh_authorized_keys", *out);
}

}  // namespace
}  // namespace tarno::cloudinit

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  tarno::cloudinit::RoundTrip(input);
  tarno::cloudinit::CheckMerge(input);
  return 0;
}

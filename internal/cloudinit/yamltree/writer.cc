#include <yaml.h>

#include <climits>

#include <fmt/format.h>

#include "internal/cloudinit/yamltree/yamltree.h"

namespace tarno::cloudinit::yamltree {
namespace {

yaml_scalar_style_t ToLib(ScalarStyle s) {
  switch (s) {
    case ScalarStyle::kPlain: return YAML_PLAIN_SCALAR_STYLE;
    case ScalarStyle::kSingleQuoted: return YAML_SINGLE_QUOTED_SCALAR_STYLE;
    case ScalarStyle::kDoubleQuoted: return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    case ScalarStyle::kLiteral: return YAML_LITERAL_SCALAR_STYLE;
    case ScalarStyle::kFolded: return YAML_FOLDED_SCALAR_STYLE;
    case ScalarStyle::kAny: break;
  }
  return YAML_ANY_SCALAR_STYLE;
}

// An anchor or tag for libyaml: NULL when there is none.
yaml_char_t* Opt(const std::string& s) {
  return s.empty() ? nullptr : reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.c_str()));
}

yaml_char_t* Chars(const std::string& s) {
  return reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.c_str()));
}

int Append(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

class Emitter {
 public:
  explicit Emitter(std::string* out) {
    if (yaml_emitter_initialize(&emitter_) == 0) return;
    initialized_ = true;
    yaml_emitter_set_output(&emitter_, Append, out);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_width(&emitter_, -1);  // never fold long lines (keys are long)
  }
  ~Emitter() {
    if (initialized_) yaml_emitter_delete(&emitter_);
  }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // Emits an event that `init` filled; `init` returning 0 means libyaml refused its
  // arguments (invalid UTF-8), `what` names them in the error.
  template <typename Init>
  base::Status Emit(std::string_view what, Init&& init) {
    if (!initialized_) return base::Fail("out of memory");
    yaml_event_t event;
    if (init(&event) == 0) return base::Failf("invalid UTF-8 in {}", what);
    // The emitter takes the event over, on failure too.
    if (yaml_emitter_emit(&emitter_, &event) == 0) {
      return base::Fail(emitter_.problem != nullptr ? emitter_.problem : "emitter failed");
    }
    return {};
  }

 private:
  yaml_emitter_t emitter_{};
  bool initialized_ = false;
};

// An empty plain scalar without a tag is a null. libyaml writes it as nothing in block
// context, but inside a flow collection or as a key it quotes it and adds the tag "!",
// which turns it into the empty string; "~" is the same null in every context.
bool NeedsTildeForNull(const Node& n, bool in_flow, bool is_key) {
  return (in_flow || is_key) && n.kind == Kind::kScalar && n.value.empty() && n.tag.empty() &&
         n.plain_implicit &&
         (n.scalar_style == ScalarStyle::kPlain || n.scalar_style == ScalarStyle::kAny);
}

// Whether a scalar may be written quoted without a tag. A plain scalar that cannot be
// written plain where it stands (a lone "-" in a flow sequence, a tab inside) is quoted by
// libyaml, which then adds the tag "!" unless told the quoted form needs none; it needs
// none when its plain form reads as a string anyway.
bool QuotedImplicit(const Node& n) {
  if (n.tag == "!") return false;
  return n.quoted_implicit || (n.tag.empty() && n.plain_implicit && PlainReadsAsString(n.value));
}

// Whether a scalar may be written plain without a tag. libyaml reads "! 123" as the tag
// "!" with plain_implicit set and would write it back without the tag; readers differ on
// what "!" means (a string for YAML 1.2, an untagged scalar for cloud-init's reader), so
// it is written as the user wrote it.
bool PlainImplicit(const Node& n) { return n.plain_implicit && n.tag != "!"; }

base::Status EmitNodeStart(Emitter& em, const Node& n, bool tilde) {
  static const std::string kTilde = "~";
  switch (n.kind) {
    case Kind::kAlias:
      return em.Emit("an alias", [&](yaml_event_t* e) {
        return yaml_alias_event_initialize(e, Chars(n.anchor));
      });
    case Kind::kScalar:
      if (n.value.size() > INT_MAX) return base::Fail("scalar too long");
      return em.Emit("a scalar", [&](yaml_event_t* e) {
        return yaml_scalar_event_initialize(
            e, Opt(n.anchor), Opt(n.tag), Chars(tilde ? kTilde : n.value),
            static_cast<int>(tilde ? kTilde.size() : n.value.size()),
            PlainImplicit(n), QuotedImplicit(n), ToLib(n.scalar_style));
      });
    case Kind::kSequence:
      return em.Emit("a sequence", [&](yaml_event_t* e) {
        const auto style = n.collection_style == CollectionStyle::kFlow ? YAML_FLOW_SEQUENCE_STYLE
                           : n.collection_style == CollectionStyle::kBlock
                               ? YAML_BLOCK_SEQUENCE_STYLE
                               : YAML_ANY_SEQUENCE_STYLE;
        return yaml_sequence_start_event_initialize(e, Opt(n.anchor), Opt(n.tag), n.implicit,
                                                    style);
      });
    case Kind::kMapping:
      return em.Emit("a mapping", [&](yaml_event_t* e) {
        const auto style = n.collection_style == CollectionStyle::kFlow ? YAML_FLOW_MAPPING_STYLE
                           : n.collection_style == CollectionStyle::kBlock
                               ? YAML_BLOCK_MAPPING_STYLE
                               : YAML_ANY_MAPPING_STYLE;
        return yaml_mapping_start_event_initialize(e, Opt(n.anchor), Opt(n.tag), n.implicit,
                                                   style);
      });
  }
  return base::Fail("unknown node kind");
}

}  // namespace

base::Result<std::string> Write(const Document& doc) {
  std::string out;
  {
    Emitter em(&out);
    if (auto st = em.Emit("the stream", [](yaml_event_t* e) {
          return yaml_stream_start_event_initialize(e, YAML_UTF8_ENCODING);
        });
        !st) {
      return base::Fail(st.error());
    }

    yaml_version_directive_t version{};
    if (doc.version) version = {doc.version->first, doc.version->second};
    std::vector<yaml_tag_directive_t> tags;
    for (const TagDirective& t : doc.tag_directives) tags.push_back({Chars(t.handle), Chars(t.prefix)});
    if (auto st = em.Emit("the document start", [&](yaml_event_t* e) {
          return yaml_document_start_event_initialize(e, doc.version ? &version : nullptr,
                                                      tags.data(), tags.data() + tags.size(),
                                                      doc.implicit_start);
        });
        !st) {
      return base::Fail(st.error());
    }

    // Depth-first with an explicit stack of (collection, next item); each node is visited
    // at most once, so a malformed tree cannot loop.
    struct Frame {
      NodeId id;
      size_t next;
      bool flow;  // this collection or one around it is written in flow style
    };
    std::vector<Frame> stack;
    std::vector<bool> seen(doc.nodes.size(), false);
    auto start = [&](NodeId id, bool in_flow, bool is_key) -> base::Status {
      if (id >= doc.nodes.size()) return base::Fail("node id out of range");
      if (seen[id]) return base::Fail("node reached twice");
      seen[id] = true;
      const Node& n = doc.nodes[id];
      if (n.kind == Kind::kMapping && n.items.size() % 2 != 0) {
        return base::Fail("mapping with a key and no value");
      }
      if (auto st = EmitNodeStart(em, n, NeedsTildeForNull(n, in_flow, is_key)); !st) return st;
      if (n.kind == Kind::kSequence || n.kind == Kind::kMapping) {
        stack.push_back({id, 0, in_flow || n.collection_style == CollectionStyle::kFlow});
      }
      return {};
    };
    if (auto st = start(doc.root, false, false); !st) return base::Fail(st.error());
    while (!stack.empty()) {
      const NodeId id = stack.back().id;
      const Node& n = doc.nodes[id];
      if (stack.back().next < n.items.size()) {
        const bool is_key = n.kind == Kind::kMapping && stack.back().next % 2 == 0;
        const bool flow = stack.back().flow;
        const NodeId child = n.items[stack.back().next++];
        if (auto st = start(child, flow, is_key); !st) return base::Fail(st.error());
        continue;
      }
      stack.pop_back();
      const bool seq = n.kind == Kind::kSequence;
      if (auto st = em.Emit("a collection end", [&](yaml_event_t* e) {
            return seq ? yaml_sequence_end_event_initialize(e) : yaml_mapping_end_event_initialize(e);
          });
          !st) {
        return base::Fail(st.error());
      }
    }

    if (auto st = em.Emit("the document end", [&](yaml_event_t* e) {
          return yaml_document_end_event_initialize(e, doc.implicit_end);
        });
        !st) {
      return base::Fail(st.error());
    }
    if (auto st = em.Emit("the stream end", [](yaml_event_t* e) {
          return yaml_stream_end_event_initialize(e);
        });
        !st) {
      return base::Fail(st.error());
    }
  }  // deleting the emitter flushes nothing more: stream end has flushed
  return out;
}

}  // namespace tarno::cloudinit::yamltree

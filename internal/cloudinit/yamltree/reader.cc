/*
 * Turns libyaml's flat stream of events into Document trees, one for each call of Next. The stream
 * start is consumed on the first call; after that a call takes one document start and lets
 * ReadDocument build the tree until the matching document end. Nesting is tracked in a vector of
 * open collections, not by recursion. Parser position and end-of-stream state live in Impl between
 * calls, and the first error is stored there and repeated by later calls.
 */
#include <yaml.h>

#include <unordered_set>

#include <fmt/format.h>

#include "internal/cloudinit/yamltree/yamltree.h"

namespace tarno::cloudinit::yamltree {
namespace {

// Owns one parsed event.
class Event {
 public:
  Event() = default;
  ~Event() {
    if (filled_) yaml_event_delete(&event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Frees the previous event before lending the storage for the next, so pointers into an event
  // die at the next Fill and whatever is kept must be copied. Marking it filled before the parse
  // is sound because yaml_parser_parse clears the event first: after a failure there is nothing
  // left to free twice.
  yaml_event_t* Fill() {
    if (filled_) yaml_event_delete(&event_);
    filled_ = true;
    return &event_;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

// NULL becomes the empty string, which is how a Node says that it has no tag or anchor.
std::string Text(const yaml_char_t* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

std::string At(const yaml_mark_t& mark) {
  return fmt::format("line {}, column {}", mark.line + 1, mark.column + 1);
}

ScalarStyle FromLib(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_PLAIN_SCALAR_STYLE: return ScalarStyle::kPlain;
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::kSingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::kDoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::kLiteral;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::kFolded;
    default: return ScalarStyle::kAny;
  }
}

CollectionStyle FromLib(yaml_sequence_style_t s) {
  switch (s) {
    case YAML_BLOCK_SEQUENCE_STYLE: return CollectionStyle::kBlock;
    case YAML_FLOW_SEQUENCE_STYLE: return CollectionStyle::kFlow;
    default: return CollectionStyle::kAny;
  }
}

CollectionStyle FromLib(yaml_mapping_style_t s) {
  switch (s) {
    case YAML_BLOCK_MAPPING_STYLE: return CollectionStyle::kBlock;
    case YAML_FLOW_MAPPING_STYLE: return CollectionStyle::kFlow;
    default: return CollectionStyle::kAny;
  }
}

}  // namespace

// Must stay at one address: with string input, libyaml keeps a pointer to the parser inside the
// parser itself. Reader therefore holds it through a unique_ptr.
struct Reader::Impl {
  yaml_parser_t parser{};
  bool initialized = false;
  bool stream_started = false;
  bool stream_ended = false;
  std::optional<base::Error> failed;

  explicit Impl(std::string_view text) {
    // Fails only when out of memory; Parse then says so.
    if (yaml_parser_initialize(&parser) == 0) return;
    initialized = true;
    // libyaml keeps the pointer and copies nothing up front; the explicit size means the view
    // needs no terminating zero.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Impl() { yaml_parser_delete(&parser); }

  // Reads fields that the failed parse left in the parser, so it has to be called before the
  // parser is used again.
  base::Error ParserError() const {
    const std::string problem = parser.problem != nullptr ? parser.problem : "unknown error";
    switch (parser.error) {
      case YAML_MEMORY_ERROR:
        return base::Error("out of memory");
      case YAML_READER_ERROR:
        // Input that cannot be decoded has no line or column yet, only a byte offset, counted from
        // 0: in "a: 1\n\xff\n" the bad byte is at 5.
        return base::Error(fmt::format("{} at byte {}", problem, parser.problem_offset));
      case YAML_SCANNER_ERROR:
      case YAML_PARSER_ERROR:
        // With a context the message names two places: where the enclosing construct began and
        // where the parser gave up.
        if (parser.context != nullptr) {
          return base::Error(fmt::format("{} at {}: {} at {}", parser.context,
                                         At(parser.context_mark), problem,
                                         At(parser.problem_mark)));
        }
        return base::Error(fmt::format("{} at {}", problem, At(parser.problem_mark)));
      default:
        return base::Error(problem);
    }
  }

  base::Status Parse(Event& e) {
    if (!initialized) return base::Fail("out of memory");
    if (yaml_parser_parse(&parser, e.Fill()) == 0) return base::Fail(ParserError());
    return {};
  }

  base::Result<std::optional<Document>> Next();
  base::Result<Document> ReadDocument(const yaml_event_t& start);
};

base::Result<std::optional<Document>> Reader::Impl::Next() {
  Event e;
  if (!stream_started) {
    if (auto st = Parse(e); !st) return base::Fail(st.error());
    if (e->type != YAML_STREAM_START_EVENT) return base::Fail("stream does not start");
    stream_started = true;
  }
  // Once the end was seen the parser is not asked again: it would report success with an empty
  // event, which the type check below would turn into an error.
  if (stream_ended) return std::nullopt;
  if (auto st = Parse(e); !st) return base::Fail(st.error());
  if (e->type == YAML_STREAM_END_EVENT) {
    stream_ended = true;
    return std::nullopt;
  }
  if (e->type != YAML_DOCUMENT_START_EVENT) return base::Fail("expected a document");
  auto doc = ReadDocument(*e);
  if (!doc) return base::Fail(doc.error());
  return std::optional<Document>(std::move(*doc));
}

// Appends each node as its event arrives, so parents come before their children in the vector. For
// "a: [1, 2]" node 0 is the mapping, 1 the key, 2 the sequence, 3 and 4 its items; node 0 holds
// {1, 2} and node 2 holds {3, 4}. A mapping's items alternate because libyaml sends each key right
// before its value.
base::Result<Document> Reader::Impl::ReadDocument(const yaml_event_t& start) {
  Document doc;
  const auto& ds = start.data.document_start;
  doc.implicit_start = ds.implicit != 0;
  if (ds.version_directive != nullptr) {
    doc.version.emplace(ds.version_directive->major, ds.version_directive->minor);
  }
  for (const yaml_tag_directive_t* t = ds.tag_directives.start; t != ds.tag_directives.end; ++t) {
    doc.tag_directives.push_back({Text(t->handle), Text(t->prefix)});
  }

  std::vector<NodeId> open;  // collections not yet ended, outermost first
  // Names only, since aliases are not resolved here. Defining a name again is accepted, and the
  // set starts empty for each document.
  std::unordered_set<std::string> anchors;
  bool have_root = false;
  // Adds the node first and looks up its parent by id afterwards, because the append may move the
  // whole vector. With no collection open the node is the root.
  auto attach = [&](Node node) {
    const NodeId id = doc.Add(std::move(node));
    if (open.empty()) {
      doc.root = id;
      have_root = true;
    } else {
      doc.nodes[open.back()].items.push_back(id);
    }
    return id;
  };

  // Separate from the caller's event, which still owns the data that start refers to.
  Event e;
  for (;;) {
    if (auto st = Parse(e); !st) return base::Fail(st.error());
    Node node;
    switch (e->type) {
      case YAML_ALIAS_EVENT:
        node.kind = Kind::kAlias;
        node.anchor = Text(e->data.alias.anchor);
        // An alias may name only an anchor met earlier in this document (its own
        // enclosing collection included), as every YAML reader demands.
        if (!anchors.contains(node.anchor)) {
          return base::Failf("alias to an undefined anchor at {}", At(e->start_mark));
        }
        attach(std::move(node));
        break;
      case YAML_SCALAR_EVENT: {
        const auto& s = e->data.scalar;
        node.kind = Kind::kScalar;
        node.anchor = Text(s.anchor);
        node.tag = Text(s.tag);
        // Copied by length, since a double-quoted scalar may contain a zero byte, at which Text
        // would stop.
        node.value.assign(reinterpret_cast<const char*>(s.value), s.length);
        node.scalar_style = FromLib(s.style);
        node.plain_implicit = s.plain_implicit != 0;
        node.quoted_implicit = s.quoted_implicit != 0;
        if (!node.anchor.empty()) anchors.insert(node.anchor);
        attach(std::move(node));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // Tested before the new collection is opened: the 512th is accepted and the 513th refused.
        // Scalars and aliases do not count.
        if (open.size() == kMaxDepth) {
          return base::Failf("nesting deeper than {} levels at {}", kMaxDepth, At(e->start_mark));
        }
        if (e->type == YAML_SEQUENCE_START_EVENT) {
          const auto& s = e->data.sequence_start;
          node.kind = Kind::kSequence;
          node.anchor = Text(s.anchor);
          node.tag = Text(s.tag);
          node.implicit = s.implicit != 0;
          node.collection_style = FromLib(s.style);
        } else {
          const auto& m = e->data.mapping_start;
          node.kind = Kind::kMapping;
          node.anchor = Text(m.anchor);
          node.tag = Text(m.tag);
          node.implicit = m.implicit != 0;
          node.collection_style = FromLib(m.style);
        }
        // Recorded at the start event, before the items are read, which is what lets an item name
        // its own enclosing collection.
        if (!node.anchor.empty()) anchors.insert(node.anchor);
        open.push_back(attach(std::move(node)));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        // Guards pop_back, which is undefined on an empty vector.
        if (open.empty()) return base::Fail("collection end without a start");
        open.pop_back();
        break;
      case YAML_DOCUMENT_END_EVENT:
        if (!have_root || !open.empty()) return base::Fail("document ends early");
        doc.implicit_end = e->data.document_end.implicit != 0;
        return doc;
      default:
        return base::Fail("unexpected event inside a document");
    }
  }
}

Reader::Reader(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
Reader::~Reader() = default;

base::Result<std::optional<Document>> Reader::Next() {
  if (impl_->failed) return base::Fail(*impl_->failed);
  auto doc = impl_->Next();
  // Kept because a refusal such as an undefined alias leaves the parser in the middle of a
  // document, and a further call would carry on from the next event there.
  if (!doc) impl_->failed = doc.error();
  return doc;
}

}  // namespace tarno::cloudinit::yamltree

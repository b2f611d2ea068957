// A YAML document as a tree of our own, read and written through libyaml's event API.
//
// libyaml's own loader shares one node between an anchor and all its aliases, so an edit
// made through an alias would reach every other use of the anchor. Here an alias stays a
// node of its own that only names its anchor, and nothing but the node being edited
// changes. Nodes live in one flat vector and refer to their children by index: reading,
// writing and destroying a tree never recurse, whatever the input's nesting. Reading
// refuses nesting deeper than kMaxDepth collections.
//
// libyaml keeps no comments: a document read and written again has lost them, while every
// node, tag, anchor, alias and scalar style survives.
//
// Thread-safety: a Reader is used by one thread at a time; Document is a plain value;
// Write is a pure function.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarno::cloudinit::yamltree {

// Collections nested deeper than this are refused when read.
inline constexpr size_t kMaxDepth = 512;

enum class Kind { kScalar, kSequence, kMapping, kAlias };

// libyaml's styles; kAny lets the writer choose.
enum class ScalarStyle { kAny, kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };
enum class CollectionStyle { kAny, kBlock, kFlow };

using NodeId = size_t;

struct Node {
  Kind kind = Kind::kScalar;
  std::string tag;     // the full tag ("tag:yaml.org,2002:str"); empty when none was given
  std::string anchor;  // the anchor this node defines, or for an alias the anchor it names
  std::string value;   // a scalar's text
  ScalarStyle scalar_style = ScalarStyle::kAny;
  CollectionStyle collection_style = CollectionStyle::kAny;
  // Whether the writer may leave out the tag: for a scalar written plain, written quoted;
  // for a collection.
  bool plain_implicit = true;
  bool quoted_implicit = true;
  bool implicit = true;
  // A sequence's items in order; a mapping's keys and values alternating (key, value, ...).
  std::vector<NodeId> items;
};

struct TagDirective {
  std::string handle;  // "!e!"
  std::string prefix;  // "tag:example.com,2000:"
};

struct Document {
  std::vector<Node> nodes;
  NodeId root = 0;
  std::optional<std::pair<int, int>> version;  // a %YAML directive (major, minor)
  std::vector<TagDirective> tag_directives;
  bool implicit_start = true;  // no "---"
  bool implicit_end = true;    // no "..."

  // Appends a node and returns its id. Ids of existing nodes stay valid; references to
  // nodes do not (so `nodes[x].items.push_back(AddString(..))` is wrong: use AddItem).
  NodeId Add(Node node);
  // Appends `item` to the items of the collection `collection`.
  void AddItem(NodeId collection, NodeId item) { nodes[collection].items.push_back(item); }
  // An empty block-style mapping or sequence.
  NodeId AddMapping();
  NodeId AddSequence();
  // A scalar that every YAML 1.1 reader takes as the string `text`: plain when its plain
  // form resolves to a string, double-quoted otherwise (for "yes", "123", "~", "").
  NodeId AddString(std::string text);
};

// Whether a plain scalar with this text reads as a string under the YAML 1.1 resolution
// that cloud-init's reader applies. Conservative: false for anything that could start a
// number, a date or a special float, and for the null, boolean, merge and value words.
bool PlainReadsAsString(std::string_view text);

// A document holding only an empty mapping, for input without any document.
Document EmptyMappingDocument();

// Reads the documents of one YAML stream, one at a time.
class Reader {
 public:
  // `text` must outlive the reader.
  explicit Reader(std::string_view text);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next document, or nullopt at the end of the stream. Errors: libyaml's complaint
  // with its line and column ("mapping values are not allowed in this context at line 2,
  // column 4"), "nesting deeper than 512 levels at line L, column C", "alias to an
  // undefined anchor at line L, column C". After an error every call fails the same way.
  base::Result<std::optional<Document>> Next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The document as YAML text: block style unless a node asks for flow, two-space
// indentation, long lines never wrapped, UTF-8 written as it is. Errors: what libyaml
// refuses to write (invalid UTF-8 in a scalar, tag or anchor, a malformed tree: an item id
// out of range, an odd number of mapping items, a node reached twice).
base::Result<std::string> Write(const Document& doc);

}  // namespace tarno::cloudinit::yamltree

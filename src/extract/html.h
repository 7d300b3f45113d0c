// The HTML document layer: a parsed page as a tree of nodes, walked in
// document order, with first-occurrence attribute reads, descendant text and
// a matcher for the compound attribute selectors the extractors use. This and
// html.cc are the only files that know the C parser underneath.
//
// Parsing follows the HTML standard's tree construction (browser-grade error
// recovery), on input made safe first: invalid UTF-8 becomes U+FFFD and so do
// NUL bytes, as the standard's tokenizer would have it. Like browsers, the
// tree depth is capped (MAX_TREE_DEPTH): elements opened deeper are attached
// at the cap as siblings, so hostile nesting parses in linear time. Every walk
// is iterative, whatever the depth.
//
// Threads: each thread parses with its own parser and reuses its trees from
// page to page. A Document and its Nodes belong to the thread that parsed it:
// use and destroy them there. Selectors are immutable after construction and
// may be shared by all threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "extract/html_tree.h"

namespace vyr::extract::html {

// A handle to one node of a Document; valid while the Document lives. The
// default handle is null and answers every question with "nothing".
//
// One handle serves both trees a Document can hold, the parser's and the
// scan's (html_tree.h), so each accessor asks which one it holds. That is
// on purpose: the readers (microdata, meta tags) are written once against
// this one type rather than once per tree or as templates, and the test is
// one predictable branch per call (all nodes of a walk come from one tree),
// where a virtual call would stop the walks' accessors being inlined. What
// the scan's tree answers is decoded in html_tree.cc, what the parser's
// answers in html.cc.
class Node {
 public:
  Node() = default;

  explicit operator bool() const { return raw_ != nullptr || scanned_ != nullptr; }
  friend bool operator==(Node a, Node b) { return a.raw_ == b.raw_ && a.scanned_ == b.scanned_ && a.at_ == b.at_; }

  // A scanned tree's nodes answer inline: walks visit every node.
  bool is_element() const {
    return scanned_ != nullptr ? item().kind == ScannedTree::Kind::Element : parsed_is_element();
  }
  bool is_text() const { return scanned_ != nullptr ? item().kind == ScannedTree::Kind::Text : parsed_is_text(); }

  // Lower-case local name of an element ("script"); empty for other nodes.
  std::string_view tag_name() const;

  // The value of the first attribute with this (lower-case) name: when a tag
  // repeats an attribute, the first one counts, as the HTML standard says.
  // Attributes with an empty name are never found.
  std::optional<std::string_view> attr(std::string_view name) const;
  bool has_attr(std::string_view name) const { return attr(name).has_value(); }
  // False only for an element of a scanned tree without any of the
  // SCANNED_ATTRS, which no attribute test can match: a walk passes over
  // it. The parser's elements always answer true.
  bool may_have_attributes() const {
    return scanned_ != nullptr ? item().attrs_begin != item().attrs_end : parsed_is_element();
  }

  // A text node's own text; empty for other nodes.
  std::string_view own_text() const;

  // Every descendant text node's text, in document order, concatenated.
  std::string text() const;
  void append_text(std::string& out) const;

  Node parent() const { return scanned_ != nullptr ? Node(scanned_, item().parent) : parsed_parent(); }
  Node first_child() const { return scanned_ != nullptr ? Node(scanned_, item().first_child) : parsed_first_child(); }
  Node next_sibling() const { return scanned_ != nullptr ? Node(scanned_, item().next_sibling) : parsed_next_sibling(); }

  // The node after this one in document order among `scope`'s descendants
  // (scope itself excluded), or null when the walk leaves `scope`.
  Node next_in(Node scope) const;

 private:
  friend class Document;
  friend class Selector;
  explicit Node(void* raw) : raw_(raw) {}
  Node(const ScannedTree* tree, uint32_t at) : scanned_(at == ScannedTree::NONE ? nullptr : tree), at_(at) {}
  const ScannedTree::Item& item() const { return scanned_->items[at_]; }
  bool parsed_is_element() const;
  bool parsed_is_text() const;
  Node parsed_parent() const;
  Node parsed_first_child() const;
  Node parsed_next_sibling() const;
  void* raw_ = nullptr;                     // the parser's node
  const ScannedTree* scanned_ = nullptr;    // or an item of a scanned tree
  uint32_t at_ = 0;
};

// A selector list of compound selectors, each an optional type selector (or
// "*") followed by attribute selectors: [a], [a=v], [a="v"], [a='v'],
// [a*=v], [a^=v], [a$=v], [a~=v]; e.g. `script[type="application/ld+json"]`
// or `meta[property='og:description'], meta[name='description']`. Names are
// matched case-insensitively, values exactly, except the attributes the HTML
// standard lists as case-insensitive (type, rel, charset, ...).
class Selector {
 public:
  // A text outside the supported grammar is a programming error: Fault.
  explicit Selector(std::string_view text);
  // Nothing for a text outside the supported grammar.
  static std::optional<Selector> parse(std::string_view text);

  bool matches(Node node) const;

 private:
  friend class Document;
  // Whether an element with the parser's tag id `id` could match: a cheap
  // test a walk makes before the full one.
  bool may_match_tag(unsigned id) const {
    if (any_tag_) return true;
    for (unsigned t : tag_ids_)
      if (t == id) return true;
    return false;
  }

  enum class Op : unsigned char { Exists, Equals, Contains, Prefix, Suffix, Word };
  struct AttrTest {
    std::string name;
    Op op = Op::Exists;
    std::string value;
    bool ignore_case = false;
  };
  struct Compound {
    std::string tag;  // empty: any element
    unsigned tag_id = 0;  // the parser's id for a standard tag name: compared instead of the name
    std::vector<AttrTest> attrs;
  };
  Selector() = default;
  static bool compound_matches(const Compound& c, Node node);
  std::vector<Compound> alternatives_;
  std::vector<unsigned> tag_ids_;  // the alternatives' tag ids, when each has one
  bool any_tag_ = false;           // some alternative is not tied to a known tag id
};

class Document {
 public:
  // Never fails: any byte sequence is a page.
  static Document parse(std::string_view html);
  // The tree the page scan built; it views the page, which must outlive it.
  static Document from_scan(ScannedTree tree);

  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  // The document node, parent of the <html> element.
  Node root() const;

  // Calls `f(Node)` for each element of `scope`'s subtree, `scope` included,
  // in document order. `f` returns void, or bool where false stops the walk.
  template <class F>
  void for_each_element(Node scope, F&& f) const {
    for (Node n = scope; n; n = n.next_in(scope)) {
      if (!n.is_element()) continue;
      if constexpr (std::is_same_v<decltype(f(n)), bool>) {
        if (!f(n)) return;
      } else {
        f(n);
      }
    }
  }
  template <class F>
  void for_each_element(F&& f) const {
    for_each_element(root(), std::forward<F>(f));
  }

  // The elements matching `sel` in `scope`'s subtree (scope included), in
  // document order; the whole document without a scope.
  std::vector<Node> select(const Selector& sel, Node scope = {}) const;
  Node select_first(const Selector& sel, Node scope = {}) const;

 private:
  explicit Document(void* tree) : tree_(tree) {}
  // The matches of `sel` in the subtree of the parser's node `scope`, for select.
  template <class F>
  static void for_each_match(const Selector& sel, void* scope, F f);
  void* tree_ = nullptr;  // borrowed from this thread's pool, returned on destruction
  std::unique_ptr<ScannedTree> scanned_;  // or a tree the scan made
};

// Characters of a page as the parser's input stream hands them on: invalid
// UTF-8 and NUL become U+FFFD, CRLF and a lone CR become LF. Text without
// any of them is returned as it is.
std::string as_parsed(std::string_view raw);

// `text` with its character references decoded as the HTML standard decodes
// them in element text ("Black &amp; Silver", "Elo&iacute;sa", "&#8364;"):
// for texts that were written for a page and then copied into JSON. Markup
// in the text stays text. Parses on the calling thread, like Document.
std::string decode_character_references(std::string_view text);

}  // namespace vyr::extract::html

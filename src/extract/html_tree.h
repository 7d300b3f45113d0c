// The document tree the page scan builds (page_scan.h) for a page whose
// markup the tree builder would not restructure: its type, and the decoding
// that makes its texts read as the parser's tree. The builder that fills it
// from the scanner's tokens is html_tree_builder.h; html::Node (html.h)
// walks it and the parser's tree alike.
//
// Threads: a tree is built, read and destroyed on one thread; its decoded
// texts are filled in lazily, so it is not shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::extract::html {

// Deeper elements are attached at this depth (counted in open elements).
inline constexpr size_t MAX_TREE_DEPTH = 512;

// The attributes a ScannedTree keeps: those the tree's readers (the microdata
// and meta-tag sources) ask for. Asking a scanned element for any other is a
// programming error.
inline constexpr std::string_view SCANNED_ATTRS[] = {"itemprop", "itemscope", "itemtype", "content", "src",
                                                     "href",     "property",  "name",     "data-addtocart",
                                                     "data-product-id"};

// The name's index in SCANNED_ATTRS (exact, lower case), or -1: asked for
// every attribute of every tag the scan reads, so it looks at the length and
// a letter before comparing.
constexpr int scanned_attr(std::string_view name) {
  auto is = [&](size_t k) { return name == SCANNED_ATTRS[k] ? static_cast<int>(k) : -1; };
  switch (name.size()) {
    case 3: return is(4);                                                     // src
    case 4: return name[0] == 'h' ? is(5) : is(7);                            // href, name
    case 7: return is(3);                                                     // content
    case 8: return name[4] == 'p' ? is(0) : name[0] == 'p' ? is(6) : is(2);  // itemprop, property, itemtype
    case 9: return is(1);                                                     // itemscope
    case 14: return is(8);                                                    // data-addtocart
    case 15: return is(9);                                                    // data-product-id
    default: return -1;
  }
}
static_assert([] {
  for (size_t k = 0; k < std::size(SCANNED_ATTRS); ++k)
    if (scanned_attr(SCANNED_ATTRS[k]) != static_cast<int>(k)) return false;
  return true;
}(), "scanned_attr knows every kept attribute");

// A document tree made by the page scan (page_scan.h) straight from the
// bytes, for a page whose markup the tree builder would not restructure: the
// same elements and text, in the same places, as the parser's tree. Names,
// values and texts are views of the page as written, decoded on first read
// (character references, invalid UTF-8, NUL, CR) as the parser decodes them.
struct ScannedTree {
  static constexpr uint32_t NONE = UINT32_MAX;
  enum class Kind : uint8_t { Document, Element, Text };
  // How a text's characters were read: as data or RCDATA (references
  // decoded) or as raw text (script, style: taken as they are).
  enum class TextMode : uint8_t { Data, Raw };
  struct Item {
    Kind kind = Kind::Document;
    TextMode mode = TextMode::Data;
    uint32_t parent = NONE, first_child = NONE, last_child = NONE, next_sibling = NONE;
    std::string_view raw;  // an element's name or a text's characters, as written
    uint32_t attrs_begin = 0, attrs_end = 0;  // into attrs
    bool plain_name = false;                  // `raw` is already the lower-case name
    mutable uint32_t decoded = NONE;          // into decoded, once read
  };
  struct Attr {
    uint8_t name = 0;   // into SCANNED_ATTRS
    char quote = 0;     // '"', '\'' or 0 (unquoted or no value)
    std::string_view raw;
    mutable uint32_t decoded = NONE;
  };
  std::string_view page;
  std::vector<Item> items;  // items[0] is the document
  std::vector<Attr> attrs;
  mutable std::deque<std::string> decoded;

  // An empty tree with the storage of the last one this thread gave back:
  // the next page's tree then grows in memory already in use, not fresh.
  static ScannedTree reused();
  // Gives the tree's storage back for reused() on this thread.
  static void give_back(ScannedTree&& tree);

  // An element's lower-case name, an attribute's value (first of its name,
  // which must be one of SCANNED_ATTRS) and a text's characters, as the
  // parser's tree gives them: decoded on first read and kept in `decoded`,
  // so a view lives as long as the tree.
  std::string_view name(uint32_t at) const;
  std::optional<std::string_view> attr(uint32_t at, std::string_view name) const;
  std::string_view text(uint32_t at) const;
  // The item after `at` in document order inside `scope`'s subtree, or NONE.
  uint32_t next_in(uint32_t at, uint32_t scope) const;
};

}  // namespace vyr::extract::html

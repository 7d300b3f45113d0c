// One pass over a page's bytes as the HTML tokenizer reads them, without the
// parser: it finds the JSON-LD script elements and their text exactly as the
// parser's tree would give them, and on request builds that tree itself, or
// says it cannot.
//
// The scan follows the tokenizer (comments, doctype and bogus comments, tags
// and their attributes, raw-text and RCDATA elements, script data and its
// escapes) and the few tree-construction rules that decide how the tokenizer
// reads what follows (select, svg). It declines a page rather than guess:
// foreign content it does not follow, <template>, <plaintext>, <frameset>,
// <math>, a type attribute with a character reference, a script whose end
// the escape states could move, markup cut off by the end of the page, and
// several blocks whose order a table could change. The tree it builds
// follows the tree builder where it only nests, closes implicitly (<p>, <li>,
// table cells) or ignores; it declines where the builder would move or
// re-open elements (misnested formatting elements, content a table moves
// before it), and where the parser reads markup unlike the standard. A
// declined page is read by the parser, so declining costs time, never a
// different result.
//
// Pure function of the bytes; safe on any number of threads at once. Linear
// in the page size whatever the input (the tree's open elements are capped
// as the parser caps them).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/html.h"

namespace vyr::extract {

struct PageScan {
  // The text of each script element whose first type attribute is
  // application/ld+json (ASCII case-insensitive), in document order: invalid
  // UTF-8 and NUL replaced by U+FFFD, line breaks normalised to LF.
  std::vector<std::string> jsonld_blocks;
};

// Nothing when the page holds markup the scan does not follow exactly.
std::optional<PageScan> scan_page(std::string_view html);

// The page's document tree, built by the same scan, for a page whose markup
// the tree builder would only nest as its tags say (see TreeBuilder in
// page_scan.cc for what it declines). The same elements, attributes the
// extractors read, and texts as the parser's tree, in the same places. It
// views `html`, which must outlive it. Nothing when the scan declines.
std::optional<html::Document> scan_document(std::string_view html);

}  // namespace vyr::extract

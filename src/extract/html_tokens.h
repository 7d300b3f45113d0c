// What the page scan's tokenizer (page_scan.cc) hands the tree builder
// (html_tree_builder.h): tags as the tokenizer reads them, and the table of
// the tag names either acts on. Internal to the scan.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "extract/html_tree.h"

namespace vyr::extract::scan {

// The tokenizer's whitespace, with CR: the input stream turns every CR into
// a LF before the tokenizer sees it.
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool equals_nocase(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t k = 0; k < text.size(); ++k)
    if (lower(text[k]) != lower_word[k]) return false;
  return true;
}

// One start or end tag as the tokenizer reads it. Only what the scan acts
// on is kept: the name (when short enough to be one it knows), the
// self-closing flag and the first type attribute.
struct Tag {
  static constexpr size_t NAME_CAP = 16;
  char name_buf[NAME_CAP];
  size_t name_len = 0;  // NAME_CAP + 1 for longer names, which the scan never acts on
  std::string_view raw_name;
  uint8_t id = 0;  // the tag's entry in TAGS, set by the scanner; 0 for any other name
  bool self_closing = false;
  bool stray_slash = false;  // a "/" not right before the ">"
  bool has_type = false;
  std::string_view type;  // raw value of the first type attribute
  bool type_has_reference = false;
  // When set, the first of each attribute a scanned tree keeps is added
  // here, after kept_from.
  std::vector<html::ScannedTree::Attr>* kept = nullptr;
  size_t kept_from = 0;
  // Inside an image (or <svg> itself): the tree names an xlink:href
  // attribute href.
  bool foreign = false;

  std::string_view name() const { return name_len > NAME_CAP ? std::string_view() : std::string_view(name_buf, name_len); }
  bool is(std::string_view lower_name) const { return name() == lower_name; }
};

// What the tree builder does with an element, by its name.
enum TagFlag : uint16_t {
  SPECIAL = 1,          // the builder's "special" category
  FORMATTING = 2,       // listed as an active formatting element
  CLOSES_P = 4,         // its start tag closes an open <p>
  CLOSES_BLOCK = 8,     // its end tag closes it when in scope, and what is open inside it
  VOID = 16,            // never has content
  DECLINED = 32,        // handled differently by editions of the builder, or restructured around: declined
  HEADING = 64,         // h1 to h6
  IMPLIED_END = 128,    // closed implicitly by "generate implied end tags"
  SCOPE = 256,          // bounds the default scope
  HEAD_VOID = 512,      // a void element the head takes (meta, link, ...)
  RAW_TEXT = 1024,      // its text is raw text or RCDATA
  SCANNED = 2048,       // changes how the tokenizer reads what follows, or the scan declines it
};

struct TagInfo {
  std::string_view name;
  uint16_t flags;
};

// Sorted by name after the first entry, which stands for every other name.
inline constexpr TagInfo TAGS[] = {
    {"", 0},
    {"a", FORMATTING},
    {"address", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"applet", SPECIAL | SCOPE},
    {"area", SPECIAL | VOID},
    {"article", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"aside", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"b", FORMATTING},
    {"base", SPECIAL | VOID | HEAD_VOID},
    {"basefont", SPECIAL | VOID | HEAD_VOID},
    {"bgsound", SPECIAL | VOID | HEAD_VOID},
    {"big", FORMATTING},
    {"blockquote", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"body", SPECIAL | DECLINED},
    {"br", SPECIAL | VOID},
    {"button", SPECIAL | CLOSES_BLOCK},
    {"caption", SPECIAL | DECLINED | SCOPE},  // declined in the body; read in a table
    {"center", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"code", FORMATTING},
    {"col", SPECIAL | DECLINED},
    {"colgroup", SPECIAL | DECLINED},
    {"dd", SPECIAL | IMPLIED_END},
    {"details", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"dialog", DECLINED},
    {"dir", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"div", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"dl", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"dt", SPECIAL | IMPLIED_END},
    {"em", FORMATTING},
    {"embed", SPECIAL | VOID},
    {"fieldset", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"figcaption", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"figure", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"font", FORMATTING},
    {"footer", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"form", SPECIAL},
    {"frame", SPECIAL | DECLINED},
    {"frameset", SPECIAL | DECLINED | SCANNED},
    {"h1", SPECIAL | HEADING},
    {"h2", SPECIAL | HEADING},
    {"h3", SPECIAL | HEADING},
    {"h4", SPECIAL | HEADING},
    {"h5", SPECIAL | HEADING},
    {"h6", SPECIAL | HEADING},
    {"head", SPECIAL | DECLINED},
    {"header", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"hgroup", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"hr", SPECIAL | VOID},
    {"html", SPECIAL | DECLINED | SCOPE},
    {"i", FORMATTING},
    {"iframe", SPECIAL | RAW_TEXT | SCANNED},
    {"image", DECLINED},
    {"img", SPECIAL | VOID},
    {"input", SPECIAL | VOID},
    {"isindex", DECLINED},
    {"keygen", SPECIAL | DECLINED},
    {"li", SPECIAL | IMPLIED_END},
    {"link", SPECIAL | VOID | HEAD_VOID},
    {"listing", SPECIAL | CLOSES_BLOCK},
    {"main", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"marquee", SPECIAL | SCOPE},
    {"math", DECLINED | SCANNED},
    {"menu", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"menuitem", DECLINED},
    {"meta", SPECIAL | VOID | HEAD_VOID},
    {"nav", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"nobr", FORMATTING},
    {"noembed", SPECIAL | RAW_TEXT | SCANNED},
    {"noframes", SPECIAL | RAW_TEXT | SCANNED},
    {"noscript", SPECIAL},
    {"object", SPECIAL | SCOPE},
    {"ol", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"optgroup", IMPLIED_END},
    {"option", IMPLIED_END},
    {"p", SPECIAL | CLOSES_P | IMPLIED_END},
    {"param", SPECIAL | VOID},
    {"plaintext", SPECIAL | DECLINED | SCANNED},
    {"pre", SPECIAL | CLOSES_BLOCK},
    {"rb", DECLINED | IMPLIED_END},
    {"rp", DECLINED | IMPLIED_END},
    {"rt", DECLINED | IMPLIED_END},
    {"rtc", DECLINED | IMPLIED_END},
    {"ruby", DECLINED},
    {"s", FORMATTING},
    {"script", SPECIAL | RAW_TEXT | SCANNED},
    {"search", DECLINED},
    {"section", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"select", SPECIAL | SCANNED},
    {"small", FORMATTING},
    {"source", SPECIAL | VOID},
    {"strike", FORMATTING},
    {"strong", FORMATTING},
    {"style", SPECIAL | RAW_TEXT | SCANNED},
    {"summary", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"svg", SCANNED},
    {"table", SPECIAL | SCOPE | SCANNED},
    {"tbody", SPECIAL},
    {"td", SPECIAL | SCOPE},
    {"template", SPECIAL | DECLINED | SCOPE | SCANNED},
    {"textarea", SPECIAL | RAW_TEXT | SCANNED},
    {"tfoot", SPECIAL},
    {"th", SPECIAL | SCOPE},
    {"thead", SPECIAL},
    {"title", SPECIAL | RAW_TEXT | SCANNED},
    {"tr", SPECIAL},
    {"track", SPECIAL | VOID},
    {"tt", FORMATTING},
    {"u", FORMATTING},
    {"ul", SPECIAL | CLOSES_P | CLOSES_BLOCK},
    {"wbr", SPECIAL | VOID},
    {"xmp", SPECIAL | RAW_TEXT | SCANNED},
};
inline constexpr size_t TAG_COUNT = std::size(TAGS);
static_assert(TAG_COUNT < 256);
static_assert([] {
  for (size_t k = 2; k < TAG_COUNT; ++k)
    if (!(TAGS[k - 1].name < TAGS[k].name)) return false;
  return true;
}());

using TagId = uint8_t;
constexpr TagId OTHER = 0;

// The id of a known name, checked when compiled.
consteval TagId K(std::string_view name) {
  for (size_t k = 1; k < TAG_COUNT; ++k)
    if (TAGS[k].name == name) return static_cast<TagId>(k);
  throw "not a known tag name";
}

// A hash table of the names, for the one lookup every tag makes.
inline constexpr size_t TAG_SLOTS = 512;
inline constexpr size_t tag_hash(std::string_view name) {
  return (name.size() * 131 + static_cast<unsigned char>(name[0]) * 31 +
          static_cast<unsigned char>(name[name.size() - 1]) * 7 + static_cast<unsigned char>(name[name.size() / 2])) %
         TAG_SLOTS;
}
inline constexpr std::array<uint8_t, TAG_SLOTS> TAG_TABLE = [] {
  std::array<uint8_t, TAG_SLOTS> table{};
  for (size_t k = 1; k < TAG_COUNT; ++k) {
    size_t slot = tag_hash(TAGS[k].name);
    while (table[slot] != 0) slot = (slot + 1) % TAG_SLOTS;
    table[slot] = static_cast<uint8_t>(k);
  }
  return table;
}();

inline TagId tag_id(std::string_view lower_name) {
  if (lower_name.empty()) return OTHER;
  for (size_t slot = tag_hash(lower_name);; slot = (slot + 1) % TAG_SLOTS) {
    const uint8_t k = TAG_TABLE[slot];
    if (k == 0 || TAGS[k].name == lower_name) return k;
  }
}

inline bool has(TagId t, uint16_t flag) { return (TAGS[t].flags & flag) != 0; }

}  // namespace vyr::extract::scan

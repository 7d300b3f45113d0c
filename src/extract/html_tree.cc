#include "extract/html_tree.h"

#include <cstring>

#include "core/error.h"
#include "core/utf8.h"
#include "extract/html.h"

namespace vyr::extract::html {

namespace {

// The storage one scanned tree leaves for the next on this thread. A tree of
// an unusually large page is let go, so one page does not pin its memory.
thread_local ScannedTree spare_tree;
constexpr size_t SPARE_ITEMS = size_t{1} << 18;

}  // namespace

ScannedTree ScannedTree::reused() {
  ScannedTree tree;
  tree.items = std::move(spare_tree.items);
  tree.attrs = std::move(spare_tree.attrs);
  tree.items.clear();
  tree.attrs.clear();
  return tree;
}

void ScannedTree::give_back(ScannedTree&& tree) {
  if (tree.items.capacity() > SPARE_ITEMS || tree.items.capacity() <= spare_tree.items.capacity()) return;
  spare_tree.items = std::move(tree.items);
  spare_tree.attrs = std::move(tree.attrs);
}

namespace {

// A scanned name as the parser writes it: lower case, repaired.
bool is_plain_name(std::string_view name) {
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view remember(const ScannedTree& tree, uint32_t& slot, std::string text) {
  if (slot == ScannedTree::NONE) {
    tree.decoded.push_back(std::move(text));
    slot = static_cast<uint32_t>(tree.decoded.size() - 1);
  }
  return tree.decoded[slot];
}

// An attribute value as the parser reads it, references decoded by the
// rules for attributes (which leave "&amp=" alone): the parser is handed
// the attribute on an element of its own.
std::string decoded_attribute(std::string_view raw, char quote) {
  std::string page = "<i x=";
  if (quote != 0) page.push_back(quote);
  page.append(raw);
  if (quote != 0) page.push_back(quote);
  page += ">";
  static const Selector I_SEL("i");
  const Document doc = Document::parse(page);
  return std::string(doc.select_first(I_SEL).attr("x").value_or(std::string_view()));
}

bool needs_decoding(std::string_view raw, bool references) {
  if (raw.empty()) return false;  // also a value-less attribute, whose view is null
  return (references && raw.find('&') != std::string_view::npos) || raw.find('\r') != std::string_view::npos ||
         std::memchr(raw.data(), '\0', raw.size()) != nullptr || !is_valid_utf8(raw);
}

}  // namespace

std::string_view ScannedTree::name(uint32_t at) const {
  const Item& it = items[at];
  if (it.plain_name || is_plain_name(it.raw)) return it.raw;
  if (it.decoded != NONE) return decoded[it.decoded];
  return remember(*this, it.decoded, lowered(as_parsed(it.raw)));
}

std::optional<std::string_view> ScannedTree::attr(uint32_t at, std::string_view name) const {
  const Item& it = items[at];
  // Most elements carry none of the kept attributes.
  if (it.attrs_begin == it.attrs_end) return std::nullopt;
  const int kept = scanned_attr(name);
  VYR_CHECK(kept >= 0, "a scanned tree keeps no such attribute");
  const auto id = static_cast<uint8_t>(kept);
  for (uint32_t k = it.attrs_begin; k < it.attrs_end; ++k) {
    const Attr& a = attrs[k];
    if (a.name != id) continue;
    if (!needs_decoding(a.raw, true)) return a.raw;
    if (a.decoded != NONE) return std::string_view(decoded[a.decoded]);
    return remember(*this, a.decoded, decoded_attribute(a.raw, a.quote));
  }
  return std::nullopt;
}

std::string_view ScannedTree::text(uint32_t at) const {
  const Item& it = items[at];
  const bool references = it.mode == TextMode::Data;
  if (!needs_decoding(it.raw, references)) return it.raw;
  if (it.decoded != NONE) return decoded[it.decoded];
  std::string chars = as_parsed(it.raw);
  return remember(*this, it.decoded, references ? decode_character_references(chars) : std::move(chars));
}

uint32_t ScannedTree::next_in(uint32_t at, uint32_t scope) const {
  if (items[at].first_child != NONE) return items[at].first_child;
  for (uint32_t n = at; n != NONE && n != scope; n = items[n].parent) {
    if (items[n].next_sibling != NONE) return items[n].next_sibling;
  }
  return NONE;
}

}  // namespace vyr::extract::html

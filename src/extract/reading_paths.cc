#include "extract/reading_paths.h"

#include <optional>

#include "extract/html.h"

namespace vyr::extract {

namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string html::outline(const html::Document& doc) {
  std::string out, text;
  size_t depth = 0;
  auto flush = [&] {
    if (text.empty()) return;
    out.append(depth * 2, ' ').append("\"").append(text).append("\"\n");
    text.clear();
  };
  const html::Node root = doc.root();
  if (!root) return out;
  html::Node n = root.first_child();
  while (n) {
    if (n.is_text()) text.append(n.own_text());
    const html::Node child = n.is_element() ? n.first_child() : html::Node();
    if (n.is_element()) {
      flush();
      // Lower case: the parser writes an image's element names in camel case
      // (clipPath), which no reader compares with.
      out.append(depth * 2, ' ').append("<").append(lowered(n.tag_name()));
      for (std::string_view a : html::SCANNED_ATTRS) {
        if (std::optional<std::string_view> v = n.attr(a)) out.append(" ").append(a).append("=\"").append(*v).append("\"");
      }
      out += ">\n";
      if (child) {
        ++depth;
        n = child;
        continue;
      }
    }
    // On to the next sibling, or up and out of each subtree ended.
    while (n && !n.next_sibling()) {
      n = n.parent();
      if (!n || n == root) return flush(), out;
      flush();
      --depth;
    }
    if (n) n = n.next_sibling();
  }
  flush();
  return out;
}

}  // namespace vyr::extract

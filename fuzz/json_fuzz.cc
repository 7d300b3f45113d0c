// Any bytes as JSON text, read both ways: into values (parse) and in place
// (Document). The two must accept the same texts, read the same values and
// write the same text, member lookups and merged writes included.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_dom.h"

using vyr::json::Document;
using vyr::json::Node;
using vyr::json::Object;
using vyr::json::Value;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Value> value = vyr::json::parse(text);
  const std::optional<Document> document = Document::parse(text);
  if (value.has_value() != document.has_value()) __builtin_trap();
  if (!value) return 0;

  const Node root = Node::root(*document);
  if (root.type() != value->type() || !(root.to_value() == *value)) __builtin_trap();
  std::string written;
  vyr::json::write(root, written);
  if (written != vyr::json::to_text(*value)) __builtin_trap();
  if (!value->is_object()) return 0;

  // Every other member overridden, and one key that may be new.
  Object overrides;
  size_t k = 0;
  for (const auto& [key, member] : value->as_object()) {
    std::optional<Node> found = root.get(key);
    if (!found || !(found->to_value() == member)) __builtin_trap();
    if (k++ % 2 == 0) overrides.set(key, Value(nullptr));
  }
  overrides.set("~", Value(1));
  Object merged = value->as_object();
  for (const auto& [key, member] : overrides) merged.set(key, member);
  std::string merged_text;
  vyr::json::write_merged(root, overrides, merged_text);
  if (merged_text != vyr::json::to_text(Value(std::move(merged)))) __builtin_trap();
  return 0;
}

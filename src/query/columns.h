// Caches an open graph keeps of what queries read (open_graph.h): a typed
// column of one property over the nodes of one label, and every node's
// lower-cased name. An execution is handed them through its own query tree
// (Expr::Prop, OrderKey) and reads them in place of the node's text; every
// answer equals the checked read it replaces. Read-only once built, so any
// number of executions may read one at once.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "query/props.h"

namespace vyr::query {

// Per node index, the key's value when the checked read gives a Null, Bool,
// Int or Float; nodes of other labels, and values that borrow text (texts,
// lists), are answered by reading the node as usual.
struct PropColumn {
  static constexpr uint8_t READ_NODE = 0xFF;
  std::vector<uint8_t> kinds;  // a PropView::Kind, or READ_NODE
  std::vector<uint64_t> bits;  // the Int, Float or Bool payload

  // Whether the column answers for node i; its value in *out if so.
  bool read(uint32_t i, PropView* out) const {
    const uint8_t k = kinds[i];
    if (k == READ_NODE) return false;
    *out = PropView();
    out->kind = static_cast<PropView::Kind>(k);
    switch (out->kind) {
      case PropView::Kind::Bool: out->b = bits[i] != 0; break;
      case PropView::Kind::Int: std::memcpy(&out->i, &bits[i], 8); break;
      case PropView::Kind::Float: std::memcpy(&out->f, &bits[i], 8); break;
      default: break;
    }
    return true;
  }
  uint64_t bytes() const { return kinds.capacity() + bits.capacity() * 8; }
};

// Every node's name as node_name() gives it, lower-cased as string
// predicates lower it.
struct LoweredNames {
  std::string text;
  std::vector<uint64_t> offsets;  // node_count + 1

  std::string_view of(uint32_t i) const {
    return std::string_view(text).substr(offsets[i], offsets[i + 1] - offsets[i]);
  }
  uint64_t bytes() const { return text.capacity() + offsets.capacity() * 8; }
};

}  // namespace vyr::query

// The bindings matching produces and the ordering stage consumes
// (executor.h, ordering.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vyr::query {

// One match: the node index bound to each node pattern, in pattern order.
using Binding = std::span<const uint32_t>;

// The bindings of one stage, stored flat: binding k is the `width` entries
// from k * width.
struct Matches {
  size_t width = 0;
  std::vector<uint32_t> flat;
  // The node patterns the filter read provisionally (props.h), and per
  // binding whether it was kept on such reads and waits to be settled;
  // empty when none waits.
  uint64_t provisional = 0;
  std::vector<uint8_t> unsettled;

  size_t size() const { return width == 0 ? 0 : flat.size() / width; }
  Binding operator[](size_t k) const { return Binding(flat.data() + k * width, width); }
  bool waits(size_t k) const { return k < unsettled.size() && unsettled[k] != 0; }
};

}  // namespace vyr::query

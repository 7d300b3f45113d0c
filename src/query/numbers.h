// Numbers as Cypher compares them: integers exactly (all 64 bits, not as
// doubles, so 2^53 + 1 and 2^53 differ), an integer and a float by their
// exact values. One home for every place that orders or matches numbers
// (WHERE, IN, inline maps, ORDER BY, min/max, cached columns).
#pragma once

#include <cmath>
#include <cstdint>

namespace vyr::query {

// Unordered: a NaN on either side.
inline constexpr int UNORDERED = 2;

// -1, 0 or 1 as i is below, equal to or above d, exactly; UNORDERED for NaN.
inline int compare_int_float(int64_t i, double d) {
  if (std::isnan(d)) return UNORDERED;
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  const double whole = std::trunc(d);  // within the int64 range now
  const auto w = static_cast<int64_t>(whole);
  if (i != w) return i < w ? -1 : 1;
  return d > whole ? -1 : (d < whole ? 1 : 0);
}

// A number as read: an int64 when is_int, else a double.
struct Number {
  bool is_int = false;
  int64_t i = 0;
  double f = 0;
};

inline int compare_numbers(const Number& a, const Number& b) {
  if (a.is_int && b.is_int) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
  if (a.is_int) return compare_int_float(a.i, b.f);
  if (b.is_int) {
    const int c = compare_int_float(b.i, a.f);
    return c == UNORDERED ? c : -c;
  }
  if (a.f < b.f) return -1;
  if (a.f > b.f) return 1;
  return a.f == b.f ? 0 : UNORDERED;
}

}  // namespace vyr::query

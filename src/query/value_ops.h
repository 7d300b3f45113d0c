// Values as queries of the general road compute with them (general.h):
// Cypher's equality and comparison, ORDER BY's total order, the identity
// used for grouping and DISTINCT, and the finishing of returned nodes.
// Pure functions over Values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/graph.h"
#include "query/numbers.h"
#include "query/value.h"

namespace vyr::query::rows {

// "Null", "Bool", "Int", "Float", "Str", "List", "Node", "Map", "Rel".
std::string_view type_name(const Value& v);
bool is_number(const Value& v);
Number number_of(const Value& v);  // of a number
double as_double(const Value& v);  // of a number
// A node as rows carry it: its index alone (finish_value adds the rest).
inline Value node_value(uint32_t idx) { return Value(NodeRef{idx, {}, {}}); }

// Cypher's `=`: null when a side is null (or a list's null decides),
// numbers by exact value, nothing equal across kinds.
std::optional<bool> equals(const Value& a, const Value& b);
// The order a comparison sees: numbers, texts and booleans among their own
// kind; nothing for other pairs or a NaN.
std::optional<int> order(const Value& a, const Value& b);
// ORDER BY's order, as the first road's: numbers by value (a NaN ties with
// everything), null last, false before true, texts by bytes, others tied.
int sort_compare(const Value& a, const Value& b);

// Whether d holds an integer of the int64 range.
bool integral_float(double d);
// Appends the value's identity for grouping and DISTINCT: values `=` finds
// equal (2 and 2.0, -0.0 and 0) give equal bytes.
void encode(const Value& v, std::string& out);
// Fills in the kind and name of every node the value holds.
void finish_value(const GraphView& g, Value& v);
// The first road's group key of a (finished) value: its debug rendering,
// a float holding an integer rendered as that integer.
void append_group_key(const Value& v, std::string& out);
// A number as toString and text concatenation write it.
std::string number_text(const Value& v);

}  // namespace vyr::query::rows

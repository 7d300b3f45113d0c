#include "query/value_ops.h"

#include <algorithm>
#include <cmath>

#include "query/format.h"
#include "query/props.h"

namespace vyr::query::rows {

std::string_view type_name(const Value& v) {
  static constexpr std::string_view NAMES[] = {"Null", "Bool", "Int", "Float", "Str", "List", "Node", "Map", "Rel"};
  return NAMES[v.v.index()];
}

bool is_number(const Value& v) { return v.v.index() == 2 || v.v.index() == 3; }
Number number_of(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v.v)) return Number{true, *i, 0};
  return Number{false, 0, std::get<double>(v.v)};
}
double as_double(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v.v)) return static_cast<double>(*i);
  return std::get<double>(v.v);
}

// Equality as Cypher's `=`: null when either side is null (or a list holds
// a null that decides), numbers by exact value, nothing equal across kinds.
std::optional<bool> equals(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return std::nullopt;
  if (is_number(a) && is_number(b)) return compare_numbers(number_of(a), number_of(b)) == 0;
  if (a.v.index() != b.v.index()) return false;
  switch (a.v.index()) {
    case 1: return std::get<bool>(a.v) == std::get<bool>(b.v);
    case 4: return std::get<std::string>(a.v) == std::get<std::string>(b.v);
    case 5: {
      const List& x = std::get<List>(a.v);
      const List& y = std::get<List>(b.v);
      if (x.size() != y.size()) return false;
      bool unknown = false;
      for (size_t i = 0; i < x.size(); ++i) {
        const std::optional<bool> e = equals(x[i], y[i]);
        if (e && !*e) return false;
        if (!e) unknown = true;
      }
      if (unknown) return std::nullopt;
      return true;
    }
    case 6: return std::get<NodeRef>(a.v).idx == std::get<NodeRef>(b.v).idx;
    case 7: {
      const Map& x = std::get<Map>(a.v);
      const Map& y = std::get<Map>(b.v);
      if (x.size() != y.size()) return false;
      for (const MapEntry& e : x) {
        const auto it = std::find_if(y.begin(), y.end(), [&](const MapEntry& f) { return f.key == e.key; });
        if (it == y.end()) return false;
        const std::optional<bool> q = equals(e.value, it->value);
        if (!q || !*q) return q;
      }
      return true;
    }
    case 8: return std::get<RelRef>(a.v) == std::get<RelRef>(b.v);
    default: return false;
  }
}

// Order of two values under a comparison: numbers, texts and booleans
// among their own kind; nothing otherwise (or for a NaN).
std::optional<int> order(const Value& a, const Value& b) {
  if (is_number(a) && is_number(b)) {
    const int c = compare_numbers(number_of(a), number_of(b));
    if (c == UNORDERED) return std::nullopt;
    return c;
  }
  if (a.v.index() != b.v.index()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&a.v)) {
    const int c = s->compare(std::get<std::string>(b.v));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (const auto* x = std::get_if<bool>(&a.v)) return static_cast<int>(*x) - static_cast<int>(std::get<bool>(b.v));
  return std::nullopt;
}

// ORDER BY's comparison, as the first road's: numbers by value (a NaN ties
// with everything), null after everything, false before true, texts by
// bytes, every other pair tied.
int sort_compare(const Value& a, const Value& b) {
  if (is_number(a) && is_number(b)) {
    const int c = compare_numbers(number_of(a), number_of(b));
    return c == UNORDERED ? 0 : c;
  }
  if (a.is_null() || b.is_null()) return a.is_null() == b.is_null() ? 0 : (a.is_null() ? 1 : -1);
  if (a.v.index() == 1 && b.v.index() == 1) return static_cast<int>(std::get<bool>(a.v)) - static_cast<int>(std::get<bool>(b.v));
  if (a.v.index() == 4 && b.v.index() == 4) {
    const int c = std::get<std::string>(a.v).compare(std::get<std::string>(b.v));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return 0;
}

bool integral_float(double d) {
  return d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d;
}

// A value's identity for grouping and DISTINCT: equal under `=` (2 and 2.0,
// -0.0 and 0) gives equal bytes.
void encode(const Value& v, std::string& out) {
  const size_t k = v.v.index();
  if (k == 3 && integral_float(std::get<double>(v.v))) {
    const auto i = static_cast<int64_t>(std::get<double>(v.v));
    out.push_back(2);
    out.append(reinterpret_cast<const char*>(&i), 8);
    return;
  }
  out.push_back(static_cast<char>(k));
  switch (k) {
    case 0: return;
    case 1: out.push_back(std::get<bool>(v.v) ? 1 : 0); return;
    case 2: out.append(reinterpret_cast<const char*>(&std::get<int64_t>(v.v)), 8); return;
    case 3: out.append(reinterpret_cast<const char*>(&std::get<double>(v.v)), 8); return;
    case 4: {
      const std::string& s = std::get<std::string>(v.v);
      const uint64_t n = s.size();
      out.append(reinterpret_cast<const char*>(&n), 8);
      out += s;
      return;
    }
    case 5: {
      const List& l = std::get<List>(v.v);
      const uint64_t n = l.size();
      out.append(reinterpret_cast<const char*>(&n), 8);
      for (const Value& e : l) encode(e, out);
      return;
    }
    case 6: out.append(reinterpret_cast<const char*>(&std::get<NodeRef>(v.v).idx), 4); return;
    case 7: {
      const Map& m = std::get<Map>(v.v);
      const uint64_t n = m.size();
      out.append(reinterpret_cast<const char*>(&n), 8);
      for (const MapEntry& e : m) {
        encode(Value(e.key), out);
        encode(e.value, out);
      }
      return;
    }
    default: {
      const RelRef& r = std::get<RelRef>(v.v);
      encode(Value(r.type), out);
      out.append(reinterpret_cast<const char*>(&r.start), 4);
      out.append(reinterpret_cast<const char*>(&r.end), 4);
      return;
    }
  }
}

// Fills in the kind and name of every node a returned value holds.
void finish_value(const GraphView& g, Value& v) {
  if (auto* n = std::get_if<NodeRef>(&v.v)) {
    if (n->idx < g.node_count() && n->kind.empty()) {
      n->kind = std::string(label(g.nodes[n->idx].kind));
      n->name = std::string(node_name(g, n->idx));
    }
  } else if (auto* l = std::get_if<List>(&v.v)) {
    for (Value& e : *l) finish_value(g, e);
  } else if (auto* m = std::get_if<Map>(&v.v)) {
    for (MapEntry& e : *m) finish_value(g, e.value);
  }
}

// The first road's group key of a value: its rendering, a float that holds
// an integer rendered as that integer.
void append_group_key(const Value& v, std::string& out) {
  if (const auto* d = std::get_if<double>(&v.v); d && integral_float(*d)) {
    append_debug(Value(static_cast<int64_t>(*d)), out);
    return;
  }
  append_debug(v, out);
}

std::string number_text(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v.v)) return std::to_string(*i);
  return float_text(std::get<double>(v.v));
}

}  // namespace vyr::query::rows

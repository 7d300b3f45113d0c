/*
 * Renders a Value as text in the notation value.h shows, recursing into lists and maps. debug and
 * debug_row only start a fresh string and call append_debug for each value.
 */
#include "query/value.h"

#include <charconv>

#include "query/format.h"

namespace vyr::query {

void append_debug(const Value& value, std::string& out) {
  // The cases follow the variant's declared order. NodeRef, index 6, has no case of its own and is
  // rendered by the default branch.
  switch (value.v.index()) {
    case 0: out += "Null"; return;
    case 1: out += std::get<bool>(value.v) ? "Bool(true)" : "Bool(false)"; return;
    case 2: {
      // 24 bytes hold any int64 in decimal, since the longest, -9223372036854775808, is 20
      // characters. to_chars writes no terminator, so only buf up to r.ptr is appended.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, std::get<int64_t>(value.v));
      out += "Int(";
      out.append(buf, r.ptr);
      out.push_back(')');
      return;
    }
    case 3:
      out += "Float(";
      append_float_text(out, std::get<double>(value.v));
      out.push_back(')');
      return;
    case 4:
      out += "Str(";
      append_quoted_text(out, std::get<std::string>(value.v));
      out.push_back(')');
      return;
    case 5: {
      // Lists come from JSON arrays, whose nesting the JSON reader bounds.
      out += "List([";
      // first keeps the separator off the front, so [1, 2] renders as List([Int(1), Int(2)]) and
      // an empty list as List([]).
      bool first = true;
      for (const Value& e : std::get<List>(value.v)) {
        if (!first) out += ", ";
        first = false;
        append_debug(e, out);
      }
      out += "])";
      return;
    }
    case 7: {
      out += "Map({";
      bool first = true;
      // Entries come out in stored order, and keys are quoted with the same escaping as Str
      // values.
      for (const MapEntry& e : std::get<Map>(value.v)) {
        if (!first) out += ", ";
        first = false;
        append_quoted_text(out, e.key);
        out += ": ";
        append_debug(e.value, out);
      }
      out += "})";
      return;
    }
    case 8: {
      const RelRef& r = std::get<RelRef>(value.v);
      out += "RelRef { type: ";
      append_quoted_text(out, r.type);
      // start and end are node indices, written in decimal.
      out += ", start: " + std::to_string(r.start) + ", end: " + std::to_string(r.end) + " }";
      return;
    }
    default: {
      const NodeRef& r = std::get<NodeRef>(value.v);
      out += "NodeRef { idx: ";
      out += std::to_string(r.idx);
      out += ", kind: ";
      append_quoted_text(out, r.kind);
      out += ", name: ";
      append_quoted_text(out, r.name);
      out += " }";
      return;
    }
  }
}

std::string debug(const Value& value) {
  std::string out;
  append_debug(value, out);
  return out;
}

std::string debug_row(const std::vector<Value>& row) {
  std::string out = "[";
  bool first = true;
  for (const Value& v : row) {
    if (!first) out += ", ";
    first = false;
    append_debug(v, out);
  }
  out.push_back(']');
  return out;
}

}  // namespace vyr::query

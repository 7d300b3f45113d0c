// The values a query computes with and returns. A Value owns its text and
// list contents; a NodeRef carries copies of the kind label and name, so a
// result stays valid after the graph is released.
//
// The debug rendering below is part of the query contract: DISTINCT and
// aggregation groups use it as the identity of a value, and groups come out
// in the byte order of their rendered keys.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vyr::query {

struct NodeRef {
  uint32_t idx = 0;
  std::string kind;
  std::string name;
  friend bool operator==(const NodeRef&, const NodeRef&) = default;
};

// A relationship: its type and the indices of the nodes it leads from and to.
struct RelRef {
  std::string type;
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const RelRef&, const RelRef&) = default;
};

struct Value;
struct MapEntry;
using List = std::vector<Value>;
// A map's entries in the order the query wrote them (keys unique).
using Map = std::vector<MapEntry>;

// Alternatives in declared order: Null, Bool, Int, Float, Str, List, NodeRef,
// then Map and RelRef, which only the general road (general.h) returns.
struct Value {
  std::variant<std::monostate, bool, int64_t, double, std::string, List, NodeRef, Map, RelRef> v;

  // Defined below MapEntry: building the variant needs every alternative
  // complete (clang checks it where the constructor is defined).
  Value();
  Value(bool b);
  Value(int64_t i);
  Value(double d);
  Value(std::string s);
  Value(List l);
  Value(NodeRef r);
  Value(Map m);
  Value(RelRef r);

  bool is_null() const { return v.index() == 0; }
  friend bool operator==(const Value& a, const Value& b);
};

struct MapEntry {
  std::string key;
  Value value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

inline Value::Value() = default;
inline Value::Value(bool b) : v(b) {}
inline Value::Value(int64_t i) : v(i) {}
inline Value::Value(double d) : v(d) {}
inline Value::Value(std::string s) : v(std::move(s)) {}
inline Value::Value(List l) : v(std::move(l)) {}
inline Value::Value(NodeRef r) : v(std::move(r)) {}
inline Value::Value(Map m) : v(std::move(m)) {}
inline Value::Value(RelRef r) : v(std::move(r)) {}
inline bool operator==(const Value& a, const Value& b) { return a.v == b.v; }

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// Null, Bool(true), Int(-12), Float(19.5), Str("a \"b\""), List([Int(1), Int(2)]),
// NodeRef { idx: 7, kind: "Product", name: "Kettle" }, Map({"a": Int(1)}),
// RelRef { type: "Brand", start: 3, end: 9 }.
std::string debug(const Value& value);
void append_debug(const Value& value, std::string& out);
// A row as the renderings of its values in square brackets, ", " between them.
std::string debug_row(const std::vector<Value>& row);

}  // namespace vyr::query

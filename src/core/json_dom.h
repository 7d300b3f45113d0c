// The values of a json::Document, read in place. A Node reads and writes
// exactly as the Value that parse() makes of the same text: a member lookup
// finds the last of equal keys, non-negative integers are unsigned, and the
// writer puts members in key byte order, so its text is the canonical text
// of json::write.
//
// Kept apart from json.h so that only the readers of large payloads pull in
// the parser's header. A Node is valid while its Document lives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "core/json.h"

namespace vyr::json {

class Node {
 public:
  explicit Node(simdjson::dom::element element) : element_(element) {}
  static Node root(const Document& document) { return Node(document.dom().root()); }

  Value::Type type() const;
  bool is_object() const { return element_.type() == simdjson::dom::element_type::OBJECT; }
  bool is_array() const { return element_.type() == simdjson::dom::element_type::ARRAY; }
  bool is_string() const { return element_.type() == simdjson::dom::element_type::STRING; }
  std::string_view as_string() const { return element_.get_string().value_unsafe(); }

  // Whether an object has no member or an array no element; false for
  // other values.
  bool empty() const;
  // Member of an object, the last of equal keys; nothing when there is none
  // or this is not an object.
  std::optional<Node> get(std::string_view key) const;
  // Calls f(Node) for each element of an array, in order; nothing for other
  // values.
  template <class F>
  void for_each_element(F f) const {
    if (!is_array()) return;
    // The array is held by value: a range over the accessor's temporary
    // result would outlive it.
    const simdjson::dom::array items = element_.get_array().value_unsafe();
    for (simdjson::dom::element e : items) f(Node(e));
  }
  // Calls f(std::string_view key, Node value) for each member of an object,
  // in the text's order, equal keys included.
  template <class F>
  void for_each_member(F f) const {
    if (!is_object()) return;
    const simdjson::dom::object members = element_.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair kv : members) f(kv.key, Node(kv.value));
  }

  Value to_value() const;
  simdjson::dom::element element() const { return element_; }

 private:
  simdjson::dom::element element_;
};

// Appends the text json::write(n.to_value(), out) would.
void write(Node n, std::string& out);

// Appends the members of `base` (none when it is not an object) with those of
// `overrides` written over them, as one object in key byte order.
void write_merged(Node base, const Object& overrides, std::string& out);

}  // namespace vyr::json

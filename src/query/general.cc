#include "query/general.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "core/cancel.h"
#include "core/utf8.h"
#include "query/columns.h"
#include "query/format.h"
#include "query/general_parser.h"
#include "query/numbers.h"
#include "query/ordering.h"
#include "query/parser.h"
#include "query/regex.h"
#include "query/text.h"

namespace vyr::query {
namespace {

using Row = std::vector<Value>;

constexpr uint32_t CANCEL_POLL_BLOCK = 4096;

enum class Fn : uint8_t {
  ToLower, ToUpper, Trim, LTrim, RTrim, Size, Substring, Replace, Split, Coalesce, ToInteger, ToFloat,
  ToString, Round, Abs, Id, Labels, Type, Keys, Properties, StartNode, EndNode, Head, Last, Range, Reverse,
  Left, Right, Ceil, Floor, Sqrt, Sign,
};

struct FnInfo {
  std::string_view name;
  Fn fn;
  uint8_t min_args, max_args;
};

constexpr FnInfo FUNCTIONS[] = {
    {"tolower", Fn::ToLower, 1, 1},     {"toupper", Fn::ToUpper, 1, 1},   {"trim", Fn::Trim, 1, 1},
    {"ltrim", Fn::LTrim, 1, 1},         {"rtrim", Fn::RTrim, 1, 1},       {"size", Fn::Size, 1, 1},
    {"length", Fn::Size, 1, 1},         {"substring", Fn::Substring, 2, 3}, {"replace", Fn::Replace, 3, 3},
    {"split", Fn::Split, 2, 2},         {"coalesce", Fn::Coalesce, 1, 255}, {"tointeger", Fn::ToInteger, 1, 1},
    {"tofloat", Fn::ToFloat, 1, 1},     {"tostring", Fn::ToString, 1, 1}, {"round", Fn::Round, 1, 2},
    {"abs", Fn::Abs, 1, 1},             {"id", Fn::Id, 1, 1},             {"labels", Fn::Labels, 1, 1},
    {"type", Fn::Type, 1, 1},           {"keys", Fn::Keys, 1, 1},         {"properties", Fn::Properties, 1, 1},
    {"startnode", Fn::StartNode, 1, 1}, {"endnode", Fn::EndNode, 1, 1},   {"head", Fn::Head, 1, 1},
    {"last", Fn::Last, 1, 1},           {"range", Fn::Range, 2, 3},       {"reverse", Fn::Reverse, 1, 1},
    {"left", Fn::Left, 2, 2},           {"right", Fn::Right, 2, 2},       {"ceil", Fn::Ceil, 1, 1},
    {"floor", Fn::Floor, 1, 1},         {"sqrt", Fn::Sqrt, 1, 1},         {"sign", Fn::Sign, 1, 1},
};

enum class Agg : uint8_t { Count, CountStar, Collect, Sum, Avg, Min, Max };

std::optional<Agg> aggregate_of(const GExpr& e) {
  if (e.kind == GExpr::Kind::CountStar) return Agg::CountStar;
  if (e.kind != GExpr::Kind::Call) return std::nullopt;
  if (e.name == "count") return Agg::Count;
  if (e.name == "collect") return Agg::Collect;
  if (e.name == "sum") return Agg::Sum;
  if (e.name == "avg") return Agg::Avg;
  if (e.name == "min") return Agg::Min;
  if (e.name == "max") return Agg::Max;
  return std::nullopt;
}

bool has_aggregate(const GExpr& e) {
  if (aggregate_of(e)) return true;
  for (const GExprPtr& a : e.args)
    if (a && has_aggregate(*a)) return true;
  return false;
}

bool same_expr(const GExpr* a, const GExpr* b) {
  if (!a || !b) return a == b;
  if (a->kind != b->kind || a->op != b->op || a->name != b->name || a->distinct != b->distinct ||
      a->keys != b->keys || a->args.size() != b->args.size() || a->has_subject != b->has_subject ||
      a->has_else != b->has_else || a->all_props != b->all_props)
    return false;
  if (a->kind == GExpr::Kind::Literal && !(a->lit.v == b->lit.v)) return false;
  for (size_t i = 0; i < a->args.size(); ++i)
    if (!same_expr(a->args[i].get(), b->args[i].get())) return false;
  return true;
}

// A compiled expression: variables resolved to row slots, parameters to
// values, patterns compiled once where they are constants.
struct CExpr {
  enum class K : uint8_t { Const, Slot, Prop, Op, Call, List, Map, Index, Slice, Case };
  K k = K::Const;
  GOp op = GOp::Eq;
  Fn fn = Fn::ToLower;
  Value constant;
  int32_t slot = -1;
  std::string_view key;                // Prop: the plan's own copy
  const PropColumn* column = nullptr;  // Prop of a node slot of one label
  std::vector<CExpr> args;
  std::vector<std::string> keys;       // Map
  bool has_subject = false, has_else = false;
  int32_t all_props_of = -1;           // Map of a projection with .*: the variable's slot
  std::shared_ptr<const re2::RE2> regex;
  std::shared_ptr<const PreparedPattern> pattern;
};

struct AggSpec {
  Agg fn = Agg::Count;
  bool distinct = false;
  CExpr arg;
  int32_t slot = -1;
};

enum class Dir : uint8_t { Out, In, Both };

struct NodeCheck {
  int32_t slot = -1;
  bool bound = false;  // the slot holds a node already: check it, do not scan
  std::vector<NodeKind> labels;
  std::vector<std::pair<std::string_view, CExpr>> props;
  std::optional<std::span<const uint32_t>> list;  // a cached node list of the one label
};

struct Step {
  enum class K : uint8_t { Scan, Expand, Filter, Rank, Optional, Unwind, Project, Aggregate, Sort, Distinct, Skip, Limit };
  K k = K::Filter;
  NodeCheck node;  // Scan: the node; Expand: the far end
  int32_t from = -1, rel_slot = -1;
  std::vector<RelType> types;
  Dir dir = Dir::Out;
  bool var_length = false;
  uint32_t min_hops = 1, max_hops = 1;
  CExpr expr;                    // Filter, Rank, Unwind
  int32_t slot = -1;             // Unwind
  std::vector<CExpr> exprs;      // Project, Aggregate keys, Sort keys
  std::vector<int32_t> outs;     // Project, Aggregate key slots, Distinct slots
  std::vector<AggSpec> aggs;     // Aggregate
  std::vector<bool> desc;        // Sort
  uint64_t count = 0;            // Skip, Limit
  bool sort_groups = false;      // Aggregate: groups in the first road's order
  std::vector<int32_t> key_sources;  // Aggregate: per key, the variable's slot it reads, or -1
  std::vector<Step> inner;       // Optional
  std::vector<int32_t> null_slots;  // Optional
};

}  // namespace

struct GeneralPlan {
  std::vector<Step> steps;
  size_t width = 0;
  std::vector<std::string> columns;
  std::vector<int32_t> out_slots;
  std::vector<std::unique_ptr<std::string>> key_store;
  std::vector<std::string_view> keys;
};

void GeneralPlanDelete::operator()(const GeneralPlan* p) const { delete p; }

namespace {

// ---------------------------------------------------------------- values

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

Value node_value(uint32_t idx) { return Value(NodeRef{idx, {}, {}}); }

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

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The byte offset of character `chars` of s (s.size() past the end).
size_t char_offset(std::string_view s, int64_t chars) {
  size_t p = 0;
  for (int64_t k = 0; k < chars && p < s.size(); ++k) {
    ++p;
    while (p < s.size() && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) ++p;
  }
  return p;
}

// Cypher's rounding: to the nearest integer, halves up (-2.5 to -2.0).
double half_up(double d) {
  const double f = std::floor(d);
  return d - f >= 0.5 ? f + 1 : f;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// ---------------------------------------------------------------- evaluation

struct Ctx {
  const GraphView& g;
  PropReader& props;
  std::string lowered, lowered2;
  std::optional<Error> error;

  Value fail(std::string m) {
    if (!error) error = Error(std::move(m));
    return Value();
  }
};

Value eval(Ctx& c, const CExpr& e, const Row& row);
bool test(Ctx& c, const CExpr& e, const Row& row);

Value node_prop(Ctx& c, uint32_t idx, std::string_view key, const PropColumn* column) {
  if (idx >= c.g.node_count()) return Value();
  if (column) {
    PropView v;
    if (column->read(idx, &v)) return to_value(c.g, v);
  }
  return read_prop(c.props, c.g, idx, key);
}

// Every member of a node: its name, then its JSON properties.
Map node_properties(Ctx& c, uint32_t idx) {
  Map m;
  m.push_back({"name", Value(std::string(node_name(c.g, idx)))});
  const std::optional<json::Value> doc = json::parse(c.g.str(c.g.nodes[idx].props));
  if (doc && doc->is_object())
    for (const auto& [key, value] : doc->as_object())
      if (key != "name") m.push_back({key, json_to_value(key, &value)});
  return m;
}

Value property_of(Ctx& c, const Value& base, std::string_view key, const PropColumn* column) {
  if (const auto* n = std::get_if<NodeRef>(&base.v)) return node_prop(c, n->idx, key, column);
  if (const auto* m = std::get_if<Map>(&base.v)) {
    for (const MapEntry& e : *m)
      if (e.key == key) return e.value;
    return Value();
  }
  if (base.is_null() || std::holds_alternative<RelRef>(base.v)) return Value();
  return c.fail("cannot read property " + std::string(key) + " of " + std::string(type_name(base)));
}

Value arithmetic(Ctx& c, GOp op, const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return Value();
  if (op == GOp::Add) {
    const auto* sa = std::get_if<std::string>(&a.v);
    const auto* sb = std::get_if<std::string>(&b.v);
    if (sa && sb) return Value(*sa + *sb);
    if (sa && is_number(b)) return Value(*sa + number_text(b));
    if (sb && is_number(a)) return Value(number_text(a) + *sb);
    const auto* la = std::get_if<List>(&a.v);
    const auto* lb = std::get_if<List>(&b.v);
    if (la || lb) {
      List out;
      if (la) out = *la; else out.push_back(a);
      if (lb) out.insert(out.end(), lb->begin(), lb->end()); else out.push_back(b);
      return Value(std::move(out));
    }
  }
  static constexpr std::string_view SYMBOL[] = {"+", "-", "*", "/", "%"};
  const auto sym = SYMBOL[static_cast<int>(op) - static_cast<int>(GOp::Add)];
  if (!is_number(a) || !is_number(b))
    return c.fail("cannot apply " + std::string(sym) + " to " + std::string(type_name(a)) + " and " + std::string(type_name(b)));
  const auto* ia = std::get_if<int64_t>(&a.v);
  const auto* ib = std::get_if<int64_t>(&b.v);
  if (ia && ib) {
    int64_t r = 0;
    bool overflow = false;
    switch (op) {
      case GOp::Add: overflow = __builtin_add_overflow(*ia, *ib, &r); break;
      case GOp::Sub: overflow = __builtin_sub_overflow(*ia, *ib, &r); break;
      case GOp::Mul: overflow = __builtin_mul_overflow(*ia, *ib, &r); break;
      case GOp::Div:
      case GOp::Mod:
        if (*ib == 0) return c.fail("division by zero");
        if (*ia == std::numeric_limits<int64_t>::min() && *ib == -1) {
          if (op == GOp::Mod) return Value(int64_t{0});
          overflow = true;
          break;
        }
        r = op == GOp::Div ? *ia / *ib : *ia % *ib;
        break;
      default: break;
    }
    if (overflow) return c.fail("integer overflow in " + std::string(sym));
    return Value(r);
  }
  const double x = as_double(a), y = as_double(b);
  switch (op) {
    case GOp::Add: return Value(x + y);
    case GOp::Sub: return Value(x - y);
    case GOp::Mul: return Value(x * y);
    case GOp::Div: return Value(x / y);
    default: return Value(std::fmod(x, y));
  }
}

Value string_test(Ctx& c, const CExpr& e, const Value& lhs, const Row& row) {
  const auto* text = std::get_if<std::string>(&lhs.v);
  if (e.op == GOp::Regex) {
    std::shared_ptr<const re2::RE2> m = e.regex;
    if (!m) {
      const Value p = eval(c, e.args[1], row);
      const auto* pt = std::get_if<std::string>(&p.v);
      if (!pt) return p.is_null() || lhs.is_null() ? Value() : c.fail("=~ expects a text pattern");
      Result<std::shared_ptr<const re2::RE2>> compiled = compile_regex(*pt);
      if (!compiled.ok()) return c.fail(compiled.error().message());
      m = *compiled;
    }
    if (!text) return Value();
    return Value(RE2::PartialMatch(re2::StringPiece(text->data(), text->size()), *m));
  }
  std::shared_ptr<const PreparedPattern> pattern = e.pattern;
  if (!pattern) {
    const Value p = eval(c, e.args[1], row);
    const auto* pt = std::get_if<std::string>(&p.v);
    if (!pt || !text) return Value();
    static constexpr StrOp OPS[] = {StrOp::StartsWith, StrOp::EndsWith, StrOp::Contains, StrOp::Fuzzy};
    pattern = std::make_shared<const PreparedPattern>(OPS[static_cast<int>(e.op) - static_cast<int>(GOp::StartsWith)], *pt);
  }
  if (!text) return Value();
  if (pattern->too_short(*text)) return Value(false);
  to_lower(*text, c.lowered);
  return Value(pattern->contained_in(c.lowered));
}

Value call(Ctx& c, const CExpr& e, const Row& row) {
  if (e.fn == Fn::Coalesce) {
    for (const CExpr& a : e.args) {
      Value v = eval(c, a, row);
      if (!v.is_null()) return v;
    }
    return Value();
  }
  std::vector<Value> args;
  args.reserve(e.args.size());
  for (const CExpr& a : e.args) args.push_back(eval(c, a, row));
  const Value& x = args[0];
  if (x.is_null() && e.fn != Fn::Range) return Value();
  const auto* s = std::get_if<std::string>(&x.v);
  const auto* list = std::get_if<List>(&x.v);
  const auto* node = std::get_if<NodeRef>(&x.v);
  const auto* rel = std::get_if<RelRef>(&x.v);
  const auto wrong = [&](std::string_view fn_name) {
    return c.fail(std::string(fn_name) + "() does not take " + std::string(type_name(x)));
  };
  const auto int_arg = [&](size_t i, int64_t* out) {
    if (const auto* v = std::get_if<int64_t>(&args[i].v)) {
      *out = *v;
      return true;
    }
    return false;
  };
  switch (e.fn) {
    case Fn::ToLower:
    case Fn::ToUpper: {
      if (!s) return wrong(e.fn == Fn::ToLower ? "toLower" : "toUpper");
      std::string out;
      if (e.fn == Fn::ToLower) to_lower(*s, out); else to_upper(*s, out);
      return Value(std::move(out));
    }
    case Fn::Trim:
    case Fn::LTrim:
    case Fn::RTrim: {
      if (!s) return wrong("trim");
      size_t b = 0, end = s->size();
      if (e.fn != Fn::RTrim) while (b < end && is_space((*s)[b])) ++b;
      if (e.fn != Fn::LTrim) while (end > b && is_space((*s)[end - 1])) --end;
      return Value(s->substr(b, end - b));
    }
    case Fn::Size:
      if (s) return Value(static_cast<int64_t>(char_count(*s)));
      if (list) return Value(static_cast<int64_t>(list->size()));
      if (const auto* m = std::get_if<Map>(&x.v)) return Value(static_cast<int64_t>(m->size()));
      return wrong("size");
    case Fn::Substring:
    case Fn::Left:
    case Fn::Right: {
      if (!s) return wrong("substring");
      for (size_t i = 1; i < args.size(); ++i)
        if (args[i].is_null()) return Value();
      int64_t start = 0, len = std::numeric_limits<int64_t>::max();
      if (e.fn == Fn::Substring) {
        if (!int_arg(1, &start) || (args.size() > 2 && !int_arg(2, &len))) return c.fail("substring() expects integer bounds");
      } else {
        if (!int_arg(1, &len)) return c.fail("left()/right() expect an integer length");
        if (e.fn == Fn::Right) start = std::max<int64_t>(0, static_cast<int64_t>(char_count(*s)) - len);
      }
      if (start < 0 || len < 0) return c.fail("substring() bounds must not be negative");
      const size_t from = char_offset(*s, start);
      const size_t to = from + char_offset(std::string_view(*s).substr(from), len);
      return Value(s->substr(from, to - from));
    }
    case Fn::Replace: {
      const auto* what = std::get_if<std::string>(&args[1].v);
      const auto* with = std::get_if<std::string>(&args[2].v);
      if (args[1].is_null() || args[2].is_null()) return Value();
      if (!s || !what || !with) return wrong("replace");
      if (what->empty()) return x;
      std::string out;
      size_t p = 0;
      for (size_t q; (q = s->find(*what, p)) != std::string::npos; p = q + what->size()) {
        out.append(*s, p, q - p);
        out += *with;
      }
      out.append(*s, p);
      return Value(std::move(out));
    }
    case Fn::Split: {
      const auto* sep = std::get_if<std::string>(&args[1].v);
      if (args[1].is_null()) return Value();
      if (!s || !sep) return wrong("split");
      List out;
      if (sep->empty()) {
        for (size_t p = 0; p < s->size();) {
          const size_t q = char_offset(std::string_view(*s).substr(p), 1);
          out.emplace_back(s->substr(p, q));
          p += q;
        }
        return Value(std::move(out));
      }
      size_t p = 0;
      for (size_t q; (q = s->find(*sep, p)) != std::string::npos; p = q + sep->size()) out.emplace_back(s->substr(p, q - p));
      out.emplace_back(s->substr(p));
      return Value(std::move(out));
    }
    case Fn::ToInteger: {
      if (const auto* i = std::get_if<int64_t>(&x.v)) return Value(*i);
      if (const auto* d = std::get_if<double>(&x.v)) {
        if (!(std::trunc(*d) >= -9223372036854775808.0 && std::trunc(*d) < 9223372036854775808.0)) return Value();
        return Value(static_cast<int64_t>(std::trunc(*d)));
      }
      if (const auto* b = std::get_if<bool>(&x.v)) return Value(int64_t{*b ? 1 : 0});
      if (!s) return wrong("toInteger");
      size_t b = 0, end = s->size();
      while (b < end && is_space((*s)[b])) ++b;
      while (end > b && is_space((*s)[end - 1])) --end;
      const char* first = s->data() + b;
      const char* last = s->data() + end;
      int64_t i = 0;
      auto r = std::from_chars(first, last, i);
      if (r.ec == std::errc() && r.ptr == last) return Value(i);
      double d = 0;
      auto rd = std::from_chars(first, last, d);
      if (rd.ec != std::errc() || rd.ptr != last || !std::isfinite(d)) return Value();
      if (!(std::trunc(d) >= -9223372036854775808.0 && std::trunc(d) < 9223372036854775808.0)) return Value();
      return Value(static_cast<int64_t>(std::trunc(d)));
    }
    case Fn::ToFloat: {
      if (is_number(x)) return Value(as_double(x));
      if (!s) return wrong("toFloat");
      size_t b = 0, end = s->size();
      while (b < end && is_space((*s)[b])) ++b;
      while (end > b && is_space((*s)[end - 1])) --end;
      double d = 0;
      auto r = std::from_chars(s->data() + b, s->data() + end, d);
      if (r.ec != std::errc() || r.ptr != s->data() + end) return Value();
      return Value(d);
    }
    case Fn::ToString:
      if (s) return x;
      if (is_number(x)) return Value(number_text(x));
      if (const auto* b = std::get_if<bool>(&x.v)) return Value(std::string(*b ? "true" : "false"));
      return wrong("toString");
    case Fn::Round:
    case Fn::Ceil:
    case Fn::Floor: {
      if (!is_number(x)) return wrong("round");
      if (std::holds_alternative<int64_t>(x.v) && e.fn != Fn::Round) return x;
      const double d = as_double(x);
      if (e.fn == Fn::Ceil) return Value(std::ceil(d));
      if (e.fn == Fn::Floor) return Value(std::floor(d));
      if (args.size() > 1) {
        int64_t digits = 0;
        if (args[1].is_null()) return Value();
        if (!int_arg(1, &digits)) return c.fail("round() expects an integer precision");
        const double scale = std::pow(10.0, static_cast<double>(digits));
        return Value(half_up(d * scale) / scale);
      }
      return Value(half_up(d));
    }
    case Fn::Abs:
      if (const auto* i = std::get_if<int64_t>(&x.v)) {
        if (*i == std::numeric_limits<int64_t>::min()) return c.fail("integer overflow in abs");
        return Value(*i < 0 ? -*i : *i);
      }
      if (const auto* d = std::get_if<double>(&x.v)) return Value(std::fabs(*d));
      return wrong("abs");
    case Fn::Sign:
      if (const auto* i = std::get_if<int64_t>(&x.v)) return Value(int64_t{*i > 0 ? 1 : (*i < 0 ? -1 : 0)});
      if (const auto* d = std::get_if<double>(&x.v)) return Value(int64_t{*d > 0 ? 1 : (*d < 0 ? -1 : 0)});
      return wrong("sign");
    case Fn::Sqrt:
      if (!is_number(x)) return wrong("sqrt");
      return Value(std::sqrt(as_double(x)));
    case Fn::Id:
      if (node) return Value(static_cast<int64_t>(node->idx));
      return wrong("id");
    case Fn::Labels:
      if (node && node->idx < c.g.node_count()) return Value(List{Value(std::string(label(c.g.nodes[node->idx].kind)))});
      return wrong("labels");
    case Fn::Type:
      if (rel) return Value(rel->type);
      return wrong("type");
    case Fn::Keys:
    case Fn::Properties: {
      Map m;
      if (node && node->idx < c.g.node_count()) m = node_properties(c, node->idx);
      else if (const auto* mm = std::get_if<Map>(&x.v)) m = *mm;
      else if (!rel) return wrong(e.fn == Fn::Keys ? "keys" : "properties");
      if (e.fn == Fn::Properties) return Value(std::move(m));
      List keys;
      for (MapEntry& entry : m) keys.emplace_back(std::move(entry.key));
      return Value(std::move(keys));
    }
    case Fn::StartNode:
    case Fn::EndNode:
      if (!rel) return wrong("startNode");
      return node_value(e.fn == Fn::StartNode ? rel->start : rel->end);
    case Fn::Head:
    case Fn::Last:
      if (!list) return wrong("head");
      if (list->empty()) return Value();
      return e.fn == Fn::Head ? list->front() : list->back();
    case Fn::Reverse:
      if (list) return Value(List(list->rbegin(), list->rend()));
      if (s) {
        std::string out;
        for (size_t end = s->size(); end > 0;) {
          size_t b = end - 1;
          while (b > 0 && (static_cast<unsigned char>((*s)[b]) & 0xC0) == 0x80) --b;
          out.append(*s, b, end - b);
          end = b;
        }
        return Value(std::move(out));
      }
      return wrong("reverse");
    case Fn::Range: {
      int64_t from = 0, to = 0, step = 1;
      for (const Value& a : args)
        if (a.is_null()) return Value();
      if (!int_arg(0, &from) || !int_arg(1, &to) || (args.size() > 2 && !int_arg(2, &step)) || step == 0)
        return c.fail("range() expects integers and a step other than 0");
      List out;
      constexpr size_t MAX_RANGE = 1 << 24;
      for (int64_t v = from; step > 0 ? v <= to : v >= to; v += step) {
        if (out.size() >= MAX_RANGE) return c.fail("range() longer than 16777216 items");
        out.emplace_back(v);
        if (__builtin_add_overflow(v, step, &v)) break;
        v -= step;
      }
      return Value(std::move(out));
    }
    default: return Value();
  }
}

Value eval_op(Ctx& c, const CExpr& e, const Row& row) {
  switch (e.op) {
    case GOp::Or:
    case GOp::And:
    case GOp::Xor: {
      const Value a = eval(c, e.args[0], row);
      const auto* x = std::get_if<bool>(&a.v);
      if (!a.is_null() && !x) return c.fail("boolean operator over " + std::string(type_name(a)));
      if (x && e.op == GOp::Or && *x) return Value(true);
      if (x && e.op == GOp::And && !*x) return Value(false);
      const Value b = eval(c, e.args[1], row);
      const auto* y = std::get_if<bool>(&b.v);
      if (!b.is_null() && !y) return c.fail("boolean operator over " + std::string(type_name(b)));
      if (e.op == GOp::Xor) return x && y ? Value(*x != *y) : Value();
      if (y && e.op == GOp::Or && *y) return Value(true);
      if (y && e.op == GOp::And && !*y) return Value(false);
      if (!x || !y) return Value();
      return Value(e.op == GOp::And);
    }
    case GOp::Not: {
      const Value a = eval(c, e.args[0], row);
      if (a.is_null()) return a;
      if (const auto* x = std::get_if<bool>(&a.v)) return Value(!*x);
      return c.fail("NOT over " + std::string(type_name(a)));
    }
    case GOp::Eq:
    case GOp::Ne: {
      const std::optional<bool> q = equals(eval(c, e.args[0], row), eval(c, e.args[1], row));
      if (!q) return Value();
      return Value(e.op == GOp::Eq ? *q : !*q);
    }
    case GOp::Lt:
    case GOp::Le:
    case GOp::Gt:
    case GOp::Ge: {
      const Value a = eval(c, e.args[0], row);
      const Value b = eval(c, e.args[1], row);
      if (a.is_null() || b.is_null()) return Value();
      const std::optional<int> o = order(a, b);
      if (!o) return Value();
      switch (e.op) {
        case GOp::Lt: return Value(*o < 0);
        case GOp::Le: return Value(*o <= 0);
        case GOp::Gt: return Value(*o > 0);
        default: return Value(*o >= 0);
      }
    }
    case GOp::Add:
    case GOp::Sub:
    case GOp::Mul:
    case GOp::Div:
    case GOp::Mod: {
      const Value a = eval(c, e.args[0], row);
      const Value b = eval(c, e.args[1], row);
      return arithmetic(c, e.op, a, b);
    }
    case GOp::Neg: {
      const Value a = eval(c, e.args[0], row);
      if (a.is_null()) return a;
      if (const auto* i = std::get_if<int64_t>(&a.v)) {
        if (*i == std::numeric_limits<int64_t>::min()) return c.fail("integer overflow in -");
        return Value(-*i);
      }
      if (const auto* d = std::get_if<double>(&a.v)) return Value(-*d);
      return c.fail("cannot negate " + std::string(type_name(a)));
    }
    case GOp::StartsWith:
    case GOp::EndsWith:
    case GOp::Contains:
    case GOp::Fuzzy:
    case GOp::Regex: {
      const Value a = eval(c, e.args[0], row);
      return string_test(c, e, a, row);
    }
    case GOp::In: {
      const Value a = eval(c, e.args[0], row);
      const Value b = eval(c, e.args[1], row);
      if (b.is_null()) return Value();
      const auto* list = std::get_if<List>(&b.v);
      if (!list) return c.fail("IN expects a list, got " + std::string(type_name(b)));
      if (a.is_null()) return list->empty() ? Value(false) : Value();
      bool unknown = false;
      for (const Value& item : *list) {
        const std::optional<bool> q = equals(a, item);
        if (q && *q) return Value(true);
        if (!q) unknown = true;
      }
      return unknown ? Value() : Value(false);
    }
    case GOp::IsNull: return Value(eval(c, e.args[0], row).is_null());
    case GOp::IsNotNull: return Value(!eval(c, e.args[0], row).is_null());
  }
  return Value();
}

Value eval(Ctx& c, const CExpr& e, const Row& row) {
  switch (e.k) {
    case CExpr::K::Const: return e.constant;
    case CExpr::K::Slot: return row[static_cast<size_t>(e.slot)];
    case CExpr::K::Prop: {
      if (e.args[0].k == CExpr::K::Slot) {
        const Value& base = row[static_cast<size_t>(e.args[0].slot)];
        return property_of(c, base, e.key, e.column);
      }
      const Value base = eval(c, e.args[0], row);
      return property_of(c, base, e.key, nullptr);
    }
    case CExpr::K::Op: return eval_op(c, e, row);
    case CExpr::K::Call: return call(c, e, row);
    case CExpr::K::List: {
      List out;
      out.reserve(e.args.size());
      for (const CExpr& a : e.args) out.push_back(eval(c, a, row));
      return Value(std::move(out));
    }
    case CExpr::K::Map: {
      Map out;
      if (e.all_props_of >= 0) {
        const Value& base = row[static_cast<size_t>(e.all_props_of)];
        if (base.is_null()) return Value();
        if (const auto* n = std::get_if<NodeRef>(&base.v)) out = node_properties(c, n->idx);
        else if (const auto* m = std::get_if<Map>(&base.v)) out = *m;
      }
      for (size_t i = 0; i < e.args.size(); ++i) {
        Value v = eval(c, e.args[i], row);
        const auto it = std::find_if(out.begin(), out.end(), [&](const MapEntry& m) { return m.key == e.keys[i]; });
        if (it != out.end()) it->value = std::move(v);
        else out.push_back({e.keys[i], std::move(v)});
      }
      return Value(std::move(out));
    }
    case CExpr::K::Index: {
      const Value base = eval(c, e.args[0], row);
      const Value at = eval(c, e.args[1], row);
      if (base.is_null() || at.is_null()) return Value();
      if (const auto* l = std::get_if<List>(&base.v)) {
        const auto* i = std::get_if<int64_t>(&at.v);
        if (!i) return c.fail("a list index must be an integer, got " + std::string(type_name(at)));
        const int64_t n = static_cast<int64_t>(l->size());
        const int64_t k = *i < 0 ? n + *i : *i;
        if (k < 0 || k >= n) return Value();
        return (*l)[static_cast<size_t>(k)];
      }
      if (const auto* key = std::get_if<std::string>(&at.v)) return property_of(c, base, *key, nullptr);
      return c.fail("cannot index " + std::string(type_name(base)));
    }
    case CExpr::K::Slice: {
      const Value base = eval(c, e.args[0], row);
      if (base.is_null()) return Value();
      const auto* l = std::get_if<List>(&base.v);
      if (!l) return c.fail("cannot slice " + std::string(type_name(base)));
      const int64_t n = static_cast<int64_t>(l->size());
      int64_t bounds[2] = {0, n};
      for (int k = 0; k < 2; ++k) {
        if (e.args[1 + k].k == CExpr::K::Const && e.args[1 + k].constant.is_null() && e.args[1 + k].slot == -2) continue;
        const Value v = eval(c, e.args[1 + k], row);
        if (v.is_null()) return Value();
        const auto* i = std::get_if<int64_t>(&v.v);
        if (!i) return c.fail("a list slice needs integer bounds");
        bounds[k] = *i < 0 ? std::max<int64_t>(0, n + *i) : std::min(*i, n);
      }
      if (bounds[1] <= bounds[0]) return Value(List{});
      return Value(List(l->begin() + bounds[0], l->begin() + bounds[1]));
    }
    case CExpr::K::Case: {
      size_t i = 0;
      Value subject;
      if (e.has_subject) subject = eval(c, e.args[i++], row);
      const size_t pairs_end = e.args.size() - (e.has_else ? 1 : 0);
      for (; i + 1 < pairs_end; i += 2) {
        bool hit;
        if (e.has_subject) {
          const std::optional<bool> q = equals(subject, eval(c, e.args[i], row));
          hit = q && *q;
        } else {
          const Value w = eval(c, e.args[i], row);
          hit = std::holds_alternative<bool>(w.v) && std::get<bool>(w.v);
        }
        if (hit) return eval(c, e.args[i + 1], row);
      }
      if (e.has_else) return eval(c, e.args.back(), row);
      return Value();
    }
  }
  return Value();
}

// WHERE's two-valued reading: a condition over a missing value is false,
// and NOT of it true.
bool test(Ctx& c, const CExpr& e, const Row& row) {
  if (e.k == CExpr::K::Op) {
    switch (e.op) {
      case GOp::And: return test(c, e.args[0], row) && test(c, e.args[1], row);
      case GOp::Or: return test(c, e.args[0], row) || test(c, e.args[1], row);
      case GOp::Xor: return test(c, e.args[0], row) != test(c, e.args[1], row);
      case GOp::Not: return !test(c, e.args[0], row);
      case GOp::Ne: {
        const Value a = eval(c, e.args[0], row);
        if (a.is_null()) return false;
        const Value b = eval(c, e.args[1], row);
        if (b.is_null()) return false;
        const std::optional<bool> q = equals(a, b);
        return !q || !*q;
      }
      default: break;
    }
  }
  const Value v = eval(c, e, row);
  if (v.is_null()) return false;
  if (const auto* b = std::get_if<bool>(&v.v)) return *b;
  return true;
}

// How many of the AND/OR-joined conditions hold: the first road's ranking.
uint32_t score(Ctx& c, const CExpr& e, const Row& row) {
  if (e.k == CExpr::K::Op && (e.op == GOp::And || e.op == GOp::Or))
    return score(c, e.args[0], row) + score(c, e.args[1], row);
  return test(c, e, row) ? 1 : 0;
}

bool ranks(const CExpr& e) {
  if (e.k != CExpr::K::Op || (e.op != GOp::And && e.op != GOp::Or)) return false;
  return e.op == GOp::Or || ranks(e.args[0]) || ranks(e.args[1]);
}

// ---------------------------------------------------------------- operators

class Op {
 public:
  virtual ~Op() = default;
  // False: stop sending rows (a LIMIT is reached, or an error).
  virtual bool push(Row& row) = 0;
  virtual void finish() { if (next) next->finish(); }
  Op* next = nullptr;
};

bool labelled(const GraphView& g, uint32_t i, const std::vector<NodeKind>& labels) {
  if (labels.empty()) return true;
  return std::find(labels.begin(), labels.end(), g.nodes[i].kind) != labels.end();
}

bool node_fits(Ctx& c, const NodeCheck& n, uint32_t i, const Row& row) {
  if (!labelled(c.g, i, n.labels)) return false;
  for (const auto& [key, expr] : n.props) {
    const Value want = eval(c, expr, row);
    const std::optional<bool> q = equals(node_prop(c, i, key, nullptr), want);
    if (!q || !*q) return false;
  }
  return true;
}

class ScanOp final : public Op {
 public:
  ScanOp(Ctx& c, const Step& s) : c_(c), s_(s) {}
  bool push(Row& row) override {
    const NodeCheck& n = s_.node;
    const size_t slot = static_cast<size_t>(n.slot);
    if (n.bound) {
      const auto* r = std::get_if<NodeRef>(&row[slot].v);
      if (!r || r->idx >= c_.g.node_count() || !node_fits(c_, n, r->idx, row)) return !c_.error;
      return next->push(row);
    }
    const auto visit = [&](uint32_t i) {
      if (!node_fits(c_, n, i, row)) return !c_.error;
      row[slot] = node_value(i);
      return next->push(row);
    };
    if (n.list) {
      const std::span<const uint32_t> list = *n.list;
      for (size_t k = 0; k < list.size(); ++k) {
        if (k % CANCEL_POLL_BLOCK == 0 && cancel_requested()) return false;
        if (!visit(list[k])) return false;
      }
      return true;
    }
    const uint32_t count = c_.g.node_count();
    for (uint32_t i = 0; i < count; ++i) {
      if (i % CANCEL_POLL_BLOCK == 0 && cancel_requested()) return false;
      if (!labelled(c_.g, i, n.labels)) continue;
      if (!visit(i)) return false;
    }
    return true;
  }

 private:
  Ctx& c_;
  const Step& s_;
};

class ExpandOp final : public Op {
 public:
  ExpandOp(Ctx& c, const Step& s) : c_(c), s_(s) {}
  bool push(Row& row) override {
    const auto* from = std::get_if<NodeRef>(&row[static_cast<size_t>(s_.from)].v);
    if (!from || from->idx >= c_.g.node_count()) return true;  // an optional node left null
    if (!s_.var_length) return hop(row, from->idx);
    path_.clear();
    return walk(row, from->idx, 0);
  }

 private:
  bool typed(RelType t) const { return s_.types.empty() || std::find(s_.types.begin(), s_.types.end(), t) != s_.types.end(); }

  bool arrive(Row& row, uint32_t to) {
    const NodeCheck& n = s_.node;
    const size_t slot = static_cast<size_t>(n.slot);
    if (n.bound) {
      const auto* r = std::get_if<NodeRef>(&row[slot].v);
      if (!r || r->idx != to || !node_fits(c_, n, to, row)) return !c_.error;
    } else {
      if (!node_fits(c_, n, to, row)) return !c_.error;
      row[slot] = node_value(to);
    }
    return next->push(row);
  }

  // Calls f(edge type, other end, whether stored from here) for each edge
  // the direction allows.
  template <class F>
  bool each_edge(uint32_t at, F f) {
    if (s_.dir != Dir::In)
      for (const Edge& e : c_.g.out_edges_of(at))
        if (typed(e.rel) && e.node < c_.g.node_count() && !f(e.rel, e.node, true)) return false;
    if (s_.dir != Dir::Out)
      for (const Edge& e : c_.g.in_edges_of(at))
        if (typed(e.rel) && e.node < c_.g.node_count() && !f(e.rel, e.node, false)) return false;
    return true;
  }

  static Value rel_value(RelType t, uint32_t at, uint32_t other, bool outgoing) {
    return Value(RelRef{std::string(label(t)), outgoing ? at : other, outgoing ? other : at});
  }

  bool hop(Row& row, uint32_t at) {
    return each_edge(at, [&](RelType t, uint32_t other, bool outgoing) {
      if (s_.rel_slot >= 0) row[static_cast<size_t>(s_.rel_slot)] = rel_value(t, at, other, outgoing);
      return arrive(row, other);
    });
  }

  bool walk(Row& row, uint32_t at, uint32_t depth) {
    if (depth >= s_.min_hops) {
      if (s_.rel_slot >= 0) row[static_cast<size_t>(s_.rel_slot)] = Value(path_);
      if (!arrive(row, at)) return false;
    }
    if (depth == s_.max_hops) return true;
    return each_edge(at, [&](RelType t, uint32_t other, bool outgoing) {
      // A path uses each relationship once, as Cypher's do: an undirected
      // walk would otherwise step back along the edge it came by.
      Value rel = rel_value(t, at, other, outgoing);
      if (std::find(path_.begin(), path_.end(), rel) != path_.end()) return true;
      path_.push_back(std::move(rel));
      const bool go_on = walk(row, other, depth + 1);
      path_.pop_back();
      return go_on;
    });
  }

  Ctx& c_;
  const Step& s_;
  List path_;
};

class FilterOp final : public Op {
 public:
  FilterOp(Ctx& c, const Step& s) : c_(c), s_(s) {}
  bool push(Row& row) override {
    if (!test(c_, s_.expr, row)) return !c_.error;
    return next->push(row);
  }

 private:
  Ctx& c_;
  const Step& s_;
};

class RankOp final : public Op {
 public:
  RankOp(Ctx& c, const Step& s) : c_(c), s_(s) {}
  bool push(Row& row) override {
    scores_.push_back(score(c_, s_.expr, row));
    rows_.push_back(row);
    return !c_.error;
  }
  void finish() override {
    std::vector<uint32_t> order(rows_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return scores_[x] > scores_[y]; });
    for (uint32_t i : order)
      if (!next->push(rows_[i])) break;
    next->finish();
  }

 private:
  Ctx& c_;
  const Step& s_;
  std::vector<uint32_t> scores_;
  std::vector<Row> rows_;
};

class UnwindOp final : public Op {
 public:
  UnwindOp(Ctx& c, const Step& s) : c_(c), s_(s) {}
  bool push(Row& row) override {
    Value v = eval(c_, s_.expr, row);
    if (c_.error) return false;
    const size_t slot = static_cast<size_t>(s_.slot);
    if (v.is_null()) return true;
    if (auto* list = std::get_if<List>(&v.v)) {
      for (Value& item : *list) {
        row[slot] = std::move(item);
        if (!next->push(row)) return false;
      }
      return true;
    }
    row[slot] = std::move(v);
    return next->push(row);
  }

 private:
  Ctx& c_;
  const Step& s_;
};

class ProjectOp final : public Op {
 public:
  ProjectOp(Ctx& c, const Step& s) : c_(c), s_(s) {}
  bool push(Row& row) override {
    // Evaluated before any is written: an item may read a slot another
    // item writes.
    values_.clear();
    for (const CExpr& e : s_.exprs) values_.push_back(eval(c_, e, row));
    if (c_.error) return false;
    for (size_t i = 0; i < values_.size(); ++i) row[static_cast<size_t>(s_.outs[i])] = std::move(values_[i]);
    return next->push(row);
  }

 private:
  Ctx& c_;
  const Step& s_;
  std::vector<Value> values_;
};

// One aggregate of one group, as the first road accumulates: count counts
// non-null values; sum and avg read numbers (a sum of integers stays one
// unless it overflows); min and max read numbers by exact value, and texts
// when the group has no number; collect keeps the non-null values in order.
struct Accumulator {
  uint64_t count = 0, numbers = 0;
  double sum = -0.0;
  int64_t int_sum = 0;
  bool int_sum_exact = true;
  Number min, max;
  bool has_text = false;
  List collected;
  // What few groups need, kept apart so that a group stays small: texts
  // for min/max, and the values a DISTINCT aggregate has seen.
  struct Rare {
    std::string min_text, max_text;
    std::unordered_set<std::string> seen;
  };
  std::unique_ptr<Rare> rare;
  Rare& rare_part() {
    if (!rare) rare = std::make_unique<Rare>();
    return *rare;
  }

  void add(const AggSpec& spec, const Value& v) {
    if (spec.fn == Agg::CountStar) {
      ++count;
      return;
    }
    if (v.is_null()) return;
    if (spec.distinct) {
      std::string key;
      encode(v, key);
      if (!rare_part().seen.insert(std::move(key)).second) return;
    }
    ++count;
    if (spec.fn == Agg::Collect) {
      collected.push_back(v);
      return;
    }
    if (is_number(v)) {
      const Number x = number_of(v);
      sum += as_double(v);
      if (!x.is_int || __builtin_add_overflow(int_sum, x.i, &int_sum)) int_sum_exact = false;
      if (numbers++ == 0) {
        min = max = x;
      } else {
        if (compare_numbers(x, min) < 0) min = x;
        if (compare_numbers(x, max) > 0) max = x;
      }
    } else if (const auto* s = std::get_if<std::string>(&v.v)) {
      Rare& r = rare_part();
      if (!has_text || *s < r.min_text) r.min_text = *s;
      if (!has_text || *s > r.max_text) r.max_text = *s;
      has_text = true;
    }
  }

  // Called once per group: a collected list moves out.
  Value result(Agg fn) {
    const auto number = [](const Number& n) { return n.is_int ? Value(n.i) : Value(n.f); };
    switch (fn) {
      case Agg::Count:
      case Agg::CountStar: return Value(static_cast<int64_t>(count));
      case Agg::Collect: return Value(std::move(collected));
      case Agg::Sum:
        if (numbers == 0) return Value();
        return int_sum_exact ? Value(int_sum) : Value(sum);
      case Agg::Avg: return numbers ? Value(sum / static_cast<double>(numbers)) : Value();
      case Agg::Min:
      case Agg::Max: {
        const bool want_min = fn == Agg::Min;
        if (numbers > 0) return number(want_min ? min : max);
        if (has_text) return Value(want_min ? rare->min_text : rare->max_text);
        return Value();
      }
    }
    return Value();
  }
};

class AggregateOp final : public Op {
 public:
  AggregateOp(Ctx& c, const Step& s, size_t width) : c_(c), s_(s), width_(width) {}
  bool push(Row& row) override {
    keys_.clear();
    for (const CExpr& e : s_.exprs) keys_.push_back(eval(c_, e, row));
    if (c_.error) return false;
    // One node as the key (WITH b, count(*)): its group by its index, with
    // no key text to build and hash.
    size_t* memo = nullptr;
    if (keys_.size() == 1)
      if (const auto* n = std::get_if<NodeRef>(&keys_[0].v); n && n->idx < c_.g.node_count()) {
        if (group_of_node_.empty()) group_of_node_.assign(c_.g.node_count(), NO_GROUP);
        memo = &group_of_node_[n->idx];
      }
    size_t at = memo ? *memo : NO_GROUP;
    if (at == NO_GROUP && memo) {
      at = new_group();
      *memo = at;
    } else if (at == NO_GROUP) {
      key_.clear();
      for (const Value& k : keys_) encode(k, key_);
      auto it = index_.find(key_);
      if (it == index_.end()) it = index_.emplace(key_, new_group()).first;
      at = it->second;
    }
    Group& g = groups_[at];
    for (size_t a = 0; a < s_.aggs.size(); ++a) {
      const AggSpec& spec = s_.aggs[a];
      g.aggs[a].add(spec, spec.fn == Agg::CountStar ? Value() : eval(c_, spec.arg, row));
    }
    return !c_.error;
  }

  void finish() override {
    if (groups_.empty() && s_.exprs.empty()) new_group();
    // Groups in the byte order of their rendered keys, as the first road
    // gives them, for the queries it also answers; others in the order
    // they were met.
    std::vector<std::string> rendered(s_.sort_groups ? groups_.size() : 0);
    for (size_t i = 0; i < rendered.size(); ++i) {
      for (const Value& key : groups_[i].keys) {
        Value v = key;
        finish_value(c_.g, v);
        append_group_key(v, rendered[i]);
        rendered[i] += "\x01";
      }
    }
    std::vector<uint32_t> order(groups_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    if (s_.sort_groups)
      std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return rendered[x] < rendered[y]; });
    // One row carries every group out: its keys (also in the slots of the
    // variables they were read from) and its aggregates.
    Row row(width_);
    for (uint32_t i : order) {
      Group& g = groups_[i];
      for (size_t k = 0; k < g.keys.size(); ++k) {
        if (s_.key_sources[k] >= 0) row[static_cast<size_t>(s_.key_sources[k])] = g.keys[k];
        row[static_cast<size_t>(s_.outs[k])] = std::move(g.keys[k]);
      }
      for (size_t a = 0; a < s_.aggs.size(); ++a)
        row[static_cast<size_t>(s_.aggs[a].slot)] = g.aggs[a].result(s_.aggs[a].fn);
      if (!next->push(row)) break;
    }
    next->finish();
  }

 private:
  struct Group {
    std::vector<Value> keys;
    std::vector<Accumulator> aggs;
  };
  size_t new_group() {
    Group g;
    g.keys = keys_;
    g.aggs.resize(s_.aggs.size());
    groups_.push_back(std::move(g));
    return groups_.size() - 1;
  }
  Ctx& c_;
  const Step& s_;
  size_t width_;
  std::string key_;
  std::vector<Value> keys_;
  std::unordered_map<std::string, size_t> index_;
  std::vector<Group> groups_;
  static constexpr size_t NO_GROUP = SIZE_MAX;
  std::vector<size_t> group_of_node_;
};

class SortOp final : public Op {
 public:
  SortOp(Ctx& c, const Step& s) : c_(c), s_(s) {}
  bool push(Row& row) override {
    for (const CExpr& e : s_.exprs) keys_.push_back(eval(c_, e, row));
    rows_.push_back(row);
    return !c_.error;
  }
  void finish() override {
    const size_t w = s_.exprs.size();
    std::vector<uint32_t> order(rows_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    merge_sort(order, [&](uint32_t x, uint32_t y) {
      for (size_t k = 0; k < w; ++k) {
        const int c = sort_compare(keys_[x * w + k], keys_[y * w + k]);
        if (c != 0) return (s_.desc[k] ? -c : c) < 0;
      }
      return false;
    });
    for (uint32_t i : order)
      if (!next->push(rows_[i])) break;
    next->finish();
  }

 private:
  Ctx& c_;
  const Step& s_;
  std::vector<Value> keys_;
  std::vector<Row> rows_;
};

class DistinctOp final : public Op {
 public:
  explicit DistinctOp(const Step& s) : s_(s) {}
  bool push(Row& row) override {
    key_.clear();
    for (int32_t slot : s_.outs) encode(row[static_cast<size_t>(slot)], key_);
    if (!seen_.insert(key_).second) return true;
    return next->push(row);
  }

 private:
  const Step& s_;
  std::string key_;
  std::unordered_set<std::string> seen_;
};

class SkipOp final : public Op {
 public:
  explicit SkipOp(const Step& s) : left_(s.count) {}
  bool push(Row& row) override {
    if (left_ > 0) {
      --left_;
      return true;
    }
    return next->push(row);
  }

 private:
  uint64_t left_;
};

class LimitOp final : public Op {
 public:
  explicit LimitOp(const Step& s) : left_(s.count) {}
  bool push(Row& row) override {
    if (left_ == 0) return false;
    --left_;
    return next->push(row) && left_ > 0;
  }

 private:
  uint64_t left_;
};

class OptionalOp;

class OptionalTail final : public Op {
 public:
  bool push(Row& row) override;
  OptionalOp* owner = nullptr;
};

class OutputOp final : public Op {
 public:
  OutputOp(Ctx& c, const GeneralPlan& p, QueryResult& out) : c_(c), p_(p), out_(out) {}
  bool push(Row& row) override {
    std::vector<Value> r;
    r.reserve(p_.out_slots.size());
    for (int32_t slot : p_.out_slots) {
      r.push_back(row[static_cast<size_t>(slot)]);
      finish_value(c_.g, r.back());
    }
    out_.rows.push_back(std::move(r));
    return true;
  }
  void finish() override {}

 private:
  Ctx& c_;
  const GeneralPlan& p_;
  QueryResult& out_;
};

// Builds the operators of `steps`, in order, ending in `tail`; owned by `ops`.
Op* build_chain(Ctx& c, const GeneralPlan& plan, const std::vector<Step>& steps, Op* tail,
                std::vector<std::unique_ptr<Op>>& ops);

class OptionalOp final : public Op {
 public:
  OptionalOp(Ctx& c, const GeneralPlan& plan, const Step& s, std::vector<std::unique_ptr<Op>>& ops) : c_(c), s_(s) {
    tail_.owner = this;
    head_ = build_chain(c, plan, s.inner, &tail_, ops);
  }
  bool push(Row& row) override {
    matched_ = false;
    const bool go_on = head_->push(row);
    if (stopped_ || c_.error) return false;
    if (!matched_) {
      for (int32_t slot : s_.null_slots) row[static_cast<size_t>(slot)] = Value();
      return next->push(row);
    }
    return go_on;
  }
  bool matched_ = false, stopped_ = false;

 private:
  Ctx& c_;
  const Step& s_;
  OptionalTail tail_;
  Op* head_ = nullptr;
};

bool OptionalTail::push(Row& row) {
  owner->matched_ = true;
  if (!owner->next->push(row)) {
    owner->stopped_ = true;
    return false;
  }
  return true;
}

Op* build_chain(Ctx& c, const GeneralPlan& plan, const std::vector<Step>& steps, Op* tail,
                std::vector<std::unique_ptr<Op>>& ops) {
  Op* next = tail;
  for (size_t i = steps.size(); i-- > 0;) {
    const Step& s = steps[i];
    std::unique_ptr<Op> op;
    switch (s.k) {
      case Step::K::Scan: op = std::make_unique<ScanOp>(c, s); break;
      case Step::K::Expand: op = std::make_unique<ExpandOp>(c, s); break;
      case Step::K::Filter: op = std::make_unique<FilterOp>(c, s); break;
      case Step::K::Rank: op = std::make_unique<RankOp>(c, s); break;
      case Step::K::Optional: op = std::make_unique<OptionalOp>(c, plan, s, ops); break;
      case Step::K::Unwind: op = std::make_unique<UnwindOp>(c, s); break;
      case Step::K::Project: op = std::make_unique<ProjectOp>(c, s); break;
      case Step::K::Aggregate: op = std::make_unique<AggregateOp>(c, s, plan.width); break;
      case Step::K::Sort: op = std::make_unique<SortOp>(c, s); break;
      case Step::K::Distinct: op = std::make_unique<DistinctOp>(s); break;
      case Step::K::Skip: op = std::make_unique<SkipOp>(s); break;
      case Step::K::Limit: op = std::make_unique<LimitOp>(s); break;
    }
    op->next = next;
    next = op.get();
    ops.push_back(std::move(op));
  }
  return next;
}

// ---------------------------------------------------------------- planning

struct Scope {
  std::map<std::string, int32_t, std::less<>> vars;
};

class Planner {
 public:
  // `first_dialect`: the first road reads the query too (it was forced down
  // this one), so its groups come in that road's order.
  Planner(const Params& params, const PlanCaches* caches, GeneralPlan& plan, bool first_dialect)
      : params_(params), caches_(caches), plan_(plan), first_dialect_(first_dialect) {}

  Status query(const GQuery& q);

 private:
  int32_t new_slot(std::optional<NodeKind> label = std::nullopt) {
    slot_labels_.push_back(label);
    return static_cast<int32_t>(plan_.width++);
  }
  std::string_view keep_key(const std::string& key) {
    for (const std::string_view k : plan_.keys)
      if (k == key) return k;
    plan_.key_store.push_back(std::make_unique<std::string>(key));
    plan_.keys.push_back(*plan_.key_store.back());
    return plan_.keys.back();
  }
  Result<Value> param(const std::string& name) const {
    const auto it = params_.find(name);
    if (it == params_.end()) return Error("missing parameter $" + name);
    return it->second;
  }

  // With `aggs`, aggregate calls become slots of the aggregation they add
  // there; without, an aggregate is an error.
  Result<CExpr> compile(const GExpr& e, const Scope& scope, std::string_view clause, std::vector<AggSpec>* aggs);
  Status pattern_steps(const GPattern& p, Scope& scope, std::vector<Step>& steps, std::vector<int32_t>* fresh);
  Result<NodeCheck> node_check(const GNodePat& n, Scope& scope, std::vector<int32_t>* fresh, std::string_view clause);
  Status match(const GClause& c, Scope& scope, bool ranked);
  Status projection(const GProjection& p, Scope& scope, bool is_return);
  // A query of the first dialect's shape (one MATCH, then RETURN): its
  // rows keep that road's order where Cypher leaves it open.
  bool first_shape_ = false;
  Result<uint64_t> count(const GExpr& e, std::string_view clause);

  const Params& params_;
  const PlanCaches* caches_;
  GeneralPlan& plan_;
  const bool first_dialect_;
  std::vector<std::optional<NodeKind>> slot_labels_;
};

Result<uint64_t> Planner::count(const GExpr& e, std::string_view clause) {
  if (e.kind == GExpr::Kind::Literal && e.lit.is_int() && std::get<int64_t>(e.lit.v) >= 0)
    return static_cast<uint64_t>(std::get<int64_t>(e.lit.v));
  if (e.kind == GExpr::Kind::Param) {
    Result<Value> v = param(e.name);
    if (!v.ok()) return v.error();
    const auto* i = std::get_if<int64_t>(&v->v);
    if (!i || *i < 0) {
      static constexpr std::string_view TYPES[] = {"None", "bool", "int", "float", "str", "list", "node", "dict", "relationship"};
      return Error("parameter $" + e.name + ": " + std::string(clause) + " expects a non-negative int, got " +
                   std::string(TYPES[v->v.index()]));
    }
    return static_cast<uint64_t>(*i);
  }
  return Error(std::string(clause) + " expects a non-negative integer");
}

Result<CExpr> Planner::compile(const GExpr& e, const Scope& scope, std::string_view clause, std::vector<AggSpec>* aggs) {
  CExpr out;
  const auto sub = [&](const GExpr& a) { return compile(a, scope, clause, aggs); };
  const auto all_args = [&]() -> Status {
    for (const GExprPtr& a : e.args) {
      Result<CExpr> x = sub(*a);
      if (!x.ok()) return x.error();
      out.args.push_back(std::move(x).value());
    }
    return {};
  };
  if (std::optional<Agg> agg = aggregate_of(e)) {
    if (!aggs) return Error("aggregate " + (e.kind == GExpr::Kind::CountStar ? std::string("count(*)") : e.name + "()") +
                            " is not allowed in " + std::string(clause));
    AggSpec spec;
    spec.fn = *agg;
    spec.distinct = e.distinct;
    if (*agg != Agg::CountStar) {
      if (e.args.size() != 1) return Error(e.name + "() takes one argument");
      if (has_aggregate(*e.args[0])) return Error("an aggregate inside an aggregate");
      Result<CExpr> arg = compile(*e.args[0], scope, clause, nullptr);
      if (!arg.ok()) return arg.error();
      spec.arg = std::move(arg).value();
    }
    spec.slot = new_slot();
    out.k = CExpr::K::Slot;
    out.slot = spec.slot;
    aggs->push_back(std::move(spec));
    return out;
  }
  switch (e.kind) {
    case GExpr::Kind::Literal:
      out.k = CExpr::K::Const;
      switch (e.lit.v.index()) {
        case 0: out.constant = Value(std::get<int64_t>(e.lit.v)); break;
        case 1: out.constant = Value(std::get<double>(e.lit.v)); break;
        case 2: out.constant = Value(std::get<std::string>(e.lit.v)); break;
        case 3: out.constant = Value(std::get<bool>(e.lit.v)); break;
        default: break;
      }
      return out;
    case GExpr::Kind::Param: {
      Result<Value> v = param(e.name);
      if (!v.ok()) return v.error();
      out.constant = std::move(v).value();
      return out;
    }
    case GExpr::Kind::Var: {
      const auto it = scope.vars.find(e.name);
      if (it == scope.vars.end()) return Error(std::string(clause) + " references unknown variable " + e.name);
      out.k = CExpr::K::Slot;
      out.slot = it->second;
      return out;
    }
    case GExpr::Kind::Prop: {
      if (Status s = all_args(); !s.ok()) return s.error();
      out.k = CExpr::K::Prop;
      out.key = keep_key(e.name);
      if (out.args[0].k == CExpr::K::Slot && caches_ && e.name != "name" && e.name != "kind")
        if (const std::optional<NodeKind> kind = slot_labels_[static_cast<size_t>(out.args[0].slot)])
          out.column = caches_->column(*kind, e.name);
      return out;
    }
    case GExpr::Kind::Op: {
      if (Status s = all_args(); !s.ok()) return s.error();
      out.k = CExpr::K::Op;
      out.op = e.op;
      if (out.args.size() == 2 && out.args[1].k == CExpr::K::Const) {
        const auto* text = std::get_if<std::string>(&out.args[1].constant.v);
        if (e.op == GOp::Regex && text) {
          Result<std::shared_ptr<const re2::RE2>> m = compile_regex(*text);
          if (!m.ok()) return m.error();
          out.regex = std::move(m).value();
        } else if (text && (e.op == GOp::StartsWith || e.op == GOp::EndsWith || e.op == GOp::Contains || e.op == GOp::Fuzzy)) {
          static constexpr StrOp OPS[] = {StrOp::StartsWith, StrOp::EndsWith, StrOp::Contains, StrOp::Fuzzy};
          out.pattern = std::make_shared<const PreparedPattern>(OPS[static_cast<int>(e.op) - static_cast<int>(GOp::StartsWith)], *text);
        } else if (e.op == GOp::Regex && !out.args[1].constant.is_null()) {
          return Error("=~ expects a text pattern");
        }
      }
      return out;
    }
    case GExpr::Kind::Call: {
      const FnInfo* info = nullptr;
      for (const FnInfo& f : FUNCTIONS)
        if (f.name == e.name) info = &f;
      if (!info) return Error("unknown function " + e.name);
      if (e.args.size() < info->min_args || e.args.size() > info->max_args)
        return Error(e.name + "() takes " + std::to_string(info->min_args) +
                     (info->max_args != info->min_args ? " or more" : "") + " arguments, got " + std::to_string(e.args.size()));
      if (e.distinct) return Error("DISTINCT only inside an aggregate");
      if (Status s = all_args(); !s.ok()) return s.error();
      out.k = CExpr::K::Call;
      out.fn = info->fn;
      return out;
    }
    case GExpr::Kind::List:
      if (Status s = all_args(); !s.ok()) return s.error();
      out.k = CExpr::K::List;
      return out;
    case GExpr::Kind::Map:
      if (Status s = all_args(); !s.ok()) return s.error();
      out.k = CExpr::K::Map;
      out.keys = e.keys;
      return out;
    case GExpr::Kind::Index:
      if (Status s = all_args(); !s.ok()) return s.error();
      out.k = CExpr::K::Index;
      return out;
    case GExpr::Kind::Slice:
      out.k = CExpr::K::Slice;
      for (const GExprPtr& a : e.args) {
        if (!a) {
          CExpr absent;
          absent.slot = -2;  // an open bound
          out.args.push_back(std::move(absent));
          continue;
        }
        Result<CExpr> x = sub(*a);
        if (!x.ok()) return x.error();
        out.args.push_back(std::move(x).value());
      }
      return out;
    case GExpr::Kind::Case:
      if (Status s = all_args(); !s.ok()) return s.error();
      out.k = CExpr::K::Case;
      out.has_subject = e.has_subject;
      out.has_else = e.has_else;
      return out;
    case GExpr::Kind::MapProjection: {
      const auto it = scope.vars.find(e.name);
      if (it == scope.vars.end()) return Error(std::string(clause) + " references unknown variable " + e.name);
      out.k = CExpr::K::Map;
      out.keys = e.keys;
      if (e.all_props) out.all_props_of = it->second;
      for (size_t i = 0; i < e.args.size(); ++i) {
        if (e.args[i]) {
          Result<CExpr> x = sub(*e.args[i]);
          if (!x.ok()) return x.error();
          out.args.push_back(std::move(x).value());
          continue;
        }
        CExpr base;
        base.k = CExpr::K::Slot;
        base.slot = it->second;
        CExpr prop;
        prop.k = CExpr::K::Prop;
        prop.key = keep_key(e.keys[i]);
        if (caches_ && e.keys[i] != "name" && e.keys[i] != "kind")
          if (const std::optional<NodeKind> kind = slot_labels_[static_cast<size_t>(it->second)])
            prop.column = caches_->column(*kind, e.keys[i]);
        prop.args.push_back(std::move(base));
        out.args.push_back(std::move(prop));
      }
      return out;
    }
    case GExpr::Kind::CountStar: break;  // an aggregate, handled above
  }
  return Error("unsupported expression");
}

Result<NodeCheck> Planner::node_check(const GNodePat& n, Scope& scope, std::vector<int32_t>* fresh, std::string_view clause) {
  NodeCheck check;
  check.labels = n.labels;
  for (const auto& [key, value] : n.props) {
    Result<CExpr> v = compile(*value, scope, clause, nullptr);
    if (!v.ok()) return v.error();
    check.props.emplace_back(keep_key(key), std::move(v).value());
  }
  const std::optional<NodeKind> one = n.labels.size() == 1 ? std::optional<NodeKind>(n.labels[0]) : std::nullopt;
  if (n.var) {
    const auto it = scope.vars.find(*n.var);
    if (it != scope.vars.end()) {
      check.slot = it->second;
      check.bound = true;
      return check;
    }
  }
  check.slot = new_slot(one);
  if (n.var) scope.vars[*n.var] = check.slot;
  if (fresh) fresh->push_back(check.slot);
  return check;
}

Status Planner::pattern_steps(const GPattern& p, Scope& scope, std::vector<Step>& steps, std::vector<int32_t>* fresh) {
  if (p.path_var) return Error("named paths are not supported (" + *p.path_var + " = ...)");
  // Start from the first node already bound, so that a pattern joined to
  // earlier ones walks out from the rows it is given instead of scanning.
  size_t anchor = 0;
  for (size_t i = 0; i < p.nodes.size(); ++i)
    if (p.nodes[i].var && scope.vars.count(*p.nodes[i].var)) {
      anchor = i;
      break;
    }
  Step scan;
  scan.k = Step::K::Scan;
  Result<NodeCheck> first = node_check(p.nodes[anchor], scope, fresh, "MATCH");
  if (!first.ok()) return first.error();
  scan.node = std::move(first).value();
  if (!scan.node.bound && scan.node.labels.size() == 1 && caches_)
    scan.node.list = caches_->label_nodes(scan.node.labels[0]);
  steps.push_back(std::move(scan));
  std::vector<int32_t> node_slots(p.nodes.size(), -1);
  node_slots[anchor] = steps.back().node.slot;
  const auto expand = [&](size_t from, size_t to, const GRelPat& r, bool reversed) -> Status {
    Step s;
    s.k = Step::K::Expand;
    s.from = node_slots[from];
    s.types = r.types;
    s.var_length = r.var_length;
    s.min_hops = r.min_hops;
    s.max_hops = r.max_hops;
    if (r.undirected) s.dir = Dir::Both;
    else s.dir = (r.incoming != reversed) ? Dir::In : Dir::Out;
    if (r.var) {
      if (scope.vars.count(*r.var)) return Error("relationship variable " + *r.var + " is bound twice");
      s.rel_slot = new_slot();
      scope.vars[*r.var] = s.rel_slot;
      if (fresh) fresh->push_back(s.rel_slot);
    }
    Result<NodeCheck> n = node_check(p.nodes[to], scope, fresh, "MATCH");
    if (!n.ok()) return n.error();
    s.node = std::move(n).value();
    node_slots[to] = s.node.slot;
    steps.push_back(std::move(s));
    return {};
  };
  for (size_t i = anchor; i + 1 < p.nodes.size(); ++i)
    if (Status s = expand(i, i + 1, p.rels[i], false); !s.ok()) return s;
  for (size_t i = anchor; i-- > 0;)
    if (Status s = expand(i + 1, i, p.rels[i], true); !s.ok()) return s;
  return {};
}

Status Planner::match(const GClause& c, Scope& scope, bool ranked) {
  const bool optional = c.kind == GClause::Kind::OptionalMatch;
  std::vector<Step> steps;
  std::vector<int32_t> fresh;
  for (const GPattern& p : c.patterns)
    if (Status s = pattern_steps(p, scope, steps, &fresh); !s.ok()) return s;
  if (c.where) {
    Result<CExpr> w = compile(*c.where, scope, "WHERE", nullptr);
    if (!w.ok()) return w.error();
    Step f;
    f.k = Step::K::Filter;
    f.expr = w.value();
    steps.push_back(std::move(f));
    if (ranked && ranks(*w)) {
      Step r;
      r.k = Step::K::Rank;
      r.expr = std::move(w).value();
      steps.push_back(std::move(r));
    }
  }
  if (!optional) {
    for (Step& s : steps) plan_.steps.push_back(std::move(s));
    return {};
  }
  Step opt;
  opt.k = Step::K::Optional;
  opt.inner = std::move(steps);
  opt.null_slots = std::move(fresh);
  plan_.steps.push_back(std::move(opt));
  return {};
}

// How the first road names an ORDER BY item in its messages.
std::string order_text(const GExpr& e) {
  if (e.kind == GExpr::Kind::Var) return e.name;
  if (e.kind == GExpr::Kind::Prop && e.args[0]->kind == GExpr::Kind::Var) return e.args[0]->name + "." + e.name;
  return "item";
}

// The first road's column name for an item it knows (a variable, a
// property, count(*), an aggregate of either), else the text as written.
std::string column_name(const GItem& item) {
  if (item.alias) return *item.alias;
  const GExpr& e = *item.expr;
  const auto simple = [](const GExpr& x) -> std::optional<std::string> {
    if (x.kind == GExpr::Kind::Var) return x.name;
    if (x.kind == GExpr::Kind::Prop && x.args[0]->kind == GExpr::Kind::Var) return x.args[0]->name + "." + x.name;
    return std::nullopt;
  };
  if (std::optional<std::string> s = simple(e)) return *s;
  if (e.kind == GExpr::Kind::CountStar) return "count(*)";
  if (e.kind == GExpr::Kind::Call && !e.distinct && e.args.size() == 1 &&
      (e.name == "count" || e.name == "min" || e.name == "max" || e.name == "sum" || e.name == "avg"))
    if (std::optional<std::string> s = simple(*e.args[0])) return e.name + "(" + *s + ")";
  return item.text;
}

Status Planner::projection(const GProjection& p, Scope& scope, bool is_return) {
  const std::string_view clause = is_return ? "RETURN" : "WITH";
  Scope next;
  if (p.star) {
    next = scope;
    if (is_return)
      for (const auto& [name, slot] : scope.vars) {
        plan_.columns.push_back(name);
        plan_.out_slots.push_back(slot);
      }
  }
  bool aggregated = false;
  for (const GItem& item : p.items) aggregated = aggregated || has_aggregate(*item.expr);
  std::vector<int32_t> outs;
  std::vector<std::string> names;
  for (const GItem& item : p.items) {
    std::string name = column_name(item);
    if (!is_return && !item.alias && item.expr->kind != GExpr::Kind::Var)
      return Error("WITH " + item.text + " needs an alias (WITH expression AS name)");
    std::optional<NodeKind> label;
    if (item.expr->kind == GExpr::Kind::Var)
      if (const auto it = scope.vars.find(item.expr->name); it != scope.vars.end())
        label = slot_labels_[static_cast<size_t>(it->second)];
    outs.push_back(new_slot(label));
    names.push_back(std::move(name));
  }
  if (is_return) {
    for (size_t c = 0; c < names.size(); ++c) {
      for (const std::string& earlier : plan_.columns)
        if (earlier == names[c]) return Error("RETURN has two columns named " + names[c]);
      plan_.columns.push_back(names[c]);
      plan_.out_slots.push_back(outs[c]);
    }
  }
  if (aggregated) {
    Step agg;
    agg.k = Step::K::Aggregate;
    agg.sort_groups = is_return && first_dialect_;
    Step post;
    post.k = Step::K::Project;
    for (size_t i = 0; i < p.items.size(); ++i) {
      const GExpr& e = *p.items[i].expr;
      if (!has_aggregate(e)) {
        Result<CExpr> x = compile(e, scope, clause, nullptr);
        if (!x.ok()) return x.error();
        agg.key_sources.push_back(x->k == CExpr::K::Slot ? x->slot : -1);
        agg.exprs.push_back(std::move(x).value());
        agg.outs.push_back(outs[i]);
        continue;
      }
      Result<CExpr> x = compile(e, scope, clause, &agg.aggs);
      if (!x.ok()) return x.error();
      post.exprs.push_back(std::move(x).value());
      post.outs.push_back(outs[i]);
    }
    plan_.steps.push_back(std::move(agg));
    plan_.steps.push_back(std::move(post));
  } else {
    Step proj;
    proj.k = Step::K::Project;
    for (size_t i = 0; i < p.items.size(); ++i) {
      Result<CExpr> x = compile(*p.items[i].expr, scope, clause, nullptr);
      if (!x.ok()) return x.error();
      proj.exprs.push_back(std::move(x).value());
      proj.outs.push_back(outs[i]);
    }
    plan_.steps.push_back(std::move(proj));
  }
  for (size_t i = 0; i < p.items.size(); ++i) {
    const std::string name = p.items[i].alias ? *p.items[i].alias
                             : (p.items[i].expr->kind == GExpr::Kind::Var ? p.items[i].expr->name : names[i]);
    next.vars[name] = outs[i];
  }
  if (!p.order_by.empty()) {
    // ORDER BY sees the projection's names and, over the same rows, what
    // the projection read; an item written again is that item's column.
    Scope both = scope;
    for (const auto& [name, slot] : next.vars) both.vars[name] = slot;
    Step sort;
    sort.k = Step::K::Sort;
    for (const GOrder& o : p.order_by) {
      std::optional<int32_t> same;
      for (size_t i = 0; i < p.items.size() && !same; ++i)
        if (same_expr(o.expr.get(), p.items[i].expr.get())) same = outs[i];
      CExpr key;
      if (same) {
        key.k = CExpr::K::Slot;
        key.slot = *same;
      } else {
        if (aggregated && has_aggregate(*o.expr))
          return Error("ORDER BY " + std::string("an aggregate that is not a RETURN item"));
        Result<CExpr> x = compile(*o.expr, aggregated ? next : both, "ORDER BY", nullptr);
        if (!x.ok()) {
          if (aggregated && is_return)
            return Error("ORDER BY " + order_text(*o.expr) + " is neither a RETURN alias nor a grouping item of RETURN");
          return x.error();
        }
        key = std::move(x).value();
      }
      sort.exprs.push_back(std::move(key));
      sort.desc.push_back(o.desc);
    }
    plan_.steps.push_back(std::move(sort));
  }
  if (p.distinct) {
    Step d;
    d.k = Step::K::Distinct;
    d.outs = outs;
    if (p.star)
      for (const auto& [name, slot] : scope.vars) d.outs.push_back(slot);
    plan_.steps.push_back(std::move(d));
  }
  if (p.skip) {
    Result<uint64_t> n = count(*p.skip, "SKIP");
    if (!n.ok()) return n.error();
    if (*n > 0) {
      Step s;
      s.k = Step::K::Skip;
      s.count = *n;
      plan_.steps.push_back(std::move(s));
    }
  }
  if (p.limit) {
    Result<uint64_t> n = count(*p.limit, "LIMIT");
    if (!n.ok()) return n.error();
    Step s;
    s.k = Step::K::Limit;
    s.count = *n;
    plan_.steps.push_back(std::move(s));
  }
  scope = std::move(next);
  if (p.where) {
    Result<CExpr> w = compile(*p.where, scope, "WHERE", nullptr);
    if (!w.ok()) return w.error();
    Step f;
    f.k = Step::K::Filter;
    f.expr = std::move(w).value();
    plan_.steps.push_back(std::move(f));
  }
  return {};
}

Status Planner::query(const GQuery& q) {
  Scope scope;
  // The first road ranks the rows of its one MATCH ... WHERE by the
  // conditions they meet when RETURN has no ORDER BY and no aggregate; so
  // does this road, for that shape of query only.
  first_shape_ = q.clauses.size() == 2 && q.clauses[0].kind == GClause::Kind::Match;
  const bool ranked = first_shape_ && q.clauses[1].projection.order_by.empty() &&
                      std::none_of(q.clauses[1].projection.items.begin(), q.clauses[1].projection.items.end(),
                                   [](const GItem& i) { return has_aggregate(*i.expr); });
  for (const GClause& c : q.clauses) {
    switch (c.kind) {
      case GClause::Kind::Match:
      case GClause::Kind::OptionalMatch:
        if (Status s = match(c, scope, ranked); !s.ok()) return s;
        break;
      case GClause::Kind::Unwind: {
        Result<CExpr> e = compile(*c.unwind, scope, "UNWIND", nullptr);
        if (!e.ok()) return e.error();
        Step s;
        s.k = Step::K::Unwind;
        s.expr = std::move(e).value();
        s.slot = new_slot();
        scope.vars[c.alias] = s.slot;
        plan_.steps.push_back(std::move(s));
        break;
      }
      case GClause::Kind::With:
      case GClause::Kind::Return:
        if (Status s = projection(c.projection, scope, c.kind == GClause::Kind::Return); !s.ok()) return s;
        break;
    }
  }
  return {};
}

}  // namespace

Result<GeneralPlanPtr> plan_general(const GQuery& q, const Params& params, const PlanCaches* caches,
                                    bool first_dialect) {
  GeneralPlanPtr plan(new GeneralPlan());
  auto* p = const_cast<GeneralPlan*>(plan.get());
  Planner planner(params, caches, *p, first_dialect);
  if (Status s = planner.query(q); !s.ok()) return s.error();
  return plan;
}

Result<QueryResult> run_general(const GraphView& g, const GeneralPlan& plan, PropReader& props) {
  props.reset(g.node_count(), plan.keys);
  Ctx c{g, props, {}, {}, std::nullopt};
  QueryResult out;
  out.columns = plan.columns;
  OutputOp sink(c, plan, out);
  std::vector<std::unique_ptr<Op>> ops;
  Op* head = build_chain(c, plan, plan.steps, &sink, ops);
  Row row(plan.width);
  head->push(row);
  if (c.error) return *c.error;
  if (cancel_requested()) return Error("cancelled");
  head->finish();
  if (c.error) return *c.error;
  return out;
}

Result<QueryResult> execute_general(const GraphView& g, std::string_view text, const Params& params) {
  Result<GQuery> q = parse_general(text, true, nullptr);
  if (!q.ok()) return q.error();
  Result<GeneralPlanPtr> plan = plan_general(*q, params, nullptr, parse(text, true).ok());
  if (!plan.ok()) return plan.error();
  PropReader props;
  return run_general(g, **plan, props);
}

}  // namespace vyr::query

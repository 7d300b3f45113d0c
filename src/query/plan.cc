#include "query/plan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

#include <map>

#include "query/regex.h"
#include "query/text.h"

namespace vyr::query {

namespace {

// A needle with this many pairs or fewer is searched pair by pair: a few
// substring searches cost less than hashing every pair of the text.
constexpr size_t MAX_SEARCHED_PAIRS = 8;

// Calls f on every pair of consecutive characters of `s`, as a view, until
// f returns true; returns whether it did.
template <class F>
bool any_pair(std::string_view s, F&& f) {
  if (s.empty()) return false;
  size_t first = 0;
  size_t second = fuzzy_char_len(s, 0);
  while (second < s.size()) {
    const size_t end = second + fuzzy_char_len(s, second);
    if (f(s.substr(first, end - first))) return true;
    first = second;
    second = end;
  }
  return false;
}

uint16_t ascii_pair_code(std::string_view pair) {
  return static_cast<uint16_t>(static_cast<unsigned char>(pair[0]) << 8 | static_cast<unsigned char>(pair[1]));
}

}  // namespace

PreparedPattern::PreparedPattern(StrOp op_, std::string_view pattern) : op(op_) {
  to_lower(pattern, lowered);
  if (op != StrOp::Fuzzy) return;
  size_t pairs = 0;
  any_pair(lowered, [&](std::string_view) { return ++pairs > MAX_SEARCHED_PAIRS; });
  if (pairs <= MAX_SEARCHED_PAIRS) return;
  pair_set = true;
  any_pair(lowered, [&](std::string_view pair) {
    if (pair.size() == 2) ascii_pairs.set(ascii_pair_code(pair));
    else other_pairs.insert(pair);
    return false;
  });
}

bool PreparedPattern::contained_in(std::string_view t) const {
  switch (op) {
    case StrOp::StartsWith: return t.starts_with(lowered);
    case StrOp::Contains: return t.find(lowered) != std::string_view::npos;
    case StrOp::EndsWith: return t.ends_with(lowered);
    case StrOp::Fuzzy: return fuzzy_in(t);
  }
  return false;
}

bool PreparedPattern::fuzzy_in(std::string_view t) const {
  if (!pair_set) return fuzzy_contains(t, lowered);
  // A pair of two single-byte characters is two bytes; any other pair is
  // longer, since a character of several bytes never counts as one byte.
  const bool others = !other_pairs.empty();
  return any_pair(t, [&](std::string_view pair) {
    if (pair.size() == 2) return ascii_pairs.test(ascii_pair_code(pair));
    return others && other_pairs.count(pair) != 0;
  });
}

namespace {

uint64_t hash_slot(uint64_t key, int shift) { return (key * 0x9E3779B97F4A7C15ULL) >> shift; }

// The integer a number holds exactly, if any.
std::optional<int64_t> as_integer(const Number& n) {
  if (n.is_int) return n.i;
  if (!(n.f >= -9223372036854775808.0 && n.f < 9223372036854775808.0) || std::trunc(n.f) != n.f) return std::nullopt;
  return static_cast<int64_t>(n.f);
}

uint64_t bits_of(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

}  // namespace

void FlatSet64::build(const std::vector<uint64_t>& keys) {
  size_t capacity = 16;
  while (capacity < keys.size() * 2) capacity *= 2;
  shift_ = 64 - std::countr_zero(capacity);
  slots_.assign(capacity, EMPTY);
  for (uint64_t key : keys) {
    if (key == EMPTY) {
      has_empty_ = true;
      continue;
    }
    for (size_t at = static_cast<size_t>(hash_slot(key, shift_));; at = (at + 1) & (capacity - 1)) {
      if (slots_[at] == key) break;
      if (slots_[at] == EMPTY) {
        slots_[at] = key;
        break;
      }
    }
  }
}

bool FlatSet64::contains(uint64_t key) const {
  if (key == EMPTY) return has_empty_;
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  for (size_t at = static_cast<size_t>(hash_slot(key, shift_));; at = (at + 1) & mask) {
    if (slots_[at] == key) return true;
    if (slots_[at] == EMPTY) return false;
  }
}

void NumberSet::build(const std::vector<Number>& values) {
  std::vector<uint64_t> ints, floats;
  for (const Number& n : values) {
    const double d = n.is_int ? static_cast<double>(n.i) : n.f;
    if (std::isnan(d)) continue;
    if (max_ < min_) min_ = max_ = d;
    min_ = std::min(min_, d);
    max_ = std::max(max_, d);
    if (const std::optional<int64_t> i = as_integer(n)) ints.push_back(static_cast<uint64_t>(*i));
    else floats.push_back(bits_of(n.f));
  }
  ints_.build(ints);
  floats_.build(floats);
}

bool NumberSet::contains(const Number& n) const {
  // Rounding to a double keeps order, so no member is ever pruned here.
  const double d = n.is_int ? static_cast<double>(n.i) : n.f;
  if (!(d >= min_ && d <= max_)) return false;  // NaN too
  if (const std::optional<int64_t> i = as_integer(n)) return ints_.contains(static_cast<uint64_t>(*i));
  return floats_.contains(bits_of(n.f));
}

PreparedIn::PreparedIn(const std::vector<Literal>& items) {
  std::vector<Number> values;
  for (const Literal& lit : items) {
    switch (lit.v.index()) {
      case 0: values.push_back(Number{true, std::get<int64_t>(lit.v), 0}); break;
      case 1: values.push_back(Number{false, 0, std::get<double>(lit.v)}); break;
      case 2: texts.insert(std::get<std::string>(lit.v)); break;
      case 3: (std::get<bool>(lit.v) ? has_true : has_false) = true; break;
      default: break;  // a bound None equals nothing
    }
  }
  numbers.build(values);
}

std::optional<size_t> resolve_var(const Query& q, std::string_view var) {
  const auto& nodes = q.pattern.nodes;
  for (size_t p = 0; p < nodes.size(); ++p)
    if (nodes[p].var && *nodes[p].var == var) return p;
  return std::nullopt;
}

namespace {

std::string_view type_name(const Value& v) {
  switch (v.v.index()) {
    case 0: return "None";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "float";
    case 4: return "str";
    case 5: return "list";
    default: return "node";
  }
}

Error wrong_kind(const std::string& name, std::string_view what, std::string_view kinds, const Value& v) {
  std::string got(type_name(v));
  if (const auto* i = std::get_if<int64_t>(&v.v)) got += " " + std::to_string(*i);
  return Error("parameter $" + name + ": " + std::string(what) + " expects " + std::string(kinds) + ", got " + got);
}

std::optional<Literal> scalar_literal(const Value& v) {
  switch (v.v.index()) {
    case 0: return Literal{NullLiteral{}};
    case 1: return Literal{std::get<bool>(v.v)};
    case 2: return Literal{std::get<int64_t>(v.v)};
    case 3: return Literal{std::get<double>(v.v)};
    case 4: return Literal{std::get<std::string>(v.v)};
    default: return std::nullopt;
  }
}

// Translates the syntax tree into the bound tree: parameters by value,
// variables by position, patterns compiled, caches attached.
class Binder {
 public:
  Binder(const Query& q, const Params& params, const PlanCaches* caches) : q_(q), params_(params), caches_(caches) {}

  Result<const Value*> find(const std::string& name) const {
    const auto it = params_.find(name);
    if (it == params_.end()) return Error("missing parameter $" + name);
    return &it->second;
  }

  // A literal as written, or its parameter's scalar value (None: Null).
  Result<Literal> scalar(const Literal& lit, std::string_view what) const {
    if (!lit.is_param()) return lit;
    const std::string& name = std::get<ParamRef>(lit.v).name;
    Result<const Value*> v = find(name);
    if (!v.ok()) return v.error();
    std::optional<Literal> out = scalar_literal(**v);
    if (!out) return wrong_kind(name, what, "a str, int, float, bool or None", **v);
    return std::move(*out);
  }

  Status count(const std::optional<std::string>& name, std::string_view clause, std::optional<uint64_t>& out) const {
    if (!name) return {};
    Result<const Value*> v = find(*name);
    if (!v.ok()) return v.error();
    const auto* i = std::get_if<int64_t>(&(*v)->v);
    if (!i || *i < 0) return wrong_kind(*name, clause, "a non-negative int", **v);
    out = static_cast<uint64_t>(*i);
    return {};
  }

  // Recursion follows the tree's depth, which the parser bounds.
  Result<std::unique_ptr<BoundExpr>> expr(const Expr& e) {
    auto out = std::make_unique<BoundExpr>();
    Status status = std::visit([&](const auto& x) { return bind_node(x, *out); }, e.v);
    if (!status.ok()) return status.error();
    return out;
  }

 private:
  Status bind_node(const Expr::Infix& x, BoundExpr& out) {
    Result<std::unique_ptr<BoundExpr>> lhs = expr(*x.lhs);
    if (!lhs.ok()) return lhs.error();
    Result<std::unique_ptr<BoundExpr>> rhs = expr(*x.rhs);
    if (!rhs.ok()) return rhs.error();
    out.v = BoundExpr::Infix{std::move(lhs).value(), x.op, std::move(rhs).value()};
    return {};
  }
  Status bind_node(const Expr::Not& x, BoundExpr& out) {
    Result<std::unique_ptr<BoundExpr>> operand = expr(*x.operand);
    if (!operand.ok()) return operand.error();
    out.v = BoundExpr::Not{std::move(operand).value()};
    return {};
  }
  Status bind_node(const Expr::Prop& x, BoundExpr& out) {
    BoundExpr::Prop p;
    p.key = x.key;
    const std::optional<size_t> pos = resolve_var(q_, x.var);
    if (pos && *pos <= static_cast<size_t>(INT32_MAX)) p.position = static_cast<int32_t>(*pos);
    if (const std::optional<NodeKind> kind = one_label(p.position); kind && !is_record_key(x.key))
      p.column = column(*kind, x.key);
    out.v = p;
    return {};
  }
  Status bind_node(const Expr::Lit& x, BoundExpr& out) {
    Result<Literal> lit = scalar(x.value, "a comparison");
    if (!lit.ok()) return lit.error();
    out.v = BoundExpr::Lit{std::move(lit).value()};
    return {};
  }
  Status bind_node(const Expr::StrPred& x, BoundExpr& out) {
    Result<std::unique_ptr<BoundExpr>> lhs = expr(*x.lhs);
    if (!lhs.ok()) return lhs.error();
    const std::string* text = &x.pattern_text;
    if (x.param) {
      Result<const Value*> v = find(*x.param);
      if (!v.ok()) return v.error();
      static constexpr std::string_view WHAT[] = {"STARTS WITH", "CONTAINS", "ENDS WITH", "FUZZY"};
      text = std::get_if<std::string>(&(*v)->v);
      if (!text && !(*v)->is_null())
        return wrong_kind(*x.param, WHAT[static_cast<size_t>(x.op)], "a str or None", **v);
    }
    BoundExpr::StrPred p{std::move(lhs).value(), nullptr};
    if (text) p.pattern = std::make_unique<const PreparedPattern>(x.op, *text);
    // The names' lowered cache serves a prepared pattern over names.
    if (auto* prop = std::get_if<BoundExpr::Prop>(&p.lhs->v); prop && prop->key == "name" && p.pattern)
      prop->lowered_names = lowered_names();
    out.v = std::move(p);
    return {};
  }
  Status bind_node(const Expr::IsNull& x, BoundExpr& out) {
    Result<std::unique_ptr<BoundExpr>> operand = expr(*x.operand);
    if (!operand.ok()) return operand.error();
    out.v = BoundExpr::IsNull{std::move(operand).value(), x.want_null};
    return {};
  }
  Status bind_node(const Expr::In& x, BoundExpr& out) {
    Result<std::unique_ptr<BoundExpr>> lhs = expr(*x.lhs);
    if (!lhs.ok()) return lhs.error();
    BoundExpr::In in{std::move(lhs).value(), {}, nullptr};
    in.items.reserve(x.items.size());
    for (const Literal& item : x.items) {
      Result<Literal> lit = scalar(item, "an IN list item");
      if (!lit.ok()) return lit.error();
      in.items.push_back(std::move(lit).value());
    }
    if (x.list_param) {
      Result<const Value*> v = find(*x.list_param);
      if (!v.ok()) return v.error();
      // IN None holds for nothing, as IN [].
      if (!(*v)->is_null()) {
        const auto* items = std::get_if<List>(&(*v)->v);
        if (!items) return wrong_kind(*x.list_param, "IN", "a list or None", **v);
        in.items.reserve(items->size());
        for (const Value& item : *items) {
          std::optional<Literal> lit = scalar_literal(item);
          if (!lit) return wrong_kind(*x.list_param, "IN", "a list of str, int, float, bool or None", item);
          in.items.push_back(std::move(*lit));
        }
      }
    }
    if (in.items.size() >= MIN_HASHED_IN_LIST) in.set = std::make_unique<const PreparedIn>(in.items);
    out.v = std::move(in);
    return {};
  }
  Status bind_node(const Expr::Regex& x, BoundExpr& out) {
    Result<std::unique_ptr<BoundExpr>> lhs = expr(*x.lhs);
    if (!lhs.ok()) return lhs.error();
    const std::string* text = &x.pattern_text;
    if (x.param) {
      Result<const Value*> v = find(*x.param);
      if (!v.ok()) return v.error();
      text = std::get_if<std::string>(&(*v)->v);
      if (!text && !(*v)->is_null()) return wrong_kind(*x.param, "=~", "a str or None", **v);
    }
    BoundExpr::Regex r{std::move(lhs).value(), nullptr};
    if (text) {
      Result<std::shared_ptr<const re2::RE2>> m = compile_regex(*text);
      if (!m.ok()) return x.param ? Error("parameter $" + *x.param + ": " + m.error().message()) : m.error();
      r.matcher = std::move(m).value();
    }
    out.v = std::move(r);
    return {};
  }

 public:
  // The one label of the node pattern at `pos`, if it names exactly one.
  std::optional<NodeKind> one_label(int64_t pos) const {
    if (pos < 0 || static_cast<size_t>(pos) >= q_.pattern.nodes.size()) return std::nullopt;
    const std::vector<NodeKind>& labels = q_.pattern.nodes[static_cast<size_t>(pos)].labels;
    if (labels.size() != 1) return std::nullopt;
    return labels[0];
  }
  // Keys read from the node record, never from a column.
  static bool is_record_key(std::string_view key) { return key == "name" || key == "kind"; }

  // Asked once per label and key: a column is built for the second query
  // that wants it.
  const PropColumn* column(NodeKind kind, const std::string& key) {
    if (!caches_) return nullptr;
    auto [it, fresh] = asked_.try_emplace({kind, key}, nullptr);
    if (fresh) it->second = caches_->column(kind, key);
    return it->second;
  }
  const LoweredNames* lowered_names() {
    if (!caches_) return nullptr;
    if (!names_asked_) names_ = caches_->lowered_names();
    names_asked_ = true;
    return names_;
  }

 private:
  const Query& q_;
  const Params& params_;
  const PlanCaches* caches_;
  std::map<std::pair<NodeKind, std::string>, const PropColumn*> asked_;
  const LoweredNames* names_ = nullptr;
  bool names_asked_ = false;
};

// Calls f on every Prop of a bound tree.
template <class F>
void for_each_prop(const BoundExpr& root, F&& f) {
  std::vector<const BoundExpr*> todo{&root};
  while (!todo.empty()) {
    const BoundExpr* x = todo.back();
    todo.pop_back();
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, BoundExpr::Infix>) {
            todo.push_back(v.rhs.get());
            todo.push_back(v.lhs.get());
          } else if constexpr (std::is_same_v<T, BoundExpr::Not> || std::is_same_v<T, BoundExpr::IsNull>) {
            todo.push_back(v.operand.get());
          } else if constexpr (std::is_same_v<T, BoundExpr::Prop>) {
            f(v);
          } else if constexpr (!std::is_same_v<T, BoundExpr::Lit>) {
            todo.push_back(v.lhs.get());
          }
        },
        x->v);
  }
}

// Whether the relevance ranking can tell matches apart: only when an OR
// joins conditions of the WHERE clause. A match that passes a pure
// conjunction satisfies every condition of it, so all matches score alike
// and the ranking keeps their order.
bool ranking_separates(const BoundExpr& where) {
  std::vector<const BoundExpr*> todo{&where};
  while (!todo.empty()) {
    const BoundExpr* x = todo.back();
    todo.pop_back();
    const auto* in = std::get_if<BoundExpr::Infix>(&x->v);
    if (!in || (in->op != BinOp::And && in->op != BinOp::Or)) continue;
    if (in->op == BinOp::Or) return true;
    todo.push_back(in->lhs.get());
    todo.push_back(in->rhs.get());
  }
  return false;
}

// The node patterns (bit p for pattern p, the first 64 only) through which
// `e` reads JSON members in such a way that it is false whenever all of
// those reads are Null. A filter may read through them provisionally
// (props.h): a match it rejects stays rejected whatever the texts turn out
// to be, so only the matches it keeps need their nodes settled.
// The pattern a JSON member read names, as a bit; 0 for anything else
// ("name" and "kind" come from the node record and are never Null).
uint64_t json_read_position(const BoundExpr& e) {
  const auto* p = std::get_if<BoundExpr::Prop>(&e.v);
  if (!p || p->key == "name" || p->key == "kind") return 0;
  return p->position >= 0 && p->position < 64 ? uint64_t{1} << p->position : 0;
}

// Nesting beyond this is answered conservatively (no position), which only
// costs speed, so the walk may recurse.
constexpr int MAX_ANALYSED_DEPTH = 64;

uint64_t null_rejecting(const BoundExpr& e, int depth) {
  if (depth > MAX_ANALYSED_DEPTH) return 0;
  switch (e.v.index()) {
    case 0: {
      const auto& in = std::get<BoundExpr::Infix>(e.v);
      if (in.op == BinOp::And) return null_rejecting(*in.lhs, depth + 1) | null_rejecting(*in.rhs, depth + 1);
      if (in.op == BinOp::Or) return null_rejecting(*in.lhs, depth + 1) & null_rejecting(*in.rhs, depth + 1);
      // A comparison with a Null side is false, <> included.
      return json_read_position(*in.lhs) | json_read_position(*in.rhs);
    }
    case 2: return json_read_position(e);  // a Null condition is false
    case 4: return json_read_position(*std::get<BoundExpr::StrPred>(e.v).lhs);
    case 5: {
      const auto& p = std::get<BoundExpr::IsNull>(e.v);
      return p.want_null ? 0 : json_read_position(*p.operand);
    }
    case 6: return json_read_position(*std::get<BoundExpr::In>(e.v).lhs);
    case 7: return json_read_position(*std::get<BoundExpr::Regex>(e.v).lhs);
    default: return 0;  // NOT, literals
  }
}

}  // namespace

namespace {

// Every JSON key the query can read, in the order the engine first needs
// them: inline maps (read during matching), WHERE, then RETURN and ORDER BY.
void plan_keys(const Query& q, Plan& plan) {
  for (const NodePat& n : plan.pattern.nodes)
    for (const auto& [key, lit] : n.props) plan.keys.push_back(key);
  if (plan.where) for_each_prop(*plan.where, [&](const BoundExpr::Prop& p) { plan.keys.push_back(p.key); });
  plan.matching = plan.keys.size();
  for (const ReturnItem& r : q.returns)
    if (r.prop) plan.keys.push_back(*r.prop);
  for (const OrderItem& o : q.order_by)
    if (o.prop) plan.keys.push_back(*o.prop);
}

Status plan_order(const Query& q, Plan& plan) {
  for (const OrderItem& item : q.order_by) {
    if (plan.aggregated) {
      // A RETURN alias first, then a grouping item written as in RETURN.
      std::optional<size_t> column;
      for (size_t c = 0; c < q.returns.size() && !column; ++c)
        if (!item.prop && q.returns[c].alias == item.var) column = c;
      for (size_t c = 0; c < q.returns.size() && !column; ++c) {
        const ReturnItem& r = q.returns[c];
        if (!r.agg && r.var == item.var && r.prop == item.prop) column = c;
      }
      if (!column) {
        const std::string written = item.prop ? item.var + "." + *item.prop : item.var;
        return Error("ORDER BY " + written + " is neither a RETURN alias nor a grouping item of RETURN");
      }
      plan.row_order.push_back({*column, item.desc});
      continue;
    }
    std::string_view var = item.var;
    const std::optional<std::string>* prop = &item.prop;
    if (!item.prop) {
      for (const ReturnItem& r : q.returns) {
        if (r.alias && *r.alias == item.var) {
          var = r.var;
          prop = &r.prop;
          break;
        }
      }
    }
    const std::optional<size_t> pos = resolve_var(q, var);
    if (!pos) return Error("ORDER BY references unknown variable " + item.var);
    plan.order_keys.push_back({*pos, *prop, item.desc});
  }
  return {};
}

}  // namespace

namespace {

// The comparison that holds when `op`'s operands trade sides: 5 < x is x > 5.
BinOp mirrored(BinOp op) {
  switch (op) {
    case BinOp::Lt: return BinOp::Gt;
    case BinOp::Le: return BinOp::Ge;
    case BinOp::Gt: return BinOp::Lt;
    case BinOp::Ge: return BinOp::Le;
    default: return op;
  }
}

std::optional<Number> number_literal(const BoundExpr& e) {
  const auto* lit = std::get_if<BoundExpr::Lit>(&e.v);
  if (!lit) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(&lit->value.v)) return Number{true, *i, 0};
  if (const auto* d = std::get_if<double>(&lit->value.v)) return Number{false, 0, *d};
  return std::nullopt;
}

const BoundExpr::Prop* column_prop(const BoundExpr& e) {
  const auto* p = std::get_if<BoundExpr::Prop>(&e.v);
  return p && p->column && p->position >= 0 ? p : nullptr;
}

// The WHERE as ColumnTests, when every condition of it is a comparison
// between a Prop that has a column and a number literal, joined by AND;
// empty otherwise.
std::vector<ColumnTest> column_tests(const Plan& plan) {
  if (!plan.where) return {};
  std::vector<ColumnTest> tests;
  std::vector<const BoundExpr*> todo{&*plan.where};
  while (!todo.empty()) {
    const BoundExpr* x = todo.back();
    todo.pop_back();
    const auto* in = std::get_if<BoundExpr::Infix>(&x->v);
    if (!in || in->op == BinOp::Or) return {};
    if (in->op == BinOp::And) {
      todo.push_back(in->rhs.get());
      todo.push_back(in->lhs.get());
      continue;
    }
    const BoundExpr::Prop* prop = column_prop(*in->lhs);
    std::optional<Number> value = number_literal(*in->rhs);
    BinOp op = in->op;
    if (!prop || !value) {
      prop = column_prop(*in->rhs);
      value = number_literal(*in->lhs);
      op = mirrored(op);
    }
    if (!prop || !value) return {};
    tests.push_back({prop->column, static_cast<size_t>(prop->position), op, *value});
  }
  return tests;
}

std::vector<std::string> column_names(const Query& q) {
  std::vector<std::string> names;
  for (const ReturnItem& r : q.returns) {
    if (r.alias) {
      names.push_back(*r.alias);
    } else if (r.count_star) {
      names.emplace_back("count(*)");
    } else {
      std::string base = r.prop ? r.var + "." + *r.prop : r.var;
      names.push_back(r.agg ? std::string(agg_name(*r.agg)) + "(" + base + ")" : std::move(base));
    }
  }
  return names;
}

}  // namespace

Result<Plan> make_plan(const Query& q, const Params& params, const PlanCaches* caches) {
  Plan plan;
  plan.query = &q;
  Binder binder(q, params, caches);
  plan.pattern = q.pattern;
  for (NodePat& n : plan.pattern.nodes) {
    for (auto& [key, lit] : n.props) {
      Result<Literal> bound = binder.scalar(lit, "a property map");
      if (!bound.ok()) return bound.error();
      lit = std::move(bound).value();
    }
  }
  if (q.where_clause) {
    Result<std::unique_ptr<BoundExpr>> where = binder.expr(*q.where_clause);
    if (!where.ok()) return where.error();
    plan.where = std::move(**where);
  }
  plan.skip = q.skip;
  plan.limit = q.limit;
  if (Status s = binder.count(q.skip_param, "SKIP", plan.skip); !s.ok()) return s.error();
  if (Status s = binder.count(q.limit_param, "LIMIT", plan.limit); !s.ok()) return s.error();

  plan.columns = column_names(q);
  // A row is a mapping by column name: a second column of one name would
  // silently lose the first.
  for (size_t c = 0; c < plan.columns.size(); ++c)
    for (size_t d = 0; d < c; ++d)
      if (plan.columns[c] == plan.columns[d]) return Error("RETURN has two columns named " + plan.columns[c]);
  for (const ReturnItem& r : q.returns) plan.aggregated = plan.aggregated || r.agg.has_value();
  plan_keys(q, plan);
  for (const ReturnItem& r : q.returns) plan.return_positions.push_back(resolve_var(q, r.var));
  if (Status s = plan_order(q, plan); !s.ok()) return s.error();
  for (OrderKey& key : plan.order_keys)
    if (const std::optional<NodeKind> kind = binder.one_label(static_cast<int64_t>(key.position));
        kind && key.prop && !Binder::is_record_key(*key.prop))
      key.column = binder.column(*kind, *key.prop);
  plan.column_tests = column_tests(plan);

  plan.hops = std::min(q.pattern.rels.size(), q.pattern.nodes.size() - 1);
  plan.filter_at = plan.hops + 1;
  if (plan.where) {
    const BoundExpr& where = *plan.where;
    // Filtering right after the last node pattern WHERE reads is bound keeps
    // exactly the bindings, in the same order, that filtering after the last
    // hop would: later hops only extend a binding, and WHERE never looks at
    // what they add.
    size_t last = 0;
    for_each_prop(where, [&](const BoundExpr::Prop& p) {
      if (p.position >= 0) last = std::max(last, static_cast<size_t>(p.position));
      if (p.key == "name") plan.texts.name = true;
      else if (p.key != "kind") plan.texts.props = true;
    });
    plan.filter_at = std::min(last, plan.hops);
    plan.provisional = null_rejecting(where, 0);
    // Bindings at the filter are filter_at + 1 nodes wide.
    if (plan.filter_at + 1 < 64) plan.provisional &= (uint64_t{1} << (plan.filter_at + 1)) - 1;
    plan.ranks = ranking_separates(where);
  }

  plan.defer = plan.limit.has_value() && !q.distinct && !plan.aggregated;
  // When the rows are also the first matches in match order (no ORDER BY,
  // and a WHERE whose ranking keeps the order), the matches past SKIP +
  // LIMIT change nothing. At least one is kept, so that the RETURN items are
  // still checked against a match. Later hops multiply or drop what the
  // filter keeps, so only a filter that is the last stage may stop early.
  if (plan.defer && plan.where && q.order_by.empty() && !plan.ranks && plan.filter_at == plan.hops) {
    const uint64_t skip = plan.skip.value_or(0);
    const uint64_t limit = *plan.limit;
    if (limit < std::numeric_limits<size_t>::max() - skip)
      plan.enough = static_cast<size_t>(std::max<uint64_t>(skip + limit, 1));
  }
  return plan;
}

}  // namespace vyr::query

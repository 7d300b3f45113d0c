#include "query/plan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

#include "query/ordering.h"
#include "query/parser.h"
#include "query/predicates.h"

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

uint64_t number_key(double d) {
  if (d == 0) d = 0.0;  // -0.0 equals 0.0
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

}  // namespace

void NumberSet::build(const std::vector<double>& values) {
  size_t capacity = 16;
  while (capacity < values.size() * 2) capacity *= 2;
  shift_ = 64 - std::countr_zero(capacity);
  slots_.assign(capacity, EMPTY);
  for (double d : values) {
    if (std::isnan(d)) continue;
    if (max_ < min_) min_ = max_ = d;
    min_ = std::min(min_, d);
    max_ = std::max(max_, d);
    const uint64_t key = number_key(d);
    for (size_t at = static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);; at = (at + 1) & (capacity - 1)) {
      if (slots_[at] == key) break;
      if (slots_[at] == EMPTY) {
        slots_[at] = key;
        break;
      }
    }
  }
}

bool NumberSet::contains(double d) const {
  if (!(d >= min_ && d <= max_)) return false;  // NaN too
  const uint64_t key = number_key(d);
  const size_t mask = slots_.size() - 1;
  for (size_t at = static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);; at = (at + 1) & mask) {
    if (slots_[at] == key) return true;
    if (slots_[at] == EMPTY) return false;
  }
}

PreparedIn::PreparedIn(const std::vector<Literal>& items) {
  std::vector<double> values;
  for (const Literal& lit : items) {
    switch (lit.v.index()) {
      case 0: values.push_back(static_cast<double>(std::get<int64_t>(lit.v))); break;
      case 1: values.push_back(std::get<double>(lit.v)); break;
      case 2: texts.insert(std::get<std::string>(lit.v)); break;
      case 3: (std::get<bool>(lit.v) ? has_true : has_false) = true; break;
      default: break;  // a bound None equals nothing
    }
  }
  numbers.build(values);
}

namespace {

// Calls f on every expression of the tree, parents before children.
template <class F>
void for_each_expr(Expr& root, F&& f) {
  std::vector<Expr*> todo{&root};
  while (!todo.empty()) {
    Expr* x = todo.back();
    todo.pop_back();
    f(*x);
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Expr::Infix>) {
            todo.push_back(v.rhs.get());
            todo.push_back(v.lhs.get());
          } else if constexpr (std::is_same_v<T, Expr::Not> || std::is_same_v<T, Expr::IsNull>) {
            todo.push_back(v.operand.get());
          } else if constexpr (!std::is_same_v<T, Expr::Lit> && !std::is_same_v<T, Expr::Prop>) {
            todo.push_back(v.lhs.get());
          }
        },
        x->v);
  }
}

template <class F>
void for_each_prop(const Expr& e, F&& f) {
  for_each_expr(const_cast<Expr&>(e), [&](const Expr& x) {
    if (const auto* p = std::get_if<Expr::Prop>(&x.v)) f(*p);
  });
}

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

class Binder {
 public:
  explicit Binder(const Params& params) : params_(params) {}

  Result<const Value*> find(const std::string& name) const {
    const auto it = params_.find(name);
    if (it == params_.end()) return Error("missing parameter $" + name);
    return &it->second;
  }

  // A scalar where a literal stands; None becomes the Null literal.
  Status scalar(Literal& lit, std::string_view what) const {
    if (!lit.is_param()) return {};
    const std::string name = std::get<ParamRef>(lit.v).name;
    Result<const Value*> v = find(name);
    if (!v.ok()) return v.error();
    std::optional<Literal> out = scalar_literal(**v);
    if (!out) return wrong_kind(name, what, "a str, int, float, bool or None", **v);
    lit = std::move(*out);
    return {};
  }

  static std::optional<Literal> scalar_literal(const Value& v) {
    switch (v.v.index()) {
      case 0: return Literal{NullLiteral{}};
      case 1: return Literal{std::get<bool>(v.v)};
      case 2: return Literal{std::get<int64_t>(v.v)};
      case 3: return Literal{std::get<double>(v.v)};
      case 4: return Literal{std::get<std::string>(v.v)};
      default: return std::nullopt;
    }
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

  Status expr(Expr& e) const {
    Status status;
    for_each_expr(e, [&](Expr& x) {
      if (!status.ok()) return;
      if (auto* lit = std::get_if<Expr::Lit>(&x.v)) {
        status = scalar(lit->value, "a comparison");
      } else if (auto* p = std::get_if<Expr::StrPred>(&x.v)) {
        status = pattern(*p);
      } else if (auto* r = std::get_if<Expr::Regex>(&x.v)) {
        status = regex(*r);
      } else if (auto* in = std::get_if<Expr::In>(&x.v)) {
        status = list(*in);
      }
    });
    return status;
  }

 private:
  Status pattern(Expr::StrPred& p) const {
    if (!p.param) return {};
    Result<const Value*> v = find(*p.param);
    if (!v.ok()) return v.error();
    static constexpr std::string_view WHAT[] = {"STARTS WITH", "CONTAINS", "ENDS WITH", "FUZZY"};
    if ((*v)->is_null()) {
      p.null_pattern = true;
    } else if (const auto* s = std::get_if<std::string>(&(*v)->v)) {
      p.pattern_text = *s;
    } else {
      return wrong_kind(*p.param, WHAT[static_cast<size_t>(p.op)], "a str or None", **v);
    }
    return {};
  }

  Status regex(Expr::Regex& r) const {
    if (!r.param) return {};
    Result<const Value*> v = find(*r.param);
    if (!v.ok()) return v.error();
    if ((*v)->is_null()) return {};  // no matcher: matches nothing
    const auto* s = std::get_if<std::string>(&(*v)->v);
    if (!s) return wrong_kind(*r.param, "=~", "a str or None", **v);
    Result<std::shared_ptr<const re2::RE2>> m = compile_regex(*s);
    if (!m.ok()) return Error("parameter $" + *r.param + ": " + m.error().message());
    r.matcher = std::move(m).value();
    r.pattern_text = *s;
    return {};
  }

  Status list(Expr::In& in) const {
    for (Literal& item : in.items)
      if (Status s = scalar(item, "an IN list item"); !s.ok()) return s;
    if (!in.list_param) return {};
    Result<const Value*> v = find(*in.list_param);
    if (!v.ok()) return v.error();
    if ((*v)->is_null()) return {};  // IN None holds for nothing, as IN []
    const auto* items = std::get_if<List>(&(*v)->v);
    if (!items) return wrong_kind(*in.list_param, "IN", "a list or None", **v);
    in.items.reserve(items->size());
    for (const Value& item : *items) {
      std::optional<Literal> lit = scalar_literal(item);
      if (!lit) return wrong_kind(*in.list_param, "IN", "a list of str, int, float, bool or None", item);
      in.items.push_back(std::move(*lit));
    }
    return {};
  }

  const Params& params_;
};

}  // namespace

void prepare(Query& q) {
  if (!q.where_clause) return;
  for_each_expr(*q.where_clause, [](Expr& x) {
    if (auto* p = std::get_if<Expr::StrPred>(&x.v)) {
      if (!p->null_pattern) p->prepared = std::make_shared<const PreparedPattern>(p->op, p->pattern_text);
    } else if (auto* in = std::get_if<Expr::In>(&x.v)) {
      if (in->items.size() >= MIN_HASHED_IN_LIST) in->prepared = std::make_shared<const PreparedIn>(in->items);
    }
  });
}

Status bind(Query& q, const Params& params) {
  const Binder binder(params);
  for (NodePat& n : q.pattern.nodes)
    for (auto& [key, lit] : n.props)
      if (Status s = binder.scalar(lit, "a property map"); !s.ok()) return s;
  if (q.where_clause)
    if (Status s = binder.expr(*q.where_clause); !s.ok()) return s;
  if (Status s = binder.count(q.skip_param, "SKIP", q.skip); !s.ok()) return s;
  if (Status s = binder.count(q.limit_param, "LIMIT", q.limit); !s.ok()) return s;
  q.has_params = false;
  prepare(q);
  return {};
}

namespace {

// Every JSON key the query can read, in the order the engine first needs
// them: inline maps (read during matching), WHERE, then RETURN and ORDER BY.
void plan_keys(const Query& q, Plan& plan) {
  for (const NodePat& n : q.pattern.nodes)
    for (const auto& [key, lit] : n.props) plan.keys.push_back(key);
  if (q.where_clause) for_each_prop(*q.where_clause, [&](const Expr::Prop& p) { plan.keys.push_back(p.key); });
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

Result<Plan> make_plan(const Query& q) {
  Plan plan;
  plan.query = &q;
  for (const ReturnItem& r : q.returns) plan.aggregated = plan.aggregated || r.agg.has_value();
  plan_keys(q, plan);
  for (const ReturnItem& r : q.returns) plan.return_positions.push_back(resolve_var(q, r.var));
  if (Status s = plan_order(q, plan); !s.ok()) return s.error();

  plan.hops = std::min(q.pattern.rels.size(), q.pattern.nodes.size() - 1);
  plan.filter_at = plan.hops + 1;
  if (q.where_clause) {
    const Expr& where = *q.where_clause;
    // Filtering right after the last node pattern WHERE reads is bound keeps
    // exactly the bindings, in the same order, that filtering after the last
    // hop would: later hops only extend a binding, and WHERE never looks at
    // what they add.
    size_t last = 0;
    for_each_prop(where, [&](const Expr::Prop& p) {
      if (const std::optional<size_t> pos = resolve_var(q, p.var)) last = std::max(last, *pos);
      if (p.key == "name") plan.texts.name = true;
      else if (p.key != "kind") plan.texts.props = true;
    });
    plan.filter_at = std::min(last, plan.hops);
    plan.provisional = null_rejecting_positions(where, q);
    // Bindings at the filter are filter_at + 1 nodes wide.
    if (plan.filter_at + 1 < 64) plan.provisional &= (uint64_t{1} << (plan.filter_at + 1)) - 1;
    plan.ranks = ranking_separates(where);
  }

  plan.defer = q.limit.has_value() && !q.distinct && !plan.aggregated;
  // When the rows are also the first matches in match order (no ORDER BY,
  // and a WHERE whose ranking keeps the order), the matches past SKIP +
  // LIMIT change nothing. At least one is kept, so that the RETURN items are
  // still checked against a match. Later hops multiply or drop what the
  // filter keeps, so only a filter that is the last stage may stop early.
  if (plan.defer && q.where_clause && q.order_by.empty() && !plan.ranks && plan.filter_at == plan.hops) {
    const uint64_t skip = q.skip.value_or(0);
    const uint64_t limit = *q.limit;
    if (limit < std::numeric_limits<size_t>::max() - skip)
      plan.enough = static_cast<size_t>(std::max<uint64_t>(skip + limit, 1));
  }
  return plan;
}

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

std::optional<double> number_literal(const Expr& e) {
  const auto* lit = std::get_if<Expr::Lit>(&e.v);
  if (!lit) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(&lit->value.v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&lit->value.v)) return *d;
  return std::nullopt;
}

const Expr::Prop* column_prop(const Expr& e) {
  const auto* p = std::get_if<Expr::Prop>(&e.v);
  return p && p->column && p->position >= 0 ? p : nullptr;
}

}  // namespace

void use_column_tests(Plan& plan) {
  plan.column_tests.clear();
  const Query& q = *plan.query;
  if (!q.where_clause) return;
  std::vector<ColumnTest> tests;
  std::vector<const Expr*> todo{&*q.where_clause};
  while (!todo.empty()) {
    const Expr* x = todo.back();
    todo.pop_back();
    const auto* in = std::get_if<Expr::Infix>(&x->v);
    if (!in || in->op == BinOp::Or) return;
    if (in->op == BinOp::And) {
      todo.push_back(in->rhs.get());
      todo.push_back(in->lhs.get());
      continue;
    }
    const Expr::Prop* prop = column_prop(*in->lhs);
    std::optional<double> value = number_literal(*in->rhs);
    BinOp op = in->op;
    if (!prop || !value) {
      prop = column_prop(*in->rhs);
      value = number_literal(*in->lhs);
      op = mirrored(op);
    }
    if (!prop || !value) return;
    tests.push_back({prop->column, static_cast<size_t>(prop->position), op, *value});
  }
  plan.column_tests = std::move(tests);
}

}  // namespace vyr::query

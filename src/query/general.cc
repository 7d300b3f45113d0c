/*
 * Plans and runs queries of the general dialect. A Planner walks the parsed clauses in order,
 * keeping a Scope that maps each variable to a slot of a flat row. Every new binding, projected
 * item or aggregate takes the next slot, so width ends as the row width. MATCH becomes scan and
 * expand steps with the WHERE conditions placed among them; WITH and RETURN become a projection or
 * an aggregation, followed by sort, distinct, skip and limit steps. run_general resets the
 * property reader with the plan's keys and hands the steps to run_steps, whose rows come out of
 * out_slots under the plan's column names.
 */
#include "query/general.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "query/functions.h"
#include "query/general_parser.h"
#include "query/parser.h"
#include "query/regex.h"
#include "query/row_ops.h"
#include "query/text.h"
#include "query/value_ops.h"

namespace vyr::query {

using namespace rows;

struct GeneralPlan {
  std::vector<Step> steps;
  // The number of slots per row: new_slot hands out 0, 1, 2, ... and leaves the count here.
  size_t width = 0;
  std::vector<std::string> columns;
  // Parallel to columns: the slot that each output column reads.
  std::vector<int32_t> out_slots;
  // The property keys the plan reads; its expressions and the reader hold
  // views of them.
  std::vector<std::unique_ptr<std::string>> key_store;
  std::vector<std::string_view> keys;
};

// Defined here, where GeneralPlan is complete, so that the handle's deleter can delete it.
void GeneralPlanDelete::operator()(const GeneralPlan* p) const { delete p; }

namespace {

// Maps count(*) and calls named count, collect, sum, avg, min or max to their aggregate; any other
// call is not an aggregate.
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

// Searches the whole expression tree. Null children, such as open slice bounds or map-projection
// shorthands, are skipped.
bool has_aggregate(const GExpr& e) {
  if (aggregate_of(e)) return true;
  for (const GExprPtr& a : e.args)
    if (a && has_aggregate(*a)) return true;
  return false;
}

// Structural equality, used to match ORDER BY items to projected ones. Kind, operator, name, flags
// and keys must agree; literal values are compared only for literals; children are compared
// recursively. Two nulls are equal.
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

// Maps each variable name to its slot. std::less<> allows heterogeneous lookup, and the map keeps
// the names sorted.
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
  // Records the single label known for the slot, if any, at the same index, so slot_labels_ always
  // has width entries.
  int32_t new_slot(std::optional<NodeKind> label = std::nullopt) {
    slot_labels_.push_back(label);
    return static_cast<int32_t>(plan_.width++);
  }
  // Deduplicates keys by linear search, so each distinct key is stored once and every expression
  // naming it shares the same view.
  std::string_view keep_key(const std::string& key) {
    for (const std::string_view k : plan_.keys)
      if (k == key) return k;
    plan_.key_store.push_back(std::make_unique<std::string>(key));
    plan_.keys.push_back(*plan_.key_store.back());
    return plan_.keys.back();
  }
  // A missing parameter is an error at planning time; a found value is returned by copy.
  Result<Value> param(const std::string& name) const {
    const auto it = params_.find(name);
    if (it == params_.end()) return Error("missing parameter $" + name);
    return it->second;
  }

  // With `aggs`, aggregate calls become slots of the aggregation they add
  // there; without, an aggregate is an error.
  Result<CExpr> compile(const GExpr& e, const Scope& scope, std::string_view clause, std::vector<AggCall>* aggs);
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

// Accepts a non-negative integer literal or integer parameter. A parameter of another type, or a
// negative one, gets an error naming its type by the variant's alternative index; any other
// expression is rejected.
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

Result<CExpr> Planner::compile(const GExpr& e, const Scope& scope, std::string_view clause, std::vector<AggCall>* aggs) {
  CExpr out;
  // Each child is compiled recursively with the same scope, clause name and aggregate list.
  const auto sub = [&](const GExpr& a) { return compile(a, scope, clause, aggs); };
  const auto all_args = [&]() -> Status {
    for (const GExprPtr& a : e.args) {
      Result<CExpr> x = sub(*a);
      if (!x.ok()) return x.error();
      out.args.push_back(std::move(x).value());
    }
    return {};
  };
  // An aggregate becomes a read of a fresh slot that the aggregation step fills. Its argument is
  // compiled with no aggregate list, so a nested aggregate fails; count(*) has no argument.
  if (std::optional<Agg> agg = aggregate_of(e)) {
    if (!aggs) return Error("aggregate " + (e.kind == GExpr::Kind::CountStar ? std::string("count(*)") : e.name + "()") +
                            " is not allowed in " + std::string(clause));
    AggCall agg_call;
    agg_call.fn = *agg;
    agg_call.distinct = e.distinct;
    if (*agg != Agg::CountStar) {
      if (e.args.size() != 1) return Error(e.name + "() takes one argument");
      if (has_aggregate(*e.args[0])) return Error("an aggregate inside an aggregate");
      Result<CExpr> arg = compile(*e.args[0], scope, clause, nullptr);
      if (!arg.ok()) return arg.error();
      agg_call.arg = std::move(arg).value();
    }
    agg_call.slot = new_slot();
    out.k = CExpr::K::Slot;
    out.slot = agg_call.slot;
    aggs->push_back(std::move(agg_call));
    return out;
  }
  switch (e.kind) {
    case GExpr::Kind::Literal:
      out.k = CExpr::K::Const;
      // Chooses by the literal variant's alternative: integer, float, text or boolean. Any other
      // alternative leaves the constant at its default.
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
      // The parameter's value is stored into the compiled expression now, at planning time.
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
      // A property read from a slot with one known label may use that label's cached column; the
      // name and kind keys never do.
      if (out.args[0].k == CExpr::K::Slot && caches_ && e.name != "name" && e.name != "kind")
        if (const std::optional<NodeKind> kind = slot_labels_[static_cast<size_t>(out.args[0].slot)])
          out.column = caches_->column(*kind, e.name);
      return out;
    }
    case GExpr::Kind::Op: {
      if (Status s = all_args(); !s.ok()) return s.error();
      out.k = CExpr::K::Op;
      out.op = e.op;
      // When the right operand is a constant text, the regex or string pattern is prepared once
      // during planning. A bad regex fails the plan, and a non-text, non-null constant after =~ is
      // an error.
      if (out.args.size() == 2 && out.args[1].k == CExpr::K::Const) {
        const auto* text = std::get_if<std::string>(&out.args[1].constant.v);
        if (e.op == GOp::Regex && text) {
          Result<std::shared_ptr<const re2::RE2>> m = compile_regex(*text);
          if (!m.ok()) return m.error();
          out.regex = std::move(m).value();
        } else if (text && (e.op == GOp::StartsWith || e.op == GOp::EndsWith || e.op == GOp::Contains || e.op == GOp::Fuzzy)) {
          static constexpr StrOp OPS[] = {StrOp::StartsWith, StrOp::EndsWith, StrOp::Contains, StrOp::Fuzzy};
          // Indexing OPS by distance from StartsWith requires StartsWith, EndsWith, Contains and
          // Fuzzy to be consecutive GOp values in that order.
          out.pattern = std::make_shared<const PreparedPattern>(OPS[static_cast<int>(e.op) - static_cast<int>(GOp::StartsWith)], *text);
        } else if (e.op == GOp::Regex && !out.args[1].constant.is_null()) {
          return Error("=~ expects a text pattern");
        }
      }
      return out;
    }
    case GExpr::Kind::Call: {
      const FnInfo* info = find_function(e.name);
      if (!info) return Error("unknown function " + e.name);
      // Arity is checked against the table bounds before the arguments are compiled, so call can
      // index the arguments without checks.
      if (e.args.size() < info->min_args || e.args.size() > info->max_args)
        return Error(e.name + "() takes " + std::to_string(info->min_args) +
                     (info->max_args != info->min_args ? " or more" : "") + " arguments, got " + std::to_string(e.args.size()));
      // Aggregates were handled above, so DISTINCT here is on an ordinary call and is refused.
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
      // Each missing bound becomes a placeholder, so bound positions stay fixed.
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
      // With .*, the map also takes all properties of the variable's slot.
      if (e.all_props) out.all_props_of = it->second;
      // A null argument stands for a shorthand key. It is compiled as a property read of the
      // variable's slot under keys[i], with the same cached-column rule as a plain property.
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
  // Inline property values are compiled before the node's own variable is bound, so they can read
  // only variables bound earlier.
  for (const auto& [key, value] : n.props) {
    Result<CExpr> v = compile(*value, scope, clause, nullptr);
    if (!v.ok()) return v.error();
    check.props.emplace_back(keep_key(key), std::move(v).value());
  }
  const std::optional<NodeKind> one = n.labels.size() == 1 ? std::optional<NodeKind>(n.labels[0]) : std::nullopt;
  if (n.var) {
    const auto it = scope.vars.find(*n.var);
    // A variable already in scope reuses its slot and marks the check bound, so the step tests
    // that row value instead of binding a new one.
    if (it != scope.vars.end()) {
      check.slot = it->second;
      check.bound = true;
      return check;
    }
  }
  // Otherwise a new slot is made, labelled only when the pattern names exactly one label, and
  // reported to `fresh` when a list is given.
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
  // The anchor is the first node whose variable is already bound, or the first node when none is.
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
  // An unbound scan of one label takes that label's cached node list when caches are given.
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
      // A relationship variable cannot join to an earlier binding, so naming it twice is an error.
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
  // Expands rightward from the anchor to the last node, then leftward back to the first, so every
  // hop starts at a node that already has a slot.
  for (size_t i = anchor; i + 1 < p.nodes.size(); ++i)
    if (Status s = expand(i, i + 1, p.rels[i], false); !s.ok()) return s;
  for (size_t i = anchor; i-- > 0;)
    if (Status s = expand(i + 1, i, p.rels[i], true); !s.ok()) return s;
  return {};
}

// The conditions of an AND tree, left to right.
void split_and(const CExpr& e, std::vector<CExpr>& out) {
  // Flattens nested ANDs, so (a AND b) AND c yields a, b, c; OR and other operators stay whole.
  if (e.k == CExpr::K::Op && e.op == GOp::And) {
    split_and(e.args[0], out);
    split_and(e.args[1], out);
    return;
  }
  out.push_back(e);
}

// The slots an expression reads.
void slots_read(const CExpr& e, std::vector<int32_t>& out) {
  if (e.k == CExpr::K::Slot) out.push_back(e.slot);
  // A map projection with .* reads its variable's slot as well.
  if (e.all_props_of >= 0) out.push_back(e.all_props_of);
  for (const CExpr& a : e.args) slots_read(a, out);
}

// Whether a pattern step binds one of `slots`.
bool binds_any(const Step& s, const std::vector<int32_t>& slots) {
  for (int32_t slot : slots)
    if ((!s.node.bound && s.node.slot == slot) || (s.rel_slot >= 0 && s.rel_slot == slot)) return true;
  return false;
}

Status Planner::match(const GClause& c, Scope& scope, bool ranked) {
  const bool optional = c.kind == GClause::Kind::OptionalMatch;
  std::vector<Step> steps;
  std::vector<int32_t> fresh;
  // All patterns of the clause add steps to one list, so a later pattern can anchor on variables
  // of an earlier one.
  for (const GPattern& p : c.patterns)
    if (Status s = pattern_steps(p, scope, steps, &fresh); !s.ok()) return s;
  if (c.where) {
    Result<CExpr> w = compile(*c.where, scope, "WHERE", nullptr);
    if (!w.ok()) return w.error();
    // Each condition joined by AND runs as soon as the steps have bound
    // what it reads (a product's rating is tested before its offers are
    // walked); a row a condition drops is one no later step could keep.
    std::vector<CExpr> conditions;
    split_and(*w, conditions);
    std::vector<std::vector<Step>> before(steps.size() + 1);
    for (CExpr& cond : conditions) {
      std::vector<int32_t> read;
      slots_read(cond, read);
      // A condition goes just after the last step that binds any slot it reads; at 0 it reads only
      // earlier bindings and runs before the first step. With a scan of a and an expand to b, a
      // condition on a alone lands at 1, between the two.
      size_t at = 0;
      for (size_t i = 0; i < steps.size(); ++i)
        if (binds_any(steps[i], read)) at = i + 1;
      Step f;
      f.k = Step::K::Filter;
      f.expr = std::move(cond);
      before[at].push_back(std::move(f));
    }
    std::vector<Step> placed;
    for (size_t i = 0; i <= steps.size(); ++i) {
      for (Step& f : before[i]) placed.push_back(std::move(f));
      if (i < steps.size()) placed.push_back(std::move(steps[i]));
    }
    steps = std::move(placed);
    // The whole WHERE also becomes a final Rank step when the query is ranked and ranks() accepts
    // the expression.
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
  // An OPTIONAL MATCH wraps its steps in one Optional step, together with the slots it freshly
  // bound as null_slots.
  Step opt;
  opt.k = Step::K::Optional;
  opt.inner = std::move(steps);
  opt.null_slots = std::move(fresh);
  plan_.steps.push_back(std::move(opt));
  return {};
}

// How the first road names an ORDER BY item in its messages.
std::string order_text(const GExpr& e) {
  // Variables, and properties of variables, are named as written; anything else is "item".
  if (e.kind == GExpr::Kind::Var) return e.name;
  if (e.kind == GExpr::Kind::Prop && e.args[0]->kind == GExpr::Kind::Var) return e.args[0]->name + "." + e.name;
  return "item";
}

// The first road's column name for an item it knows (a variable, a
// property, count(*), an aggregate of either), else the text as written.
std::string column_name(const GItem& item) {
  // count(n.age) is named "count(n.age)", but count(DISTINCT n.age), collect(n) and n.age + 1 keep
  // their written text.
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
  // With *, the new scope starts as a copy of the old one. RETURN * adds one column per variable,
  // in the map's sorted name order and ahead of the listed items.
  if (p.star) {
    next = scope;
    if (is_return)
      for (const auto& [name, slot] : scope.vars) {
        plan_.columns.push_back(name);
        plan_.out_slots.push_back(slot);
      }
  }
  bool aggregated = false;
  // A single aggregate item makes the whole projection an aggregation.
  for (const GItem& item : p.items) aggregated = aggregated || has_aggregate(*item.expr);
  std::vector<int32_t> outs;
  std::vector<std::string> names;
  for (const GItem& item : p.items) {
    std::string name = column_name(item);
    // WITH needs an alias unless the item is a bare variable, which keeps its own name.
    if (!is_return && !item.alias && item.expr->kind != GExpr::Kind::Var)
      return Error("WITH " + item.text + " needs an alias (WITH expression AS name)");
    std::optional<NodeKind> label;
    // A bare variable carries its single known label to the new slot, so property reads after WITH
    // can still use cached columns.
    if (item.expr->kind == GExpr::Kind::Var)
      if (const auto it = scope.vars.find(item.expr->name); it != scope.vars.end())
        label = slot_labels_[static_cast<size_t>(it->second)];
    outs.push_back(new_slot(label));
    names.push_back(std::move(name));
  }
  if (is_return) {
    for (size_t c = 0; c < names.size(); ++c) {
      // Each name is compared with all earlier columns, including those added by *, and a
      // duplicate is an error.
      for (const std::string& earlier : plan_.columns)
        if (earlier == names[c]) return Error("RETURN has two columns named " + names[c]);
      plan_.columns.push_back(names[c]);
      plan_.out_slots.push_back(outs[c]);
    }
  }
  if (aggregated) {
    Step agg;
    agg.k = Step::K::Aggregate;
    // Groups are sorted only for RETURN, and only when the query also parses in the first dialect.
    agg.sort_groups = is_return && first_dialect_;
    Step post;
    post.k = Step::K::Project;
    for (size_t i = 0; i < p.items.size(); ++i) {
      const GExpr& e = *p.items[i].expr;
      if (!has_aggregate(e)) {
        Result<CExpr> x = compile(e, scope, clause, nullptr);
        if (!x.ok()) return x.error();
        // Non-aggregate items are the grouping keys. key_sources holds the slot of each key that
        // is a plain slot read, and -1 for the others.
        agg.key_sources.push_back(x->k == CExpr::K::Slot ? x->slot : -1);
        agg.exprs.push_back(std::move(x).value());
        agg.outs.push_back(outs[i]);
        continue;
      }
      // Aggregate items compile against the aggregation's own call list, and the Project step
      // after it computes them from the slots that aggregation fills; sum(x) * 2 reads the sum's
      // slot and doubles it.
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
  // The new scope names each item by its alias, else by its variable name, else by its column
  // name. Unless * kept the old names, only these survive the projection.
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
      // An ORDER BY item written like a projection item sorts on that item's output slot, without
      // being compiled again.
      for (size_t i = 0; i < p.items.size() && !same; ++i)
        if (same_expr(o.expr.get(), p.items[i].expr.get())) same = outs[i];
      CExpr key;
      if (same) {
        key.k = CExpr::K::Slot;
        key.slot = *same;
      } else {
        if (aggregated && has_aggregate(*o.expr))
          return Error("ORDER BY " + std::string("an aggregate that is not a RETURN item"));
        // After an aggregation only the projected names are visible. Without one, both scopes are
        // visible, and the projection's names win on a clash.
        Result<CExpr> x = compile(*o.expr, aggregated ? next : both, "ORDER BY", nullptr);
        if (!x.ok()) {
          // After a RETURN aggregation, a compile failure is reported in the first road's wording.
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
    // With *, DISTINCT also compares the old variables' slots, not only the listed items.
    if (p.star)
      for (const auto& [name, slot] : scope.vars) d.outs.push_back(slot);
    plan_.steps.push_back(std::move(d));
  }
  if (p.skip) {
    Result<uint64_t> n = count(*p.skip, "SKIP");
    if (!n.ok()) return n.error();
    // SKIP 0 adds no step, while LIMIT always adds one, even LIMIT 0.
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
  // The WHERE of a WITH runs after the projection and compiles against the new scope, so it sees
  // only projected names.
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
  // Ranking needs the first-dialect shape plus a second clause whose projection has no ORDER BY
  // and no aggregate item.
  const bool ranked = first_shape_ && q.clauses[1].projection.order_by.empty() &&
                      std::none_of(q.clauses[1].projection.items.begin(), q.clauses[1].projection.items.end(),
                                   [](const GItem& i) { return has_aggregate(*i.expr); });
  for (const GClause& c : q.clauses) {
    switch (c.kind) {
      case GClause::Kind::Match:
      case GClause::Kind::OptionalMatch:
        if (Status s = match(c, scope, ranked); !s.ok()) return s;
        break;
      // UNWIND binds its alias to a fresh slot, replacing any variable of that name already in
      // scope.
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
  // The handle points to a const plan, so the planner fills it through a cast before it is
  // returned. On a planning error the handle is dropped and its deleter frees the plan.
  auto* p = const_cast<GeneralPlan*>(plan.get());
  Planner planner(params, caches, *p, first_dialect);
  if (Status s = planner.query(q); !s.ok()) return s.error();
  return plan;
}

Result<QueryResult> run_general(const GraphView& g, const GeneralPlan& plan, PropReader& props) {
  // The reader is reset with the node count and the plan's keys before any step reads a property.
  props.reset(g.node_count(), plan.keys);
  Ctx c{g, props, {}, {}, std::nullopt};
  Result<std::vector<std::vector<Value>>> rows = run_steps(c, plan.steps, plan.width, plan.out_slots);
  if (!rows.ok()) return rows.error();
  QueryResult out;
  out.columns = plan.columns;
  out.rows = std::move(rows).value();
  return out;
}

Result<QueryResult> execute_general(const GraphView& g, std::string_view text, const Params& params) {
  Result<GQuery> q = parse_general(text, true, nullptr);
  if (!q.ok()) return q.error();
  // The text is also parsed by the first dialect's parser, and whether that succeeds becomes the
  // flag that sorts RETURN groups. No caches are given, so scans and property reads use no cached
  // lists or columns.
  Result<GeneralPlanPtr> plan = plan_general(*q, params, nullptr, parse(text, true).ok());
  if (!plan.ok()) return plan.error();
  PropReader props;
  return run_general(g, **plan, props);
}

}  // namespace vyr::query

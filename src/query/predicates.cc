/*
 * Evaluates the plan's bound WHERE tree for one binding of node patterns. eval_bool walks AND, OR
 * and NOT on the Execution's reusable stack and hands every other node to eval_leaf, whose
 * operands come from eval_scalar_view: an open graph's cached column first, else the Execution's
 * property reader. Reads through the positions set in ex.provisional are provisional;
 * settle_matched later checks those nodes and evaluates the filter again with strict reads when
 * any read fell. The Execution's stack, lowered-text scratch and provisional mask are the only
 * state touched.
 */
#include "query/predicates.h"

#include <vector>

#include <re2/re2.h>

#include "query/columns.h"
#include "query/plan.h"
#include "query/text.h"

namespace vyr::query {

namespace {

// The mask has 64 bits, so positions 64 and above are never provisional; testing pos first also
// keeps the shift below 64.
bool provisional_at(const Execution& ex, size_t pos) { return pos < 64 && (ex.provisional >> pos & 1) != 0; }

// A Prop or Lit used as a condition: true unless Null or Bool false.
bool truthy(const PropView& v) {
  if (v.kind == PropView::Kind::Null) return false;
  if (v.kind == PropView::Kind::Bool) return v.b;
  return true;
}

// No order means the values are not comparable, and then only <> holds, as in ColumnTest::verdict:
// 1 against "a" makes = false and <> true.
bool holds(BinOp op, std::optional<int> order) {
  if (!order) return op == BinOp::Ne;
  const int c = *order;
  switch (op) {
    case BinOp::Eq: return c == 0;
    case BinOp::Ne: return c != 0;
    case BinOp::Lt: return c < 0;
    case BinOp::Le: return c <= 0;
    case BinOp::Gt: return c > 0;
    case BinOp::Ge: return c >= 0;
    default: return false;
  }
}

bool str_pred(Execution& ex, const BoundExpr::StrPred& p, Binding b) {
  const PreparedPattern* pattern = p.pattern.get();
  if (!pattern) return false;
  // The cached lowered names are used only when attached and the position lies inside the binding;
  // otherwise the general read below runs.
  if (const auto* prop = std::get_if<BoundExpr::Prop>(&p.lhs->v);
      prop && prop->lowered_names && prop->position >= 0 && static_cast<size_t>(prop->position) < b.size()) {
    // The name is always a text, never read provisionally.
    const std::string_view text = prop->lowered_names->of(b[static_cast<size_t>(prop->position)]);
    // A lowered text shorter than the lowered pattern cannot contain it; FUZZY is exempt because
    // one shared pair of characters is enough.
    if (pattern->op != StrOp::Fuzzy && text.size() < pattern->lowered.size()) return false;
    return pattern->contained_in(text);
  }
  const PropView v = eval_scalar_view(ex, *p.lhs, b);
  if (v.kind != PropView::Kind::Str) return false;
  // Testing the raw length first skips lowering for texts too short to match; ex.lowered is
  // scratch reused across calls.
  if (pattern->too_short(v.s)) return false;
  to_lower(v.s, ex.lowered);
  return pattern->contained_in(ex.lowered);
}

// Every expression that is not AND, OR or NOT: none of them contains a
// condition that is evaluated as one (their operands are only read as values).
bool eval_leaf(Execution& ex, const BoundExpr& e, Binding b) {
  // Indices follow the variant's order: 0 Infix, 2 Prop, 3 Lit, 4 StrPred, 5 IsNull, 6 In, 7
  // Regex.
  switch (e.v.index()) {
    case 0: {  // comparison; AND and OR never get here
      const auto& in = std::get<BoundExpr::Infix>(e.v);
      const PropView lhs = eval_scalar_view(ex, *in.lhs, b);
      // A Null on either side makes the comparison false before any ordering, so NOT of it is
      // true.
      if (lhs.is_null()) return false;
      const PropView rhs = eval_scalar_view(ex, *in.rhs, b);
      if (rhs.is_null()) return false;
      return holds(in.op, compare_values(lhs, rhs));
    }
    case 2:
    case 3: return truthy(eval_scalar_view(ex, e, b));
    case 4: return str_pred(ex, std::get<BoundExpr::StrPred>(e.v), b);
    case 5: {
      const auto& p = std::get<BoundExpr::IsNull>(e.v);
      return eval_scalar_view(ex, *p.operand, b).is_null() == p.want_null;
    }
    case 6: {
      const auto& p = std::get<BoundExpr::In>(e.v);
      const PropView v = eval_scalar_view(ex, *p.lhs, b);
      if (v.is_null()) return false;
      // Long lists answer from the hashed sets; numbers go by exact value, so 2.0 finds an item 2.
      if (const PreparedIn* set = p.set.get()) {
        switch (v.kind) {
          case PropView::Kind::Int:
          case PropView::Kind::Float: return set->numbers.contains(v.exact());
          case PropView::Kind::Str: return set->texts.count(v.s) != 0;
          case PropView::Kind::Bool: return v.b ? set->has_true : set->has_false;
          default: return false;
        }
      }
      // Short lists are scanned item by item with the same equality.
      for (const Literal& lit : p.items)
        if (literal_equals(v, lit)) return true;
      return false;
    }
    case 7: {
      const auto& p = std::get<BoundExpr::Regex>(e.v);
      const PropView v = eval_scalar_view(ex, *p.lhs, b);
      if (v.kind != PropView::Kind::Str || !p.matcher) return false;
      // PartialMatch searches unanchored, so the pattern may match anywhere in the text.
      return RE2::PartialMatch(re2::StringPiece(v.s.data(), v.s.size()), *p.matcher);
    }
    default: return false;
  }
}

}  // namespace

// The caller must pass a position inside the binding; b[pos] is not checked here.
PropView project_at(Execution& ex, Binding b, size_t pos, const std::optional<std::string>& key) {
  if (key) return ex.props.read(ex.g, b[pos], *key, provisional_at(ex, pos));
  return project_view(ex.props, ex.g, b[pos], key);
}

PropView literal_view(const Literal& lit) {
  PropView v;
  switch (lit.v.index()) {
    case 0: v.kind = PropView::Kind::Int; v.i = std::get<int64_t>(lit.v); break;
    case 1: v.kind = PropView::Kind::Float; v.f = std::get<double>(lit.v); break;
    case 2: v.kind = PropView::Kind::Str; v.s = std::get<std::string>(lit.v); break;
    case 3: v.kind = PropView::Kind::Bool; v.b = std::get<bool>(lit.v); break;
    default: break;  // a bound None, or a parameter never bound: Null
  }
  return v;
}

PropView eval_scalar_view(Execution& ex, const BoundExpr& e, Binding b) {
  if (const auto* p = std::get_if<BoundExpr::Prop>(&e.v)) {
    // An unresolved variable or a position past the binding reads as Null.
    if (p->position < 0 || static_cast<size_t>(p->position) >= b.size()) return PropView();
    const auto pos = static_cast<size_t>(p->position);
    if (p->column) {
      PropView v;
      // When the column leaves the node to its text, the read falls through to the reader.
      if (p->column->read(b[pos], &v)) return v;
    }
    return ex.props.read(ex.g, b[pos], p->key, provisional_at(ex, pos));
  }
  if (const auto* lit = std::get_if<BoundExpr::Lit>(&e.v)) return literal_view(lit->value);
  return PropView();
}

std::optional<int> compare_values(const PropView& a, const PropView& b) {
  using K = PropView::Kind;
  if (a.is_number() && b.is_number()) {
    // Ints and floats compare by exact value: 3 against 2.5 gives 1.
    const int c = compare_numbers(a.exact(), b.exact());
    if (c == UNORDERED) return std::nullopt;  // NaN
    return c;
  }
  if (a.kind == K::Str && b.kind == K::Str) {
    const int c = a.s.compare(b.s);
    // The byte comparison's sign is reduced to -1, 0 or 1; booleans below order false before true.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a.kind == K::Bool && b.kind == K::Bool) return static_cast<int>(a.b) - static_cast<int>(b.b);
  return std::nullopt;
}

bool literal_equals(const PropView& v, const Literal& lit) {
  switch (lit.v.index()) {
    case 0: return v.is_number() && compare_numbers(v.exact(), Number{true, std::get<int64_t>(lit.v), 0}) == 0;
    case 1: return v.is_number() && compare_numbers(v.exact(), Number{false, 0, std::get<double>(lit.v)}) == 0;
    case 2: return v.kind == PropView::Kind::Str && v.s == std::get<std::string>(lit.v);
    case 3: return v.kind == PropView::Kind::Bool && v.b == std::get<bool>(lit.v);
    default: return false;  // Null equals nothing
  }
}

bool eval_bool(Execution& ex, const BoundExpr& e, Binding b) {
  const auto* top = std::get_if<BoundExpr::Infix>(&e.v);
  const bool combinator =
      (top && (top->op == BinOp::And || top->op == BinOp::Or)) || std::holds_alternative<BoundExpr::Not>(e.v);
  if (!combinator) return eval_leaf(ex, e, b);
  // stage 0: not yet started; 1: the first operand is done (its result in r)
  std::vector<Execution::Frame>& stack = ex.stack;
  // Frames below base may belong to an outer evaluation, so the loop stops on returning to base
  // instead of at an empty stack.
  const size_t base = stack.size();
  stack.push_back({&e, 0});
  bool r = false;
  while (stack.size() > base) {
    Execution::Frame& f = stack.back();
    if (const auto* in = std::get_if<BoundExpr::Infix>(&f.e->v); in && (in->op == BinOp::And || in->op == BinOp::Or)) {
      if (f.stage == 0) {
        f.stage = 1;
        stack.push_back({in->lhs.get(), 0});
      } else if (f.stage == 1 && r == (in->op == BinOp::And)) {
        f.stage = 2;  // the right side decides
        stack.push_back({in->rhs.get(), 0});
      } else {
        stack.pop_back();
      }
      continue;
    }
    if (const auto* n = std::get_if<BoundExpr::Not>(&f.e->v)) {
      if (f.stage == 0) {
        f.stage = 1;
        stack.push_back({n->operand.get(), 0});
      } else {
        r = !r;
        stack.pop_back();
      }
      continue;
    }
    r = eval_leaf(ex, *f.e, b);
    stack.pop_back();
  }
  return r;
}

bool settle_matched(Execution& ex, uint64_t positions, Binding b) {
  bool stands = true;
  // Each set bit is taken lowest first; settle is called before && so every provisional node is
  // checked, even after one has fallen.
  for (uint64_t bits = positions; bits; bits &= bits - 1) {
    const size_t p = static_cast<size_t>(__builtin_ctzll(bits));
    if (p < b.size()) stands = ex.props.settle(ex.g, b[p]) && stands;
  }
  if (stands) return true;
  // Positions 0 turns provisional reads off, so the filter runs again on strict reads; the guard
  // restores the previous mask on return. The plan must have a WHERE here.
  const ProvisionalReads checked(ex, 0);
  return eval_bool(ex, *ex.plan.where, b);
}

bool settle_match(Execution& ex, const Matches& m, size_t k) {
  // A match that is not waiting on provisional reads passes as it stands.
  return !m.waits(k) || settle_matched(ex, m.provisional, m[k]);
}

}  // namespace vyr::query

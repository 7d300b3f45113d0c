/*
 * Evaluates compiled expressions over a row of slot values with Cypher's null rules. Most
 * operators give null when an operand is null, and type errors go through Ctx::fail, which keeps
 * the first error and yields null so evaluation can go on. eval dispatches on the expression kind,
 * and eval_op, arithmetic and string_test take the operators. property_of and node_prop resolve
 * property reads, trying an attached PropColumn before the node's text. test gives WHERE's
 * two-valued reading on top of eval, score counts the AND/OR conditions that hold, and ranks says
 * whether that count can differ between rows.
 */
#include "query/eval.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <re2/re2.h>

#include "core/json.h"
#include "query/columns.h"
#include "query/functions.h"
#include "query/regex.h"
#include "query/text.h"
#include "query/value_ops.h"

namespace vyr::query::rows {

Value node_prop(Ctx& c, uint32_t idx, std::string_view key, const PropColumn* column) {
  // An index past the node count gives null rather than a read.
  if (idx >= c.g.node_count()) return Value();
  if (column) {
    PropView v;
    // A column entry of READ_NODE makes read() return false, and the node is then read through the
    // reader as usual.
    if (column->read(idx, &v)) return to_value(c.g, v);
  }
  return read_prop(c.props, c.g, idx, key);
}

// Every member of a node: its name, then its JSON properties.
Map node_properties(Ctx& c, uint32_t idx) {
  Map m;
  // The name goes first, and a JSON member also called "name" is skipped, so the name appears
  // once. Props text that is not a JSON object yields the name alone.
  m.push_back({"name", Value(std::string(node_name(c.g, idx)))});
  const std::optional<json::Value> doc = json::parse(c.g.str(c.g.nodes[idx].props));
  if (doc && doc->is_object())
    for (const auto& [key, value] : doc->as_object())
      if (key != "name") m.push_back({key, json_to_value(key, &value)});
  return m;
}

namespace {

Value property_of(Ctx& c, const Value& base, std::string_view key, const PropColumn* column) {
  // Nodes go through node_prop with the column. Maps are searched linearly and the first entry
  // with the key wins. Null and relationships give null, and any other type fails.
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
  // Null is checked before any type check, so null + "a" is null rather than an error.
  if (a.is_null() || b.is_null()) return Value();
  // Add also joins texts, including text with a number. It joins lists, where a side that is not a
  // list is added as one element: [1,2] + 3 gives [1,2,3], and 3 + [1] gives [3,1].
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
  // The symbol is indexed by the op's offset from Add, which needs Add, Sub, Mul, Div and Mod to
  // follow one another in that order in GOp.
  const auto sym = SYMBOL[static_cast<int>(op) - static_cast<int>(GOp::Add)];
  if (!is_number(a) || !is_number(b))
    return c.fail("cannot apply " + std::string(sym) + " to " + std::string(type_name(a)) + " and " + std::string(type_name(b)));
  const auto* ia = std::get_if<int64_t>(&a.v);
  const auto* ib = std::get_if<int64_t>(&b.v);
  // Only two integers take integer arithmetic. Any float operand sends both through double.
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
        // INT64_MIN / -1 does not fit in int64_t, and % with those operands is undefined in C++.
        // Its result is 0, so it is returned directly.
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
  // On the double path, division by zero follows IEEE: 1.0 / 0 gives infinity, and fmod by 0 gives
  // NaN.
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
    // A constant pattern is compiled once into e.regex or e.pattern. Otherwise args[1] is
    // evaluated and compiled for each row.
    std::shared_ptr<const re2::RE2> m = e.regex;
    if (!m) {
      const Value p = eval(c, e.args[1], row);
      const auto* pt = std::get_if<std::string>(&p.v);
      // A pattern that is not text gives null when it or the left side is null, and fails
      // otherwise.
      if (!pt) return p.is_null() || lhs.is_null() ? Value() : c.fail("=~ expects a text pattern");
      Result<std::shared_ptr<const re2::RE2>> compiled = compile_regex(*pt);
      if (!compiled.ok()) return c.fail(compiled.error().message());
      m = *compiled;
    }
    // The pattern is checked before the left side, so a bad pattern fails even when the left side
    // is not text.
    if (!text) return Value();
    return Value(RE2::PartialMatch(re2::StringPiece(text->data(), text->size()), *m));
  }
  std::shared_ptr<const PreparedPattern> pattern = e.pattern;
  if (!pattern) {
    const Value p = eval(c, e.args[1], row);
    const auto* pt = std::get_if<std::string>(&p.v);
    if (!pt || !text) return Value();
    // Indexed by the op's offset from StartsWith, which needs StartsWith, EndsWith, Contains and
    // Fuzzy to follow one another in GOp.
    static constexpr StrOp OPS[] = {StrOp::StartsWith, StrOp::EndsWith, StrOp::Contains, StrOp::Fuzzy};
    pattern = std::make_shared<const PreparedPattern>(OPS[static_cast<int>(e.op) - static_cast<int>(GOp::StartsWith)], *pt);
  }
  if (!text) return Value();
  // too_short rejects before any lowering. The text is then lower-cased into the context's
  // reusable scratch string, and the pattern is tested against that lowered copy.
  if (pattern->too_short(*text)) return Value(false);
  to_lower(*text, c.lowered);
  return Value(pattern->contained_in(c.lowered));
}

Value eval_op(Ctx& c, const CExpr& e, const Row& row) {
  switch (e.op) {
    case GOp::Or:
    case GOp::And:
    case GOp::Xor: {
      const Value a = eval(c, e.args[0], row);
      const auto* x = std::get_if<bool>(&a.v);
      if (!a.is_null() && !x) return c.fail("boolean operator over " + std::string(type_name(a)));
      // Evaluation stops early for true OR x and false AND x, so x is never evaluated and its
      // errors never raised. Otherwise three-valued: null OR true is true, and null AND true is
      // null.
      if (x && e.op == GOp::Or && *x) return Value(true);
      if (x && e.op == GOp::And && !*x) return Value(false);
      const Value b = eval(c, e.args[1], row);
      const auto* y = std::get_if<bool>(&b.v);
      if (!b.is_null() && !y) return c.fail("boolean operator over " + std::string(type_name(b)));
      // XOR has no deciding side, so a null on either side gives null.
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
      // equals gives no answer when equality is unknown, and the comparison is then null for both
      // = and <>.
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
      // Values that order() cannot compare give null rather than an error.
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
        // -INT64_MIN cannot be represented.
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
      // null IN [] is false, and null IN any non-empty list is null.
      if (a.is_null()) return list->empty() ? Value(false) : Value();
      // An item whose equality is unknown makes the result null unless a later item matches: 1 IN
      // [null, 1] is true, and 1 IN [null, 2] is null.
      bool unknown = false;
      for (const Value& item : *list) {
        const std::optional<bool> q = equals(a, item);
        if (q && *q) return Value(true);
        if (!q) unknown = true;
      }
      return unknown ? Value() : Value(false);
    }
    // IS NULL and IS NOT NULL never give null.
    case GOp::IsNull: return Value(eval(c, e.args[0], row).is_null());
    case GOp::IsNotNull: return Value(!eval(c, e.args[0], row).is_null());
  }
  return Value();
}

}  // namespace

Value eval(Ctx& c, const CExpr& e, const Row& row) {
  switch (e.k) {
    case CExpr::K::Const: return e.constant;
    case CExpr::K::Slot: return row[static_cast<size_t>(e.slot)];
    case CExpr::K::Prop: {
      // The column is used only when the base is a slot read directly. A computed base reads the
      // node without it.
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
      // With .*, the map starts from all of a node's properties or a copy of a map; any other
      // non-null base starts empty. Explicit keys then replace a same-named member in place or are
      // appended, so {.*, name: 'x'} keeps name first, holding 'x'.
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
        // A negative index counts from the end. With 3 items, -1 reads item 2 and -4 gives k = -1,
        // which is null. Out of range gives null, not an error.
        const int64_t k = *i < 0 ? n + *i : *i;
        if (k < 0 || k >= n) return Value();
        return (*l)[static_cast<size_t>(k)];
      }
      // A text index reads a property as the dot does, but never through a column.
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
        // An omitted bound is a null constant marked with slot -2 and is skipped, keeping 0 or n.
        // A bound written as null makes the whole slice null.
        if (e.args[1 + k].k == CExpr::K::Const && e.args[1 + k].constant.is_null() && e.args[1 + k].slot == -2) continue;
        const Value v = eval(c, e.args[1 + k], row);
        if (v.is_null()) return Value();
        const auto* i = std::get_if<int64_t>(&v.v);
        if (!i) return c.fail("a list slice needs integer bounds");
        // Negative bounds count from the end, clamped at 0, and positive ones are clamped at n.
        // With 5 items, [-2..10] gives bounds 3 and 5, so two items.
        bounds[k] = *i < 0 ? std::max<int64_t>(0, n + *i) : std::min(*i, n);
      }
      // An end at or before the start gives an empty list, never an error.
      if (bounds[1] <= bounds[0]) return Value(List{});
      return Value(List(l->begin() + bounds[0], l->begin() + bounds[1]));
    }
    case CExpr::K::Case: {
      size_t i = 0;
      Value subject;
      if (e.has_subject) subject = eval(c, e.args[i++], row);
      // args hold the optional subject, then WHEN/THEN pairs, then the optional ELSE. pairs_end
      // stops before the ELSE.
      const size_t pairs_end = e.args.size() - (e.has_else ? 1 : 0);
      for (; i + 1 < pairs_end; i += 2) {
        bool hit;
        if (e.has_subject) {
          const std::optional<bool> q = equals(subject, eval(c, e.args[i], row));
          // With a subject, unknown equality counts as a miss. Without one, only a boolean true
          // hits, and null or any other value falls through.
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
  // AND, OR, XOR and NOT recurse in two-valued form, so NOT of a condition over null holds: with x
  // null, NOT (x > 1) is true. For <>, a null side is false and the other side is not evaluated,
  // while values whose equality is unknown count as different.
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
  // Null is false, a boolean is itself, and any other value, such as 0 or "", holds.
  if (v.is_null()) return false;
  if (const auto* b = std::get_if<bool>(&v.v)) return *b;
  return true;
}

// How many of the AND/OR-joined conditions hold: the first road's ranking.
uint32_t score(Ctx& c, const CExpr& e, const Row& row) {
  // Both AND and OR are summed, so every leaf counts 1 when it holds: in (a OR b) AND c with a and
  // c holding, the score is 2.
  if (e.k == CExpr::K::Op && (e.op == GOp::And || e.op == GOp::Or))
    return score(c, e.args[0], row) + score(c, e.args[1], row);
  return test(c, e, row) ? 1 : 0;
}

bool ranks(const CExpr& e) {
  // Under AND alone, every row that passes WHERE holds every leaf, so all rows score the same.
  // Only an OR lets the counts differ.
  if (e.k != CExpr::K::Op || (e.op != GOp::And && e.op != GOp::Or)) return false;
  return e.op == GOp::Or || ranks(e.args[0]) || ranks(e.args[1]);
}

}  // namespace vyr::query::rows

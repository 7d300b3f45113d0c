/*
 * Implements the general dialect's scalar functions. FUNCTIONS gives each lower-cased name its Fn
 * and argument bounds; find_function returns that entry so the planner can check arity. call
 * evaluates a compiled call against a row: it evaluates the arguments through eval, dispatches on
 * e.fn, and reports type and range errors through Ctx::fail. Strings are UTF-8, and the helpers
 * count and cut by characters by skipping continuation bytes.
 */
#include "query/functions.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "query/text.h"
#include "query/value_ops.h"

namespace vyr::query::rows {
namespace {

// find_function searches this table linearly. "length" is a second name for Size, and coalesce
// admits up to 255 arguments.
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

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "héllo", six bytes long,
// counts 5.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The byte offset of character `chars` of s (s.size() past the end).
size_t char_offset(std::string_view s, int64_t chars) {
  // Stops at the end of s, so a count beyond it yields s.size(). For example, char_offset("héllo",
  // 2) steps over 'h' and then over both bytes of 'é', giving 3.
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

// The blank plus the ASCII controls from tab through carriage return (tab, line feed, vertical
// tab, form feed, carriage return); non-ASCII spaces are not trimmed.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Compares exactly, so the caller must pass the name already lower-cased; the first matching entry
// wins.
const FnInfo* find_function(std::string_view name) {
  for (const FnInfo& f : FUNCTIONS)
    if (f.name == name) return &f;
  return nullptr;
}

Value call(Ctx& c, const CExpr& e, const Row& row) {
  // coalesce evaluates its arguments one at a time and stops at the first non-null, so later
  // arguments are never evaluated. If all are null, it returns null.
  if (e.fn == Fn::Coalesce) {
    for (const CExpr& a : e.args) {
      Value v = eval(c, a, row);
      if (!v.is_null()) return v;
    }
    return Value();
  }
  // Every other function evaluates all of its arguments first. args[0] exists because each table
  // entry needs at least one argument and the planner checks the count.
  std::vector<Value> args;
  args.reserve(e.args.size());
  for (const CExpr& a : e.args) args.push_back(eval(c, a, row));
  const Value& x = args[0];
  // A null first argument gives null without a type check. range is the exception, because it
  // rejects nulls among all of its arguments itself below.
  if (x.is_null() && e.fn != Fn::Range) return Value();
  const auto* s = std::get_if<std::string>(&x.v);
  const auto* list = std::get_if<List>(&x.v);
  const auto* node = std::get_if<NodeRef>(&x.v);
  const auto* rel = std::get_if<RelRef>(&x.v);
  // Builds the type error from the first argument's type name.
  const auto wrong = [&](std::string_view fn_name) {
    return c.fail(std::string(fn_name) + "() does not take " + std::string(type_name(x)));
  };
  // Accepts argument i only when it is an integer; floats are not converted, so substring("abc",
  // 1.0) fails.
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
      // Trimming works byte by byte with is_space. trim cuts both ends, ltrim only the start, and
      // rtrim only the end.
      if (!s) return wrong("trim");
      size_t b = 0, end = s->size();
      if (e.fn != Fn::RTrim) while (b < end && is_space((*s)[b])) ++b;
      if (e.fn != Fn::LTrim) while (end > b && is_space((*s)[end - 1])) --end;
      return Value(s->substr(b, end - b));
    }
    case Fn::Size:
      // Strings count characters, not bytes.
      if (s) return Value(static_cast<int64_t>(char_count(*s)));
      if (list) return Value(static_cast<int64_t>(list->size()));
      if (const auto* m = std::get_if<Map>(&x.v)) return Value(static_cast<int64_t>(m->size()));
      return wrong("size");
    case Fn::Substring:
    case Fn::Left:
    case Fn::Right: {
      if (!s) return wrong("substring");
      // A null bound or length gives null, just as a null text does.
      for (size_t i = 1; i < args.size(); ++i)
        if (args[i].is_null()) return Value();
      // The default length is the largest int64, so a two-argument substring runs to the end.
      // char_offset stops at the end of the text, so any length past it is cut there.
      int64_t start = 0, len = std::numeric_limits<int64_t>::max();
      if (e.fn == Fn::Substring) {
        if (!int_arg(1, &start) || (args.size() > 2 && !int_arg(2, &len))) return c.fail("substring() expects integer bounds");
      } else {
        if (!int_arg(1, &len)) return c.fail("left()/right() expect an integer length");
        // right() starts count - len characters in, clamped at 0: right("hello", 2) starts at 3
        // and returns "lo", while right("hi", 5) starts at 0 and returns the whole text. left()
        // keeps start at 0.
        if (e.fn == Fn::Right) start = std::max<int64_t>(0, static_cast<int64_t>(char_count(*s)) - len);
      }
      if (start < 0 || len < 0) return c.fail("substring() bounds must not be negative");
      // Both offsets are counted in characters, and the second is measured from `from`, so the
      // slice never splits a UTF-8 sequence.
      const size_t from = char_offset(*s, start);
      const size_t to = from + char_offset(std::string_view(*s).substr(from), len);
      return Value(s->substr(from, to - from));
    }
    case Fn::Replace: {
      const auto* what = std::get_if<std::string>(&args[1].v);
      const auto* with = std::get_if<std::string>(&args[2].v);
      // A null search text or replacement gives null before any type check.
      if (args[1].is_null() || args[2].is_null()) return Value();
      if (!s || !what || !with) return wrong("replace");
      // An empty search text returns the input unchanged instead of matching between every
      // character.
      if (what->empty()) return x;
      std::string out;
      size_t p = 0;
      // Replaces non-overlapping occurrences from left to right, resuming after each match, so
      // replace("aaa", "aa", "b") gives "ba".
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
      // An empty separator splits the text into single characters; char_offset finds where each
      // character ends.
      if (sep->empty()) {
        for (size_t p = 0; p < s->size();) {
          const size_t q = char_offset(std::string_view(*s).substr(p), 1);
          out.emplace_back(s->substr(p, q));
          p += q;
        }
        return Value(std::move(out));
      }
      size_t p = 0;
      // Empty pieces are kept: split("a,,b", ",") gives ["a", "", "b"], and a trailing separator
      // adds a final empty piece.
      for (size_t q; (q = s->find(*sep, p)) != std::string::npos; p = q + sep->size()) out.emplace_back(s->substr(p, q - p));
      out.emplace_back(s->substr(p));
      return Value(std::move(out));
    }
    case Fn::ToInteger: {
      if (const auto* i = std::get_if<int64_t>(&x.v)) return Value(*i);
      if (const auto* d = std::get_if<double>(&x.v)) {
        // Truncates toward zero. The bounds are -2^63 inclusive and 2^63 exclusive, and NaN fails
        // both comparisons, so NaN, infinities and out-of-range floats give null.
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
      // After surrounding whitespace is trimmed, the whole text must parse as an integer. Failing
      // that, it may parse as a finite float, which is truncated: " 3.9 " gives 3 and "abc" gives
      // null.
      auto r = std::from_chars(first, last, i);
      if (r.ec == std::errc() && r.ptr == last) return Value(i);
      double d = 0;
      auto rd = std::from_chars(first, last, d);
      if (rd.ec != std::errc() || rd.ptr != last || !std::isfinite(d)) return Value();
      if (!(std::trunc(d) >= -9223372036854775808.0 && std::trunc(d) < 9223372036854775808.0)) return Value();
      return Value(static_cast<int64_t>(std::trunc(d)));
    }
    case Fn::ToFloat: {
      // Integers and floats both become floats. A string must parse completely after trimming, or
      // the result is null.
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
      // Numbers use number_text and booleans the words true and false; strings pass through
      // unchanged.
      if (is_number(x)) return Value(number_text(x));
      if (const auto* b = std::get_if<bool>(&x.v)) return Value(std::string(*b ? "true" : "false"));
      return wrong("toString");
    case Fn::Round:
    case Fn::Ceil:
    case Fn::Floor: {
      if (!is_number(x)) return wrong("round");
      // ceil and floor return an integer argument unchanged, but round converts it through
      // as_double, so round's result is always a float.
      if (std::holds_alternative<int64_t>(x.v) && e.fn != Fn::Round) return x;
      const double d = as_double(x);
      if (e.fn == Fn::Ceil) return Value(std::ceil(d));
      if (e.fn == Fn::Floor) return Value(std::floor(d));
      if (args.size() > 1) {
        int64_t digits = 0;
        if (args[1].is_null()) return Value();
        if (!int_arg(1, &digits)) return c.fail("round() expects an integer precision");
        // With a precision, the value is scaled by 10^digits, rounded half up and scaled back:
        // round(1.25, 1) gives 12.5, then 13.0, then 1.3. A negative precision rounds to tens,
        // hundreds and so on.
        const double scale = std::pow(10.0, static_cast<double>(digits));
        return Value(half_up(d * scale) / scale);
      }
      return Value(half_up(d));
    }
    case Fn::Abs:
      if (const auto* i = std::get_if<int64_t>(&x.v)) {
        // The smallest int64 has no positive counterpart, so abs reports overflow instead of
        // negating it.
        if (*i == std::numeric_limits<int64_t>::min()) return c.fail("integer overflow in abs");
        return Value(*i < 0 ? -*i : *i);
      }
      if (const auto* d = std::get_if<double>(&x.v)) return Value(std::fabs(*d));
      return wrong("abs");
    case Fn::Sign:
      if (const auto* i = std::get_if<int64_t>(&x.v)) return Value(int64_t{*i > 0 ? 1 : (*i < 0 ? -1 : 0)});
      // Floats also give an integer sign; NaN fails both comparisons and gives 0.
      if (const auto* d = std::get_if<double>(&x.v)) return Value(int64_t{*d > 0 ? 1 : (*d < 0 ? -1 : 0)});
      return wrong("sign");
    case Fn::Sqrt:
      if (!is_number(x)) return wrong("sqrt");
      return Value(std::sqrt(as_double(x)));
    case Fn::Id:
      if (node) return Value(static_cast<int64_t>(node->idx));
      return wrong("id");
    case Fn::Labels:
      // A node index outside the graph is treated like a wrong argument. Otherwise the result is a
      // one-element list holding the label of the node's kind.
      if (node && node->idx < c.g.node_count()) return Value(List{Value(std::string(label(c.g.nodes[node->idx].kind)))});
      return wrong("labels");
    case Fn::Type:
      if (rel) return Value(rel->type);
      return wrong("type");
    case Fn::Keys:
    case Fn::Properties: {
      Map m;
      // Nodes read their properties through node_properties and maps are copied. A relationship
      // leaves m empty, so keys() and properties() of a relationship give an empty list or map.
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
      // head and last of an empty list give null.
      if (list->empty()) return Value();
      return e.fn == Fn::Head ? list->front() : list->back();
    case Fn::Reverse:
      if (list) return Value(List(list->rbegin(), list->rend()));
      if (s) {
        std::string out;
        // Walks back from the end one character at a time, stepping over continuation bytes to the
        // lead byte, so each multi-byte character keeps its byte order inside the reversed text.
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
      // Both ends are inclusive, counting up for a positive step and down for a negative one:
      // range(0, 10, 3) gives 0, 3, 6, 9, and range(5, 1, -2) gives 5, 3, 1.
      for (int64_t v = from; step > 0 ? v <= to : v >= to; v += step) {
        // A range may hold at most 2^24 items; one more is an error rather than a truncated list.
        if (out.size() >= MAX_RANGE) return c.fail("range() longer than 16777216 items");
        out.emplace_back(v);
        // Tests whether v + step overflows before the loop's own increment. On overflow the range
        // ends with the current item; otherwise v is restored so the loop header adds step exactly
        // once.
        if (__builtin_add_overflow(v, step, &v)) break;
        v -= step;
      }
      return Value(std::move(out));
    }
    // Any Fn without a case here yields null.
    default: return Value();
  }
}

}  // namespace vyr::query::rows

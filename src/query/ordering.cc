#include "query/ordering.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "query/columns.h"
#include "query/numbers.h"
#include "query/plan.h"
#include "query/predicates.h"

namespace vyr::query {

namespace {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

Error unknown_return_var(const std::string& var) { return Error("RETURN references unknown variable " + var); }

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

void reorder(Matches& m, const std::vector<uint32_t>& order) {
  std::vector<uint32_t> flat;
  flat.reserve(order.size() * m.width);
  std::vector<uint8_t> unsettled;
  if (!m.unsettled.empty()) unsettled.reserve(order.size());
  for (uint32_t k : order) {
    const Binding b = m[k];
    flat.insert(flat.end(), b.begin(), b.end());
    if (!m.unsettled.empty()) unsettled.push_back(m.waits(k) ? 1 : 0);
  }
  m.flat = std::move(flat);
  m.unsettled = std::move(unsettled);
}

// Provisional reads for the matches that wait to be settled, and only for
// them: ordering such a match by a provisional value is safe because a
// match whose reads do not stand is dropped before any row is built.
uint64_t reads_for(const Matches& m, size_t k) { return m.waits(k) ? m.provisional : 0; }

// Settles, in order, the waiting matches among the first `needed` that
// pass, dropping those that fail the filter after all, and cuts the list
// after them (keeping at least one match).
void settle_first(Execution& ex, uint64_t needed, Matches& m) {
  if (m.unsettled.empty()) return;
  const uint64_t keep = std::max<uint64_t>(needed, 1);
  std::vector<uint32_t> flat;
  uint64_t kept = 0;
  for (size_t k = 0; k < m.size() && kept < keep; ++k) {
    if (!settle_match(ex, m, k)) continue;
    const Binding b = m[k];
    flat.insert(flat.end(), b.begin(), b.end());
    ++kept;
  }
  m.flat = std::move(flat);
  m.unsettled.clear();
}

// A sort-key value reduced to what the comparison reads.
struct SortKey {
  PropView::Kind kind = PropView::Kind::Null;  // Float for every number
  bool b = false;
  Number num;
  std::string_view s;
};

SortKey sort_key(const PropView& v) {
  SortKey k;
  k.kind = v.kind == PropView::Kind::Int ? PropView::Kind::Float : v.kind;
  k.b = v.b;
  k.num = v.exact();
  k.s = v.s;
  return k;
}

bool is_nan(const Number& n) { return !n.is_int && std::isnan(n.f); }

// ORDER BY's comparison, ascending: numbers by exact value (a NaN equal to
// everything), Null after everything else, false before true, texts byte by
// byte; every other pair (a number against a text, lists, nodes) is equal.
int compare_keys(const SortKey& a, const SortKey& b) {
  using K = PropView::Kind;
  if (a.kind == K::Float && b.kind == K::Float) {
    const int c = compare_numbers(a.num, b.num);
    return c == UNORDERED ? 0 : c;
  }
  if (a.kind == K::Null || b.kind == K::Null) return a.kind == b.kind ? 0 : (a.kind == K::Null ? 1 : -1);
  if (a.kind == K::Bool && b.kind == K::Bool) return static_cast<int>(a.b) - static_cast<int>(b.b);
  if (a.kind == K::Str && b.kind == K::Str) {
    const int c = a.s.compare(b.s);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return 0;
}

// Whether the comparison orders column k strictly and weakly: it does when
// the column's non-null values are all numbers (none NaN), all texts, all
// booleans, or all of the kinds that compare equal to everything.
bool is_one_class(const std::vector<SortKey>& values, size_t w, size_t k) {
  using K = PropView::Kind;
  const auto class_of = [](const SortKey& v) {
    switch (v.kind) {
      case K::Float: return is_nan(v.num) ? -1 : 0;
      case K::Str: return 1;
      case K::Bool: return 2;
      default: return 3;
    }
  };
  int seen = -2;
  for (size_t i = k; i < values.size(); i += w) {
    if (values[i].kind == K::Null) continue;
    const int c = class_of(values[i]);
    if (c < 0 || (seen != -2 && c != seen)) return false;
    seen = c;
  }
  return true;
}

// The first `keep` matches in ORDER BY order, for keys that all have a
// column, kept in a bounded heap: each match costs a comparison with the
// last one kept, not a sort key of its own. Nothing when a key value is
// not a number or Null (or is NaN), or the column leaves a node to its
// text: the general sort then decides. Numbers and Nulls alone are ordered
// strictly and weakly, so the match position makes the order total, as in
// the general sort.
std::optional<std::vector<uint32_t>> first_by_columns(const std::vector<OrderKey>& keys, size_t keep,
                                                      const Matches& m) {
  constexpr uint8_t NULL_KIND = static_cast<uint8_t>(PropView::Kind::Null);
  constexpr uint8_t INT_KIND = static_cast<uint8_t>(PropView::Kind::Int);
  constexpr uint8_t FLOAT_KIND = static_cast<uint8_t>(PropView::Kind::Float);
  for (const OrderKey& key : keys)
    if (!key.column) return std::nullopt;
  // A key of one match: false for Null; its number in *x otherwise.
  const auto number = [&](const OrderKey& key, uint32_t match, Number* x) {
    const uint32_t i = m[match][key.position];
    const uint8_t kind = key.column->kinds[i];
    if (kind == NULL_KIND) return false;
    x->is_int = kind == INT_KIND;
    std::memcpy(x->is_int ? static_cast<void*>(&x->i) : static_cast<void*>(&x->f), &key.column->bits[i], 8);
    return true;
  };
  const auto before = [&](uint32_t a, uint32_t b) {
    for (const OrderKey& key : keys) {
      Number x, y;
      const bool has_x = number(key, a, &x), has_y = number(key, b, &y);
      int c = 0;
      if (has_x != has_y) c = has_x ? -1 : 1;  // Null after every number
      else if (has_x) c = compare_numbers(x, y);  // never NaN here
      if (c != 0) return (key.desc ? -c : c) < 0;
    }
    return a < b;
  };
  std::vector<uint32_t> heap;  // the `keep` first so far, the last of them on top
  heap.reserve(keep);
  const size_t n = m.size();
  for (size_t b = 0; b < n; ++b) {
    for (const OrderKey& key : keys) {
      const uint32_t i = m[b][key.position];
      const uint8_t kind = key.column->kinds[i];
      if (kind == FLOAT_KIND) {
        double x;
        std::memcpy(&x, &key.column->bits[i], 8);
        if (std::isnan(x)) return std::nullopt;
      } else if (kind != INT_KIND && kind != NULL_KIND) {
        return std::nullopt;
      }
    }
    const auto match = static_cast<uint32_t>(b);
    if (heap.size() < keep) {
      heap.push_back(match);
      std::push_heap(heap.begin(), heap.end(), before);
    } else if (before(match, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = match;
      std::push_heap(heap.begin(), heap.end(), before);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), before);
  return heap;
}

// Sorts the matches by their keys, stably. Only the first `needed` of them
// (at least one, so that later stages still see that there were matches)
// are kept when fewer are needed than there are.
void sort_by_keys(Execution& ex, const std::vector<OrderKey>& keys, uint64_t needed, Matches& m) {
  const size_t n = m.size(), w = keys.size();
  if (n < 2) return;
  // A few rows out of many, by keys an open graph holds as columns.
  if (needed < n / 2 && m.unsettled.empty()) {
    if (std::optional<std::vector<uint32_t>> first = first_by_columns(keys, static_cast<size_t>(std::max<uint64_t>(needed, 1)), m)) {
      reorder(m, *first);
      return;
    }
  }
  // Keys are computed once per match, then compared.
  std::vector<SortKey> values(n * w);
  for (size_t b = 0; b < n; ++b) {
    const ProvisionalReads reads(ex, reads_for(m, b));
    for (size_t k = 0; k < w; ++k) {
      PropView v;
      if (!keys[k].column || !keys[k].column->read(m[b][keys[k].position], &v))
        v = project_at(ex, m[b], keys[k].position, keys[k].prop);
      values[b * w + k] = sort_key(v);
    }
  }
  std::vector<uint32_t> order(n);
  for (size_t b = 0; b < n; ++b) order[b] = static_cast<uint32_t>(b);
  const auto compare = [&](uint32_t x, uint32_t y) {
    for (size_t k = 0; k < w; ++k) {
      const int c = compare_keys(values[x * w + k], values[y * w + k]);
      if (c != 0) return keys[k].desc ? -c : c;
    }
    return 0;
  };
  bool transitive = true;
  for (size_t k = 0; k < w && transitive; ++k) transitive = is_one_class(values, w, k);
  if (transitive) {
    // A strict weak order made total by the match position: any sort then
    // gives the stable order, and a partial sort its first rows.
    const auto before = [&](uint32_t x, uint32_t y) {
      const int c = compare(x, y);
      return c != 0 ? c < 0 : x < y;
    };
    if (needed < n) {
      // The first rows in order, settling the waiting ones among them. If
      // one is dropped, every waiting match left is settled and what stands
      // is sorted once more: sorting on a few rows at a time could take a
      // round per dropped row.
      const size_t keep = std::max<size_t>(static_cast<size_t>(needed), 1);
      const auto at = [&](size_t i) { return order.begin() + static_cast<ptrdiff_t>(i); };
      std::partial_sort(at(0), at(keep), order.end(), before);
      size_t kept = 0;
      for (size_t i = 0; i < keep; ++i)
        if (settle_match(ex, m, order[i])) order[kept++] = order[i];
      if (kept < keep) {
        // The rows kept so far precede all the others; the rest follow them.
        const auto rest = std::remove_if(at(keep), order.end(), [&](uint32_t k) { return !settle_match(ex, m, k); });
        order.erase(std::move(at(keep), rest, at(kept)), order.end());
        std::partial_sort(at(kept), at(std::min(keep, order.size())), order.end(), before);
      }
      order.resize(std::min(keep, order.size()));
      reorder(m, order);
      m.unsettled.clear();
      return;
    }
    std::sort(order.begin(), order.end(), before);
  } else {
    // Dropping matches after a sort under this comparison could reorder the
    // rest, so the waiting ones are settled first.
    if (!m.unsettled.empty())
      std::erase_if(order, [&](uint32_t k) { return !settle_match(ex, m, k); });
    merge_sort(order, [&](uint32_t x, uint32_t y) { return compare(x, y) < 0; });
    reorder(m, order);
    m.unsettled.clear();
    return;
  }
  reorder(m, order);
}

// overlap_score with the caller's work list, so that ranking many matches
// allocates it once.
uint32_t score_with(std::vector<const BoundExpr*>& todo, Execution& ex, const BoundExpr& e, Binding b) {
  uint32_t score = 0;
  todo.assign(1, &e);
  while (!todo.empty()) {
    const BoundExpr* x = todo.back();
    todo.pop_back();
    if (const auto* in = std::get_if<BoundExpr::Infix>(&x->v); in && (in->op == BinOp::And || in->op == BinOp::Or)) {
      todo.push_back(in->rhs.get());
      todo.push_back(in->lhs.get());
      continue;
    }
    if (eval_bool(ex, *x, b)) ++score;
  }
  return score;
}

void rank_by_overlap(Execution& ex, Matches& m) {
  const size_t n = m.size();
  std::vector<uint32_t> score(n);
  std::vector<const BoundExpr*> todo;
  for (size_t b = 0; b < n; ++b) {
    const ProvisionalReads reads(ex, reads_for(m, b));
    score[b] = score_with(todo, ex, *ex.plan.where, m[b]);
  }
  std::vector<uint32_t> order(n);
  for (size_t b = 0; b < n; ++b) order[b] = static_cast<uint32_t>(b);
  // Scores are plain integers, so the comparison is a strict weak order.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return score[x] > score[y]; });
  reorder(m, order);
}

// A value's part of a grouping or DISTINCT key: its debug rendering, except
// that a float holding an integer is keyed as that integer, so that values
// `=` finds equal (2 and 2.0, -0.0 and 0) fall into one group.
void append_group_key(const GraphView& g, const PropView& v, std::string& out) {
  if (v.kind == PropView::Kind::Float && v.f >= -9223372036854775808.0 && v.f < 9223372036854775808.0 &&
      std::trunc(v.f) == v.f) {
    PropView whole;
    whole.kind = PropView::Kind::Int;
    whole.i = static_cast<int64_t>(v.f);
    append_debug_view(g, whole, out);
    return;
  }
  append_debug_view(g, v, out);
}

void append_row_debug(const GraphView& g, const std::vector<PropView>& row, std::string& out) {
  out.clear();
  out.push_back('[');
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) out += ", ";
    append_group_key(g, row[i], out);
  }
  out.push_back(']');
}

// Rows without aggregates. Only the rows that survive DISTINCT, SKIP and
// LIMIT are materialised; the rest are at most rendered for DISTINCT.
Result<std::vector<std::vector<Value>>> plain_rows(Execution& ex, const Matches& m) {
  const GraphView& g = ex.g;
  const Plan& plan = ex.plan;
  const Query& q = *plan.query;
  std::vector<std::vector<Value>> rows;
  const size_t n = m.size();
  if (n == 0) return rows;
  std::vector<size_t> pos;
  for (size_t c = 0; c < q.returns.size(); ++c) {
    const std::optional<size_t> p = plan.return_positions[c];
    if (!p) return unknown_return_var(q.returns[c].var);
    pos.push_back(*p);
  }
  const uint64_t skip = plan.skip.value_or(0);
  const uint64_t end = plan.limit ? saturating_add(skip, *plan.limit) : std::numeric_limits<uint64_t>::max();
  std::vector<PropView> views(pos.size());
  const auto materialise = [&](size_t b) {
    std::vector<Value> row;
    row.reserve(pos.size());
    for (size_t c = 0; c < pos.size(); ++c) row.push_back(project(ex.props, g, m[b][pos[c]], q.returns[c].prop));
    return row;
  };
  if (!q.distinct) {
    // The columns' property texts of a row a few rows ahead are asked for
    // while this one is built.
    std::vector<size_t> json_columns;
    for (size_t c = 0; c < pos.size(); ++c) {
      const std::optional<std::string>& prop = q.returns[c].prop;
      if (prop && *prop != "name" && *prop != "kind") json_columns.push_back(pos[c]);
    }
    constexpr uint64_t AHEAD = 8;
    const uint64_t stop = std::min<uint64_t>(n, end);
    if (stop > skip) rows.reserve(static_cast<size_t>(stop - skip));
    for (uint64_t b = skip; b < stop; ++b) {
      if (b + AHEAD < stop)
        for (size_t p : json_columns) prefetch_props(g, m[b + AHEAD][p]);
      rows.push_back(materialise(b));
    }
    return rows;
  }
  TextSet seen;
  std::string text;
  uint64_t kept = 0;
  for (size_t b = 0; b < n && kept < end; ++b) {
    for (size_t c = 0; c < pos.size(); ++c) views[c] = project_view(ex.props, g, m[b][pos[c]], q.returns[c].prop);
    append_row_debug(g, views, text);
    if (!seen.insert(text).second) continue;
    if (kept++ >= skip) rows.push_back(materialise(b));
  }
  return rows;
}

// One aggregate of one group. count counts the values that are not Null;
// sum and avg read numbers (a sum of integers stays an integer unless it
// overflows); min and max read numbers by exact value, and texts, ordered as
// ORDER BY orders them, when the group has no number.
struct Accumulator {
  uint64_t count = 0;    // non-null values
  uint64_t numbers = 0;  // of which numbers
  double sum = -0.0;
  int64_t int_sum = 0;
  bool int_sum_exact = true;  // every number an integer, no overflow
  Number min, max;
  bool has_text = false;
  std::string_view min_text, max_text;  // borrowed like the views they came from

  void add(const PropView& v) {
    if (v.is_null()) return;
    ++count;
    if (v.is_number()) {
      const Number x = v.exact();
      sum += v.number();
      if (!x.is_int || __builtin_add_overflow(int_sum, x.i, &int_sum)) int_sum_exact = false;
      if (numbers++ == 0) {
        min = max = x;
      } else {
        if (compare_numbers(x, min) < 0) min = x;
        if (compare_numbers(x, max) > 0) max = x;
      }
    } else if (v.kind == PropView::Kind::Str) {
      if (!has_text || v.s < min_text) min_text = v.s;
      if (!has_text || v.s > max_text) max_text = v.s;
      has_text = true;
    }
  }

  static Value number_value(const Number& n) { return n.is_int ? Value(n.i) : Value(n.f); }
  Value sum_value() const {
    if (numbers == 0) return Value();
    return int_sum_exact ? Value(int_sum) : Value(sum);
  }
  Value extreme(bool want_min) const {
    if (numbers > 0) return number_value(want_min ? min : max);
    if (has_text) return Value(std::string(want_min ? min_text : max_text));
    return Value();
  }
};

struct Group {
  std::vector<Value> values;     // the group items', from the group's first match
  std::vector<Accumulator> aggs;  // one per aggregate item
};

Result<std::vector<std::vector<Value>>> aggregated_rows(Execution& ex, const Matches& m) {
  const GraphView& g = ex.g;
  const Plan& plan = ex.plan;
  const Query& q = *plan.query;
  std::vector<std::vector<Value>> rows;
  const size_t n = m.size();
  std::vector<size_t> group_items, agg_items;
  for (size_t c = 0; c < q.returns.size(); ++c) (q.returns[c].agg ? agg_items : group_items).push_back(c);
  if (n == 0) {
    // Aggregates alone over nothing still make their one row: counts are 0
    // and every other aggregate, having no values, is Null.
    if (!group_items.empty()) return rows;
    std::vector<Value> row;
    for (const ReturnItem& item : q.returns)
      row.push_back(*item.agg == AggFn::Count ? Value(int64_t{0}) : Value());
    rows.push_back(std::move(row));
    return rows;
  }
  // Resolved in the order the first match would meet them: group items,
  // then the aggregates that read their argument (count never does).
  std::vector<size_t> pos(q.returns.size(), 0);
  for (size_t c : group_items) {
    const std::optional<size_t> p = plan.return_positions[c];
    if (!p) return unknown_return_var(q.returns[c].var);
    pos[c] = *p;
  }
  // count(*) and count of a node never look at anything: a node is never Null.
  const auto counts_rows = [&](size_t c) { return *q.returns[c].agg == AggFn::Count && !q.returns[c].prop; };
  for (size_t c : agg_items) {
    if (counts_rows(c)) continue;
    const std::optional<size_t> p = plan.return_positions[c];
    if (!p) return unknown_return_var(q.returns[c].var);
    pos[c] = *p;
  }

  const auto add_to_group = [&](Group& grp, Binding binding) {
    for (size_t a = 0; a < agg_items.size(); ++a) {
      const ReturnItem& item = q.returns[agg_items[a]];
      if (counts_rows(agg_items[a])) {
        ++grp.aggs[a].count;
        continue;
      }
      grp.aggs[a].add(project_view(ex.props, g, binding[pos[agg_items[a]]], item.prop));
    }
  };
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> index;
  std::vector<Group> groups;
  std::string key;
  std::vector<PropView> views(group_items.size());
  // When every group item reads the same node pattern, a match's group is a
  // function of that one node: remember each node's group rather than
  // render and look up its key again for every match.
  constexpr uint32_t NO_GROUP = UINT32_MAX;
  bool one_node = !group_items.empty();
  for (size_t c : group_items) one_node = one_node && pos[c] == pos[group_items[0]];
  std::vector<uint32_t> group_of_node;
  if (one_node) group_of_node.assign(g.node_count(), NO_GROUP);
  bool counts_only = group_items.empty();
  for (size_t c : agg_items) counts_only = counts_only && counts_rows(c);
  if (counts_only) {
    // One group, and counting needs no reads: every match adds one.
    Group grp;
    grp.aggs.resize(agg_items.size());
    for (Accumulator& acc : grp.aggs) acc.count = n;
    groups.push_back(std::move(grp));
    index.emplace(std::string(), 0);
  }
  for (size_t b = counts_only ? n : 0; b < n; ++b) {
    const Binding binding = m[b];
    if (group_items.empty() && !groups.empty()) {
      add_to_group(groups[0], binding);  // one group for all matches
      continue;
    }
    uint32_t* memo = one_node ? &group_of_node[binding[pos[group_items[0]]]] : nullptr;
    if (memo && *memo != NO_GROUP) {
      add_to_group(groups[*memo], binding);
      continue;
    }
    key.clear();
    for (size_t k = 0; k < group_items.size(); ++k) {
      const size_t c = group_items[k];
      views[k] = project_view(ex.props, g, binding[pos[c]], q.returns[c].prop);
      append_group_key(g, views[k], key);
      key += "\x01";
    }
    auto it = index.find(std::string_view(key));
    if (it == index.end()) {
      Group grp;
      for (const PropView& v : views) grp.values.push_back(to_value(g, v));
      grp.aggs.resize(agg_items.size());
      groups.push_back(std::move(grp));
      it = index.emplace(key, static_cast<uint32_t>(groups.size() - 1)).first;
    }
    if (memo) *memo = it->second;
    add_to_group(groups[it->second], binding);
  }

  std::vector<std::string_view> keys_of(groups.size());
  for (const auto& [k, i] : index) keys_of[i] = k;
  std::vector<uint32_t> order(groups.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return keys_of[x] < keys_of[y]; });

  rows.reserve(groups.size());
  for (uint32_t gi : order) {
    Group& grp = groups[gi];
    std::vector<Value> row;
    row.reserve(q.returns.size());
    size_t next_group = 0, next_agg = 0;
    for (const ReturnItem& item : q.returns) {
      if (!item.agg) {
        row.push_back(std::move(grp.values[next_group++]));
        continue;
      }
      const Accumulator& acc = grp.aggs[next_agg++];
      switch (*item.agg) {
        case AggFn::Count: row.emplace_back(static_cast<int64_t>(acc.count)); break;
        case AggFn::Sum: row.push_back(acc.sum_value()); break;
        case AggFn::Avg: row.push_back(acc.numbers ? Value(acc.sum / static_cast<double>(acc.numbers)) : Value()); break;
        case AggFn::Min: row.push_back(acc.extreme(true)); break;
        case AggFn::Max: row.push_back(acc.extreme(false)); break;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The rows' sort-key values as the ORDER BY comparison reads them: lists
// and nodes, which compare equal to everything, become one kind of their own.
SortKey value_key(const Value& v) {
  SortKey k;
  switch (v.v.index()) {
    case 0: break;
    case 1: k.kind = PropView::Kind::Bool; k.b = std::get<bool>(v.v); break;
    case 2: k.kind = PropView::Kind::Float; k.num = Number{true, std::get<int64_t>(v.v), 0}; break;
    case 3: k.kind = PropView::Kind::Float; k.num = Number{false, 0, std::get<double>(v.v)}; break;
    case 4: k.kind = PropView::Kind::Str; k.s = std::get<std::string>(v.v); break;
    default: k.kind = PropView::Kind::List; break;
  }
  return k;
}

// Aggregated rows by the plan's row keys, stably (ties keep group-key
// order). The merge sort stays well-defined when a column mixes kinds.
void sort_rows(const std::vector<RowOrderKey>& keys, std::vector<std::vector<Value>>& rows) {
  const size_t n = rows.size(), w = keys.size();
  std::vector<SortKey> values(n * w);
  for (size_t r = 0; r < n; ++r)
    for (size_t k = 0; k < w; ++k) values[r * w + k] = value_key(rows[r][keys[k].column]);
  std::vector<uint32_t> order(n);
  for (size_t r = 0; r < n; ++r) order[r] = static_cast<uint32_t>(r);
  merge_sort(order, [&](uint32_t x, uint32_t y) {
    for (size_t k = 0; k < w; ++k) {
      const int c = compare_keys(values[x * w + k], values[y * w + k]);
      if (c != 0) return (keys[k].desc ? -c : c) < 0;
    }
    return false;
  });
  std::vector<std::vector<Value>> sorted;
  sorted.reserve(n);
  for (uint32_t r : order) sorted.push_back(std::move(rows[r]));
  rows = std::move(sorted);
}

}  // namespace

Result<QueryResult> finish_rows(Execution& ex, Matches m) {
  const Plan& plan = ex.plan;
  const Query& q = *plan.query;
  if (!plan.aggregated) {
    const uint64_t needed = plan.limit && !q.distinct ? saturating_add(plan.skip.value_or(0), *plan.limit)
                                                     : std::numeric_limits<uint64_t>::max();
    if (!plan.order_keys.empty()) {
      sort_by_keys(ex, plan.order_keys, needed, m);
    } else if (plan.where && m.size() >= 2 && plan.ranks) {
      rank_by_overlap(ex, m);
    }
    settle_first(ex, needed, m);
  }

  QueryResult out;
  out.columns = plan.columns;
  if (!plan.aggregated) {
    Result<std::vector<std::vector<Value>>> rows = plain_rows(ex, m);
    if (!rows.ok()) return rows.error();
    out.rows = std::move(*rows);
    return out;  // plain_rows applied DISTINCT, SKIP and LIMIT
  }

  Result<std::vector<std::vector<Value>>> rows = aggregated_rows(ex, m);
  if (!rows.ok()) return rows.error();
  std::vector<std::vector<Value>>& all = *rows;
  if (!plan.row_order.empty() && all.size() > 1) sort_rows(plan.row_order, all);
  if (q.distinct) {
    TextSet seen;
    size_t kept = 0;
    for (size_t r = 0; r < all.size(); ++r) {
      if (!seen.insert(debug_row(all[r])).second) continue;
      if (kept != r) all[kept] = std::move(all[r]);
      ++kept;
    }
    all.resize(kept);
  }
  const uint64_t skip = std::min<uint64_t>(plan.skip.value_or(0), all.size());
  all.erase(all.begin(), all.begin() + static_cast<ptrdiff_t>(skip));
  if (plan.limit && *plan.limit < all.size()) all.resize(static_cast<size_t>(*plan.limit));
  out.rows = std::move(all);
  return out;
}

}  // namespace vyr::query

/*
 * Runs a compiled list of steps as a push pipeline of operators, one per step, each handing rows
 * to its `next` and ending in an OutputOp that copies the wanted slots into the result. run_steps
 * pushes one empty row of `width` slots into the head; scans and expansions fan it out by
 * overwriting slots of that same Row in place, so any operator that keeps a row must copy it. A
 * push that returns false stops every operator upstream, whether a LIMIT was reached, cancellation
 * was seen or an error was recorded in Ctx. Rank, aggregate and sort only buffer rows during push
 * and emit them in finish(), which each operator forwards down the chain once its own rows are
 * out.
 */
#include "query/row_ops.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/cancel.h"
#include "query/ordering.h"
#include "query/value_ops.h"

namespace vyr::query::rows {
namespace {

// Scans check for cancellation at k = 0, 4096, 8192 and so on, rather than at every node.
constexpr uint32_t CANCEL_POLL_BLOCK = 4096;

// One pipeline stage. build_chain sets `next` for every operator it creates; the sink and an
// optional's inner tail have none.
class Op {
 public:
  virtual ~Op() = default;
  // False: stop sending rows (a LIMIT is reached, or an error).
  virtual bool push(Row& row) = 0;
  virtual void finish() { if (next) next->finish(); }
  Op* next = nullptr;
};

// An empty label list accepts any node kind; otherwise the node's kind must be one of the listed
// ones.
bool labelled(const GraphView& g, uint32_t i, const std::vector<NodeKind>& labels) {
  if (labels.empty()) return true;
  return std::find(labels.begin(), labels.end(), g.nodes[i].kind) != labels.end();
}

// An empty answer from equals counts as a mismatch, so a missing property never matches. A false
// caused by an eval error is told apart by callers through c.error.
bool node_fits(Ctx& c, const NodeCheck& n, uint32_t i, const Row& row) {
  if (!labelled(c.g, i, n.labels)) return false;
  for (const auto& [key, expr] : n.props) {
    const Value want = eval(c, expr, row);
    const std::optional<bool> q = equals(node_prop(c, i, key, nullptr), want);
    if (!q || !*q) return false;
  }
  return true;
}

// Works in one of three modes: a bound slot re-checks the node the row already holds, a plan-given
// index list visits only those nodes, and otherwise every node is visited.
class ScanOp final : public Op {
 public:
  ScanOp(Ctx& c, const Step& s) : c_(c), s_(s) {}
  bool push(Row& row) override {
    const NodeCheck& n = s_.node;
    const size_t slot = static_cast<size_t>(n.slot);
    if (n.bound) {
      const auto* r = std::get_if<NodeRef>(&row[slot].v);
      // A bound slot without a valid NodeRef, or a node that fails the check, drops the row but
      // keeps the chain running, unless the check recorded an error.
      if (!r || r->idx >= c_.g.node_count() || !node_fits(c_, n, r->idx, row)) return !c_.error;
      return next->push(row);
    }
    // Writes each candidate into the same slot, so the shared row always holds the node being
    // passed on.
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
      // A cheap label test ahead of visit, which node_fits repeats.
      if (!labelled(c_.g, i, n.labels)) continue;
      if (!visit(i)) return false;
    }
    return true;
  }

 private:
  Ctx& c_;
  const Step& s_;
};

// Follows edges from the node in slot `from`, either one hop or as a depth-first walk between
// min_hops and max_hops.
class ExpandOp final : public Op {
 public:
  ExpandOp(Ctx& c, const Step& s) : c_(c), s_(s) {}
  bool push(Row& row) override {
    const auto* from = std::get_if<NodeRef>(&row[static_cast<size_t>(s_.from)].v);
    // A source that is not a NodeRef, such as a null left by an OPTIONAL MATCH, yields no rows but
    // does not stop the chain.
    if (!from || from->idx >= c_.g.node_count()) return true;  // an optional node left null
    if (!s_.var_length) return hop(row, from->idx);
    path_.clear();
    return walk(row, from->idx, 0);
  }

 private:
  // An empty type list accepts every relationship type.
  bool typed(RelType t) const { return s_.types.empty() || std::find(s_.types.begin(), s_.types.end(), t) != s_.types.end(); }

  // A bound target must be exactly the node reached; an unbound one is written into its slot.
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
    // With Dir::Both, outgoing edges are visited before incoming ones; edges whose far end is not
    // a valid node index are skipped.
    if (s_.dir != Dir::In)
      for (const Edge& e : c_.g.out_edges_of(at))
        if (typed(e.rel) && e.node < c_.g.node_count() && !f(e.rel, e.node, true)) return false;
    if (s_.dir != Dir::Out)
      for (const Edge& e : c_.g.in_edges_of(at))
        if (typed(e.rel) && e.node < c_.g.node_count() && !f(e.rel, e.node, false)) return false;
    return true;
  }

  // Start and end follow the stored direction, not the direction of traversal: an incoming edge
  // reached from `at` gives start `other`, end `at`.
  static Value rel_value(RelType t, uint32_t at, uint32_t other, bool outgoing) {
    return Value(RelRef{std::string(label(t)), outgoing ? at : other, outgoing ? other : at});
  }

  bool hop(Row& row, uint32_t at) {
    return each_edge(at, [&](RelType t, uint32_t other, bool outgoing) {
      // A negative rel_slot means the relationship is not bound to a variable.
      if (s_.rel_slot >= 0) row[static_cast<size_t>(s_.rel_slot)] = rel_value(t, at, other, outgoing);
      return arrive(row, other);
    });
  }

  // Emits at every depth from min_hops up to max_hops, so min 1 and max 3 give paths of lengths 1,
  // 2 and 3, and min 0 also gives the start node with an empty path. The rel slot receives a copy
  // of path_.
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
      // Relationships are compared by type and endpoints, so two parallel edges with the same type
      // and direction count as one.
      if (std::find(path_.begin(), path_.end(), rel) != path_.end()) return true;
      path_.push_back(std::move(rel));
      // The pop afterwards restores path_, so each sibling branch sees only its own prefix.
      const bool go_on = walk(row, other, depth + 1);
      path_.pop_back();
      return go_on;
    });
  }

  Ctx& c_;
  const Step& s_;
  List path_;
};

// A row that fails the test is dropped; only an error recorded in Ctx stops the chain.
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

// Buffers every row with its score and, in finish, emits them by descending score; stable_sort
// keeps equal scores in arrival order.
class RankOp final : public Op {
 public:
  RankOp(Ctx& c, const Step& s) : c_(c), s_(s) {}
  bool push(Row& row) override {
    scores_.push_back(score(c_, s_.expr, row));
    // A copy is kept because upstream operators overwrite the shared row.
    rows_.push_back(row);
    return !c_.error;
  }
  void finish() override {
    std::vector<uint32_t> order(rows_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return scores_[x] > scores_[y]; });
    for (uint32_t i : order)
      if (!next->push(rows_[i])) break;
    // Forwarded even when downstream stopped early, so blocking operators further on still flush.
    next->finish();
  }

 private:
  Ctx& c_;
  const Step& s_;
  std::vector<uint32_t> scores_;
  std::vector<Row> rows_;
};

// A null value yields no row, a list yields one row per element (none when empty), and any other
// value passes as a single row.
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
    // outs[i] is the slot for exprs[i].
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
  // count takes every row for count(*) and every accepted non-null value otherwise; numbers counts
  // only numeric values, which sum, avg, min and max depend on.
  uint64_t count = 0, numbers = 0;
  // -0.0 is the additive identity in IEEE arithmetic, so a sum of only -0.0 values stays -0.0.
  double sum = -0.0;
  int64_t int_sum = 0;
  // Turns false at the first float or the first overflow, such as INT64_MAX plus 1; from then on
  // the double sum is reported.
  bool int_sum_exact = true;
  // Meaningful only once numbers is above zero.
  Number min, max;
  bool has_text = false;
  List collected;
  // What few groups need, kept apart so that a group stays small: texts
  // for min/max, and the values a DISTINCT aggregate has seen.
  struct Rare {
    std::string min_text, max_text;
    std::unordered_set<std::string> seen;
  };
  // Allocated on first need, by a DISTINCT aggregate or a text value.
  std::unique_ptr<Rare> rare;
  Rare& rare_part() {
    if (!rare) rare = std::make_unique<Rare>();
    return *rare;
  }

  // DISTINCT filters by encoded value before count is raised, so count(DISTINCT x) counts distinct
  // values. Values that are neither numbers nor texts, such as booleans, are only counted.
  void add(const AggCall& agg_call, const Value& v) {
    if (agg_call.fn == Agg::CountStar) {
      ++count;
      return;
    }
    if (v.is_null()) return;
    if (agg_call.distinct) {
      std::string key;
      encode(v, key);
      if (!rare_part().seen.insert(std::move(key)).second) return;
    }
    ++count;
    if (agg_call.fn == Agg::Collect) {
      collected.push_back(v);
      return;
    }
    if (is_number(v)) {
      const Number x = number_of(v);
      sum += as_double(v);
      // The short-circuit leaves int_sum untouched for a float.
      if (!x.is_int || __builtin_add_overflow(int_sum, x.i, &int_sum)) int_sum_exact = false;
      // The first number seeds both min and max.
      if (numbers++ == 0) {
        min = max = x;
      } else {
        if (compare_numbers(x, min) < 0) min = x;
        if (compare_numbers(x, max) > 0) max = x;
      }
    } else if (const auto* s = std::get_if<std::string>(&v.v)) {
      Rare& r = rare_part();
      // Texts are ordered by std::string comparison, that is, byte order.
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
        // rare exists here because has_text is set only after rare_part().
        if (has_text) return Value(want_min ? rare->min_text : rare->max_text);
        return Value();
      }
    }
    return Value();
  }
};

// Groups rows by the values of s_.exprs, keeping one Accumulator per aggregate per group, and
// emits one row per group in finish.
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
    // A single NodeRef key uses a per-node table, sized to the node count the first time it is
    // needed.
    if (keys_.size() == 1)
      if (const auto* n = std::get_if<NodeRef>(&keys_[0].v); n && n->idx < c_.g.node_count()) {
        if (group_of_node_.empty()) group_of_node_.assign(c_.g.node_count(), NO_GROUP);
        memo = &group_of_node_[n->idx];
      }
    size_t at = memo ? *memo : NO_GROUP;
    // new_group copies keys_, so the keys must already be evaluated at this point.
    if (at == NO_GROUP && memo) {
      at = new_group();
      *memo = at;
    } else if (at == NO_GROUP) {
      // Otherwise the keys are encoded one after another into one string that is looked up in a
      // hash map.
      key_.clear();
      for (const Value& k : keys_) encode(k, key_);
      auto it = index_.find(key_);
      if (it == index_.end()) it = index_.emplace(key_, new_group()).first;
      at = it->second;
    }
    Group& g = groups_[at];
    for (size_t a = 0; a < s_.aggs.size(); ++a) {
      const AggCall& agg_call = s_.aggs[a];
      // count(*) ignores its value, so its argument is not evaluated.
      g.aggs[a].add(agg_call, agg_call.fn == Agg::CountStar ? Value() : eval(c_, agg_call.arg, row));
    }
    return !c_.error;
  }

  void finish() override {
    // With no rows and no grouping keys, one empty group is made so that, for example, count(*)
    // returns 0; with grouping keys, empty input yields no rows.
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
        // The separator after each key keeps adjacent keys from running together in the rendered
        // text.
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
        // A copy also goes to the slot of the variable the key was read from, so later steps that
        // read that variable see the group's value.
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
  // NO_GROUP until a node is first seen as a key.
  std::vector<size_t> group_of_node_;
};

// Keys are stored flat, w per row, so key k of row x lies at x*w+k; with w = 2, row 3's second key
// is at 7.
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
        // desc flips the sign per key; rows equal on every key compare as not less.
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

// Only the slots in s_.outs make up the key; a repeated row is dropped and the chain keeps
// running.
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

// Drops the first `count` rows and passes the rest.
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

// Returns false right after passing the count-th row, so LIMIT 2 stops upstream after the second
// row without producing a third, and LIMIT 0 stops on the first row.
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

// Ends an optional's inner chain: it marks its owner as matched and sends rows straight to the
// owner's next.
class OptionalTail final : public Op {
 public:
  bool push(Row& row) override;
  OptionalOp* owner = nullptr;
};

// Copies the requested slots of each row into the result, finalised by finish_value; finish goes
// no further because the sink has no next.
class OutputOp final : public Op {
 public:
  OutputOp(Ctx& c, const std::vector<int32_t>& slots, std::vector<std::vector<Value>>& out)
      : c_(c), slots_(slots), out_(out) {}
  bool push(Row& row) override {
    std::vector<Value> r;
    r.reserve(slots_.size());
    for (int32_t slot : slots_) {
      r.push_back(row[static_cast<size_t>(slot)]);
      finish_value(c_.g, r.back());
    }
    out_.push_back(std::move(r));
    return true;
  }
  void finish() override {}

 private:
  Ctx& c_;
  const std::vector<int32_t>& slots_;
  std::vector<std::vector<Value>>& out_;
};

// Builds the operators of `steps`, in order, ending in `tail`; owned by `ops`.
Op* build_chain(Ctx& c, size_t width, const std::vector<Step>& steps, Op* tail,
                std::vector<std::unique_ptr<Op>>& ops);

// Runs its inner chain on each incoming row. If no row reaches the tail, null_slots are set to
// null and the incoming row goes on once. The inner operators are owned by the shared `ops`.
class OptionalOp final : public Op {
 public:
  OptionalOp(Ctx& c, size_t width, const Step& s, std::vector<std::unique_ptr<Op>>& ops) : c_(c), s_(s) {
    tail_.owner = this;
    head_ = build_chain(c, width, s.inner, &tail_, ops);
  }
  bool push(Row& row) override {
    matched_ = false;
    // Rows that match go from the tail directly downstream, bypassing this operator.
    const bool go_on = head_->push(row);
    // stopped_ records that downstream refused a row; it is never reset, so every later push also
    // returns false.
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

// Built from back to front so that each operator's next already exists. Nested optional chains add
// their operators to `ops` too. With no steps, the tail itself is returned.
Op* build_chain(Ctx& c, size_t width, const std::vector<Step>& steps, Op* tail,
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
      case Step::K::Optional: op = std::make_unique<OptionalOp>(c, width, s, ops); break;
      case Step::K::Unwind: op = std::make_unique<UnwindOp>(c, s); break;
      case Step::K::Project: op = std::make_unique<ProjectOp>(c, s); break;
      case Step::K::Aggregate: op = std::make_unique<AggregateOp>(c, s, width); break;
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

}  // namespace

// A single push of an empty row drives the whole query. Cancellation is checked after it because
// scans stop on cancel without recording an error; finish then flushes the blocking operators.
Result<std::vector<std::vector<Value>>> run_steps(Ctx& c, const std::vector<Step>& steps, size_t width,
                                                  const std::vector<int32_t>& out_slots) {
  std::vector<std::vector<Value>> rows;
  OutputOp sink(c, out_slots, rows);
  std::vector<std::unique_ptr<Op>> ops;
  Op* head = build_chain(c, width, steps, &sink, ops);
  Row row(width);
  head->push(row);
  if (c.error) return *c.error;
  if (cancel_requested()) return Error("cancelled");
  head->finish();
  if (c.error) return *c.error;
  return rows;
}

}  // namespace vyr::query::rows

// How a query runs, in the order data passes the files:
//   lexer.cc      text -> tokens
//   parser.cc     tokens -> Query (ast.h), the bare syntax tree
//   plan.cc       Query + parameters + an open graph's caches -> Plan (this
//                 file): variables resolved, parameters bound, patterns
//                 compiled and lowered, IN lists hashed, keys listed, caches
//                 chosen, where the filter runs and what may stop early
//   executor.cc   Plan -> Matches (matches.h): seed scan, hops, WHERE filter
//                 (predicates.cc evaluates the bound tree, props.cc reads
//                 members through core/json_scan.h and core/json_locate.cc)
//   ordering.cc   Matches -> rows: rank or sort, project, group, DISTINCT,
//                 SKIP, LIMIT
//   format.cc     rows -> text, for the shell tool and debug output
// An Execution (execution.h) carries one run's mutable state: the property
// reader and the provisional-read positions. open_graph.cc drives the steps
// for a graph kept open (with its caches); run.cc opens one for a single
// query. describe.cc reads a parse for the shard layer. A text this road's
// parser refuses but the general parser reads takes the general road
// (general.h, which maps its own files).
//
// A plan is built once and only read afterwards, so any number of threads
// may execute one plan at once, each with its own Execution.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/graph.h"
#include "query/ast.h"
#include "query/columns.h"
#include "query/numbers.h"
#include "query/value.h"

namespace re2 {
class RE2;
}

namespace vyr::query {

// A string predicate's pattern, lowered once. Texts shorter than a third of
// the lowered pattern cannot hold it after lowering (full lower-casing at
// most adds half a text's bytes), so they are answered without being
// lowered. FUZZY with a long needle tests the text's pairs of characters
// against the needle's pairs as a set, so its cost follows the text alone.
struct PreparedPattern {
  explicit PreparedPattern(StrOp op, std::string_view pattern);
  PreparedPattern(const PreparedPattern&) = delete;
  PreparedPattern& operator=(const PreparedPattern&) = delete;

  // Whether `raw` (the text before lowering) is too short to hold it (FUZZY
  // needs only a pair of it, so no text is).
  bool too_short(std::string_view raw) const { return op != StrOp::Fuzzy && raw.size() < lowered.size() / 3; }
  // Whether the lowered text holds the pattern (op as at construction).
  bool contained_in(std::string_view lowered_text) const;
  bool fuzzy_in(std::string_view lowered_text) const;

  StrOp op;
  std::string lowered;
  // FUZZY with many pairs: the pairs of single-byte characters as a bit per
  // 16-bit value, every other pair as its bytes (views into `lowered`).
  bool pair_set = false;
  std::bitset<65536> ascii_pairs;
  std::unordered_set<std::string_view> other_pairs;
};

// 64-bit keys in one flat open-addressed table: a lookup is one multiply
// and, mostly, one cache line, whatever the list's length.
class FlatSet64 {
 public:
  void build(const std::vector<uint64_t>& keys);
  bool contains(uint64_t key) const;

 private:
  static constexpr uint64_t EMPTY = 0x7FF8000000000000ULL;  // a NaN's bits: stored beside the table
  std::vector<uint64_t> slots_;
  int shift_ = 64;
  bool has_empty_ = false;
};

// Numbers by exact value (numbers.h): every integer, and every float that
// holds an integer of the int64 range, keyed as that integer; other floats
// by their bits. A value outside the smallest and largest number is answered
// without a lookup. NaN equals nothing and is never stored; -0.0 is found as
// 0.
class NumberSet {
 public:
  void build(const std::vector<Number>& values);
  bool contains(const Number& n) const;

 private:
  FlatSet64 ints_, floats_;
  double min_ = 0, max_ = -1;
};

// An IN list as sets: numbers by value (as 64-bit floats), texts by bytes,
// booleans by value. Answers exactly as testing each item in turn would.
struct PreparedIn {
  explicit PreparedIn(const std::vector<Literal>& items);
  PreparedIn(const PreparedIn&) = delete;
  PreparedIn& operator=(const PreparedIn&) = delete;
  NumberSet numbers;
  std::unordered_set<std::string_view> texts;  // views into the In's items
  bool has_true = false, has_false = false;
};

// Lists shorter than this are scanned: a few comparisons beat hashing.
inline constexpr size_t MIN_HASHED_IN_LIST = 8;

// Parameter values by name (Null, Bool, Int, Float, Str, or a List of those).
using Params = std::unordered_map<std::string, Value>;

struct BoundExpr;

// The WHERE tree as execution reads it: the syntax tree's shape with every
// parameter replaced by its value (a value is only ever data: it becomes a
// literal, a pattern text or a count, never query text), every variable
// resolved to its node pattern, every pattern compiled or lowered once, long
// IN lists hashed, and the caches an open graph offers attached.
namespace bound {
struct Infix {
  std::unique_ptr<BoundExpr> lhs;
  BinOp op = BinOp::Eq;
  std::unique_ptr<BoundExpr> rhs;
};
struct Not {
  std::unique_ptr<BoundExpr> operand;
};
struct Prop {
  std::string_view key;  // the syntax tree's text
  // The node pattern the variable names, or NO_PATTERN.
  static constexpr int32_t NO_PATTERN = -1;
  int32_t position = NO_PATTERN;
  // An open graph's cached column of this key over the pattern's one label
  // and (key "name") its lowered names; null when not offered.
  const PropColumn* column = nullptr;
  const LoweredNames* lowered_names = nullptr;
};
struct Lit {
  Literal value;  // never a ParamRef; a None parameter is the Null literal
};
struct StrPred {
  std::unique_ptr<BoundExpr> lhs;
  std::unique_ptr<const PreparedPattern> pattern;  // null: bound to None, never holds
};
struct IsNull {
  std::unique_ptr<BoundExpr> operand;
  bool want_null = true;
};
struct In {
  std::unique_ptr<BoundExpr> lhs;
  std::vector<Literal> items;
  std::unique_ptr<const PreparedIn> set;  // long lists only; views into items
};
struct Regex {
  std::unique_ptr<BoundExpr> lhs;
  // UTF-8, case-sensitive unless the pattern says otherwise, searched
  // unanchored; null when bound to None (never holds). A compiled RE2 is
  // safe for concurrent matching.
  std::shared_ptr<const re2::RE2> matcher;
};
}  // namespace bound

// Alternatives in the order of Expr's (ast.h).
struct BoundExpr {
  using Infix = bound::Infix;
  using Not = bound::Not;
  using Prop = bound::Prop;
  using Lit = bound::Lit;
  using StrPred = bound::StrPred;
  using IsNull = bound::IsNull;
  using In = bound::In;
  using Regex = bound::Regex;

  std::variant<Infix, Not, Prop, Lit, StrPred, IsNull, In, Regex> v;
};

// A resolved ORDER BY item over matches.
struct OrderKey {
  size_t position = 0;
  std::optional<std::string> prop;
  bool desc = false;
  const PropColumn* column = nullptr;  // set by an open graph (columns.h)
};

// A resolved ORDER BY item over aggregated rows: a column of the row.
struct RowOrderKey {
  size_t column = 0;
  bool desc = false;
};

// One comparison of WHERE between a cached column (columns.h) of the node
// at `position` and a number, the column on the left.
struct ColumnTest {
  const PropColumn* column = nullptr;
  size_t position = 0;
  BinOp op = BinOp::Eq;
  Number value;

  // 1 when the comparison holds for node i, 0 when it does not, -1 when
  // the column leaves node i to a read of its text. As a comparison reads
  // them: a Null is false, a boolean compares with no number (so only <>
  // holds), and so does a NaN.
  int verdict(uint32_t i) const {
    const uint8_t k = column->kinds[i];
    if (k == PropColumn::READ_NODE) return -1;
    Number x;
    switch (static_cast<PropView::Kind>(k)) {
      case PropView::Kind::Int:
        x.is_int = true;
        std::memcpy(&x.i, &column->bits[i], 8);
        break;
      case PropView::Kind::Float: std::memcpy(&x.f, &column->bits[i], 8); break;
      case PropView::Kind::Bool: return op == BinOp::Ne;
      default: return 0;
    }
    const int c = compare_numbers(x, value);
    if (c == UNORDERED) return op == BinOp::Ne;
    switch (op) {
      case BinOp::Eq: return c == 0;
      case BinOp::Ne: return c != 0;
      case BinOp::Lt: return c < 0;
      case BinOp::Le: return c <= 0;
      case BinOp::Gt: return c > 0;
      case BinOp::Ge: return c >= 0;
      default: return -1;
    }
  }
};

// Which texts the filter reads, so that they can be asked for ahead.
struct TextsRead {
  bool name = false;
  bool props = false;
};

struct Plan {
  const Query* query = nullptr;  // borrowed; outlives the plan
  // The MATCH path with its inline maps' parameters bound, the WHERE tree
  // bound (none without WHERE), and SKIP / LIMIT with their values.
  Pattern pattern;
  std::optional<BoundExpr> where;
  std::optional<uint64_t> skip;
  std::optional<uint64_t> limit;
  bool aggregated = false;
  // The result's column names: the alias, "count(*)", "v", "v.p", or
  // "agg(v.p)"; no two alike.
  std::vector<std::string> columns;
  // Every JSON key the query reads, in the order the engine first needs them
  // (inline maps, WHERE, RETURN, ORDER BY); the first `matching` are read
  // while matching. Views into the query.
  std::vector<std::string_view> keys;
  size_t matching = 0;
  // Per RETURN item, the node pattern its variable names (none: the item
  // fails when a row needs it, or, for count, never).
  std::vector<std::optional<size_t>> return_positions;
  std::vector<OrderKey> order_keys;     // without aggregates
  std::vector<RowOrderKey> row_order;   // with aggregates
  // The filter: after which hop it runs (hops + 1: no filter), which node
  // patterns it may read provisionally (predicates.h), which texts it reads,
  // and whether its relevance ranking can tell matches apart.
  size_t hops = 0;
  size_t filter_at = 0;
  uint64_t provisional = 0;
  TextsRead texts;
  bool ranks = false;
  // Only a LIMIT over plain rows leaves matches no row needs, so only then
  // may settling wait until the rows are ordered (`defer`); when those rows
  // are also the first matches in match order, matching may stop after
  // `enough` of them.
  bool defer = false;
  size_t enough = std::numeric_limits<size_t>::max();
  // A WHERE made only of ColumnTests joined by AND, when the caches offered
  // a column for each: the filter then reads the columns alone for every
  // node they answer, and walks the tree only for the others. Empty for any
  // other WHERE.
  std::vector<ColumnTest> column_tests;
};

// The position of the first node pattern whose variable is exactly `var`.
std::optional<size_t> resolve_var(const Query& q, std::string_view var);

// What an open graph offers a plan (open_graph.h). Each call may build the
// cache it asks for; a plan asks once per label and key.
class PlanCaches {
 public:
  // The typed column of `key` over the nodes of `kind`, or null.
  virtual const PropColumn* column(NodeKind kind, const std::string& key) const = 0;
  // Every node's lowered name, or null.
  virtual const LoweredNames* lowered_names() const = 0;
  // The indices of the nodes of `kind` in node order, kept as long as the
  // caches; nothing when not kept.
  virtual std::optional<std::span<const uint32_t>> label_nodes(NodeKind kind) const = 0;

 protected:
  ~PlanCaches() = default;
};

// Binds `params`, resolves, prepares and plans `q`. Errors, in this order:
// the parameters' ("missing parameter $x", "parameter $x: {what} expects
// {kinds}, got {type}", "parameter $x: invalid regex in =~ : {}"), then
// "ORDER BY references unknown variable {}" (without aggregates) and
// "ORDER BY {} is neither a RETURN alias nor a grouping item of RETURN"
// (with them), "RETURN has two columns named {}", all found before any match
// is looked at. `q` must outlive
// the plan; `caches` (may be null) only during this call.
Result<Plan> make_plan(const Query& q, const Params& params = {}, const PlanCaches* caches = nullptr);

}  // namespace vyr::query

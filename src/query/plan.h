// From a parsed query to what execution reads: the query is prepared once
// (string patterns lowered with their searchers, long IN lists hashed),
// bound once when it has `$name` parameters, and planned once (variables
// resolved, keys read, where the filter runs, what may stop early). The
// executor and the ordering stage only read the plan; nothing of it is worked
// out again per match.
//
// A prepared tree and a plan are read-only, so any number of threads may
// execute one plan at once.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "query/ast.h"
#include "query/columns.h"
#include "query/value.h"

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

// Numbers as 64-bit floats in one flat open-addressed table: a lookup is
// one multiply and, mostly, one cache line, whatever the list's length; a
// value outside the smallest and largest number is answered without it.
// NaN equals nothing and is never stored; -0.0 is stored and found as 0.0.
class NumberSet {
 public:
  void build(const std::vector<double>& values);
  bool contains(double d) const;

 private:
  static constexpr uint64_t EMPTY = 0x7FF8000000000000ULL;  // a NaN: never a key
  std::vector<uint64_t> slots_;
  int shift_ = 64;
  double min_ = 0, max_ = -1;
};

// An IN list as sets: numbers by value (as 64-bit floats), texts by bytes,
// booleans by value. Answers exactly as testing each item in turn would.
struct PreparedIn {
  explicit PreparedIn(const std::vector<Literal>& items);
  NumberSet numbers;
  std::unordered_set<std::string_view> texts;  // views into the In's items
  bool has_true = false, has_false = false;
};

// Lists shorter than this are scanned: a few comparisons beat hashing.
inline constexpr size_t MIN_HASHED_IN_LIST = 8;

// Makes the prepared parts of every string predicate and long IN list of a
// query without unbound parameters. parse() does this for such queries;
// bind() does it once the values are in.
void prepare(Query& q);

// Parameter values by name (Null, Bool, Int, Float, Str, or a List of those).
using Params = std::unordered_map<std::string, Value>;

// Puts the parameters' values where the query names them, then prepares it.
// A value is only ever data: it becomes a literal, a pattern text or a count,
// never query text. Errors name the parameter: "missing parameter $x",
// "parameter $x: {what} expects {kinds}, got {type}", and an =~ pattern
// that does not compile gives "parameter $x: invalid regex in =~ : {}".
Status bind(Query& q, const Params& params);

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
  double value = 0;

  // 1 when the comparison holds for node i, 0 when it does not, -1 when
  // the column leaves node i to a read of its text. As a comparison reads
  // them: a Null is false, a boolean compares with no number (so only <>
  // holds), and so does a NaN.
  int verdict(uint32_t i) const {
    const uint8_t k = column->kinds[i];
    if (k == PropColumn::READ_NODE) return -1;
    double x;
    switch (static_cast<PropView::Kind>(k)) {
      case PropView::Kind::Int: {
        int64_t n;
        std::memcpy(&n, &column->bits[i], 8);
        x = static_cast<double>(n);
        break;
      }
      case PropView::Kind::Float: std::memcpy(&x, &column->bits[i], 8); break;
      case PropView::Kind::Bool: return op == BinOp::Ne;
      default: return 0;
    }
    switch (op) {
      case BinOp::Eq: return x == value;
      case BinOp::Ne: return !(x == value);
      case BinOp::Lt: return x < value;
      case BinOp::Le: return x <= value;
      case BinOp::Gt: return x > value;
      case BinOp::Ge: return x >= value;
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
  bool aggregated = false;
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
  // A WHERE made only of ColumnTests joined by AND, set once an open graph
  // has handed the query its columns (use_column_tests): the filter then
  // reads the columns alone for every node they answer, and walks the tree
  // only for the others. Empty for any other WHERE.
  std::vector<ColumnTest> column_tests;
};

// Errors: "ORDER BY references unknown variable {}" (without aggregates) and
// "ORDER BY {} is neither a RETURN alias nor a grouping item of RETURN"
// (with them), found before any match is looked at. `q` must be prepared and
// bound, and must outlive the plan.
Result<Plan> make_plan(const Query& q);

// Fills plan.column_tests when every condition of the query's WHERE is a
// comparison between a Prop that has a column and a number literal, joined
// by AND; leaves it empty otherwise.
void use_column_tests(Plan& plan);

}  // namespace vyr::query

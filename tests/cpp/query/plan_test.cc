/*
 * Checks prepared forms of WHERE conditions against plain reference computations. String patterns
 * are compared with lowering both sides and searching, hashed IN lists with an OR of one-item IN
 * lists, and NumberSet with a linear scan using compare_numbers. A last test binds $-parameters,
 * which the parser accepts only when its second argument is true, and checks the plan's error for
 * an unbound one. The random tests use fixed seeds, so any failure repeats on every run.
 */
#include "query/plan.h"

#include <cmath>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph_fixture.h"
#include "query/parser.h"
#include "query/executor.h"
#include "query/text.h"

namespace vyr::query {
namespace {

using testing::make_graph;
using testing::rows_of;

// Texts from a small alphabet with multi-byte characters, a sigma whose
// lower-case form depends on context, a dotted capital I that grows when
// lowered, and a stray continuation byte.
std::string random_text(std::mt19937& rng, size_t max_chars) {
  static const char* const CHARS[] = {"a", "b", "K", "k", " ", "\xC3\xA9", "\xC3\x89", "\xCE\xA3",
                                      "\xC4\xB0", "\xE6\x97\xA5", "\x80", "e"};
  std::string s;
  // Lengths run from 0 to max_chars pieces, so empty texts and empty needles are drawn too.
  const size_t n = std::uniform_int_distribution<size_t>(0, max_chars)(rng);
  for (size_t i = 0; i < n; ++i) s += CHARS[std::uniform_int_distribution<size_t>(0, std::size(CHARS) - 1)(rng)];
  return s;
}

// The prepared pattern answers as lowering both sides at every evaluation
// does, for short needles (searched pair by pair) and long ones (pair sets,
// the shortcut for short texts).
TEST(Prepared, PatternsAnswerAsPlainLowering) {
  std::mt19937 rng(12);
  std::string text, needle;
  for (int round = 0; round < 20000; ++round) {
    const std::string raw_text = random_text(rng, 12);
    // Odd rounds draw needles of up to 4 pieces and even rounds up to 30, so both search
    // strategies named above are exercised.
    const std::string raw_needle = random_text(rng, round % 2 ? 4 : 30);
    to_lower(raw_text, text);
    to_lower(raw_needle, needle);
    const std::string_view t = text, n = needle;
    // The want entries are read by the operator's integer value, so their order follows StrOp's
    // order.
    const bool want[] = {t.starts_with(n), t.find(n) != std::string_view::npos, t.ends_with(n),
                         fuzzy_contains(t, n)};
    for (StrOp op : {StrOp::StartsWith, StrOp::Contains, StrOp::EndsWith, StrOp::Fuzzy}) {
      const PreparedPattern p(op, raw_needle);
      // The pattern gets the raw text for its too_short shortcut and the lowered text for the
      // search. A shortcut refusal counts as "no match" and must agree with the reference.
      const bool got = !p.too_short(raw_text) && p.contained_in(text);
      ASSERT_EQ(got, want[static_cast<int>(op)]) << static_cast<int>(op) << " [" << raw_text << "] [" << raw_needle << "]";
    }
  }
}

TEST(Prepared, HashedInListsAnswerAsScanning) {
  const auto g = make_graph({
      {NodeKind::Product, "a", "A", R"({"v":1})"},
      {NodeKind::Product, "b", "B", R"({"v":1.5})"},
      {NodeKind::Product, "c", "C", R"({"v":"x"})"},
      {NodeKind::Product, "d", "D", R"({"v":true})"},
      {NodeKind::Product, "e", "E", R"({"v":false})"},
      {NodeKind::Product, "f", "F", R"({"v":-0.0})"},
      {NodeKind::Product, "g", "G", R"({"v":[1]})"},
      {NodeKind::Product, "h", "H", R"({})"},
      {NodeKind::Product, "i", "I", R"({"v":"1"})"},
  });
  // The nine nodes hold an int, a float, a string, both booleans, -0.0, a list, a missing v and
  // the string "1". The hashed lists must keep the scan's type rules, for -0.0 against 0 and 0.0
  // and for "1" against 1.
  const char* const lists[] = {"[1, 'x', true, 0, 9, 10, 11, 12, 13]", "[1.5, false, 'y', 2, 3, 4, 5, 6, 7]",
                               "['1', 0.0, 20, 21, 22, 23, 24, 25, 26]"};
  for (const char* list : lists) {
    SCOPED_TRACE(list);
    std::string hashed = "MATCH (n) WHERE n.v IN " + std::string(list) + " RETURN n.name";
    // An OR of equalities over the same items: never hashed.
    std::string scanned = "MATCH (n) WHERE n.v IN [] ";
    std::string items(list);
    items = items.substr(1, items.size() - 2);
    // The loop runs while start does not pass the end, so the last item, which has no trailing
    // comma, is taken when find returns npos. For "[1, 'x']" this builds "n.v IN [] OR n.v IN [1]
    // OR n.v IN [ 'x'] ", with the empty list starting the chain.
    for (size_t start = 0; start <= items.size();) {
      size_t end = items.find(',', start);
      if (end == std::string::npos) end = items.size();
      scanned += "OR n.v IN [" + items.substr(start, end - start) + "] ";
      start = end + 1;
    }
    scanned += "RETURN n.name ORDER BY n.name";
    // Both queries sort by name, so the compared row lists are in the same order.
    EXPECT_EQ(rows_of(g, hashed + " ORDER BY n.name"), rows_of(g, scanned));
  }
}

// Integers and floats mixed, exact past 2^53: the set finds a number when
// an exact comparison with some member says equal.
TEST(Prepared, NumberSetFindsWhatAScanFinds) {
  std::mt19937 rng(7);
  const double specials[] = {0.0, -0.0, 1.0, -1.0, 1e300, -1e300, HUGE_VAL, -HUGE_VAL, std::nan(""), 0.5,
                             9007199254740992.0, 9223372036854775808.0, -9223372036854775808.0};
  // The values sit where doubles lose exactness: 2^53 and 2^53 + 1, and the int64 limits next to
  // ±2^63 as doubles.
  const int64_t ints[] = {0, 1, -1, 9007199254740992, 9007199254740993, INT64_MAX, INT64_MIN};
  // Each draw has even odds of coming from special doubles, edge integers, small integers, or
  // small whole doubles. Small ints and small whole doubles overlap, so cross-type equality is hit
  // often.
  const auto pick = [&] {
    switch (rng() % 4) {
      case 0: return Number{false, 0, specials[rng() % std::size(specials)]};
      case 1: return Number{true, ints[rng() % std::size(ints)], 0};
      case 2: return Number{true, static_cast<int64_t>(rng() % 200) - 100, 0};
      default: return Number{false, 0, static_cast<double>(static_cast<int>(rng() % 200) - 100)};
    }
  };
  for (int round = 0; round < 300; ++round) {
    // Sets of 0 to 39 members, so an empty set is probed too.
    std::vector<Number> values(rng() % 40);
    for (Number& v : values) v = pick();
    NumberSet set;
    set.build(values);
    for (int probe = 0; probe < 50; ++probe) {
      const Number d = pick();
      bool want = false;
      // Reference answer: a linear scan that counts a member as equal when compare_numbers returns
      // 0.
      for (const Number& v : values) want = want || compare_numbers(v, d) == 0;
      ASSERT_EQ(set.contains(d), want) << d.is_int << " " << d.i << " " << d.f;
    }
  }
}

// Parameters fill a property map, a CONTAINS needle, an IN list, SKIP and LIMIT. A price of 7
// keeps only node b. The needle "'LAMP'" carries its own quotes and still matches b's name, so a
// bound string is used as data rather than read as query text. The IN list holds a null Value next
// to "Zed".
TEST(Bind, PutsValuesWhereTheQueryNamesThem) {
  const auto g = make_graph({
      {NodeKind::Product, "a", "Red kettle", R"({"price":5,"brand":"Zed"})"},
      {NodeKind::Product, "b", "Blue 'lamp' \"XL\"", R"({"price":7})"},
  });
  Result<Query> q = parse(
      "MATCH (p:Product {price: $p}) WHERE p.name CONTAINS $s OR p.brand IN $b RETURN p.name SKIP $k LIMIT $l",
      true);
  ASSERT_TRUE(q.ok()) << q.error().message();
  ASSERT_TRUE(q->has_params);
  const Params params{{"p", Value(int64_t{7})}, {"s", Value(std::string("'LAMP'"))},
                      {"b", Value(List{Value(), Value(std::string("Zed"))})}, {"k", Value(int64_t{0})},
                      {"l", Value(int64_t{5})}};
  Result<QueryResult> r = execute(g.view(), *q, params);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(debug(r->rows[0][0]), R"(Str("Blue 'lamp' \"XL\""))");

  Result<Query> missing = parse("MATCH (p) RETURN p LIMIT $l", true);
  ASSERT_TRUE(missing.ok());
  // Binding with no parameters fails when the plan is made, naming the first one it needs. Without
  // the flag, '$' is refused by the lexer at offset 25.
  EXPECT_EQ(make_plan(*missing, {}).error().message(), "missing parameter $l");
  EXPECT_EQ(parse("MATCH (p) RETURN p LIMIT $l").error().message(), "unexpected char '$' at 25");
}

}  // namespace
}  // namespace vyr::query

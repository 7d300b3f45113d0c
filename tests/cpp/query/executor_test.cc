/*
 * Tests the executor of the first query dialect against small fixed graphs. It covers pattern
 * matching along out- and in-edges, inline property maps, cancellation through scoped tokens,
 * ranking of OR conditions, ORDER BY, SKIP, LIMIT and DISTINCT. It also covers grouping with
 * aggregates, exact comparison across Int and Float, and the merge sort used for ordering. Each
 * case runs a query through rows_of from the graph fixture, which yields one rendered string per
 * row or a single error string. The lists compare exactly, so row order is part of every
 * expectation.
 */
#include "query/executor.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cancel.h"
#include "graph_fixture.h"
#include "query/ordering.h"

namespace vyr::query {
namespace {

using testing::make_graph;
using testing::rows_of;
using Rows = std::vector<std::string>;

// Two products sharing an offer, with a parallel edge and brands.
//   0 p0 Kettle -Offers-> 1 o0, 2 o1, and twice -Brand-> 4 Acme
//   3 p1 Lamp   -Offers-> 1 o0, -Brand-> 4 Acme
class Matching : public ::testing::Test {
 protected:
  // Nodes are given as kind, id, name and JSON properties and take indexes in list order; each
  // edge names its source by index and its target by id. Out-edges are walked in the order listed
  // here, which is why Kettle's neighbours come as Offer, Brand, Offer, Brand.
  const Graph g = make_graph(
      {
          {NodeKind::Product, "p0", "Kettle", R"({"rating":5,"price":"5"})"},
          {NodeKind::Offer, "o0", "", R"({"price":10})"},
          {NodeKind::Offer, "o1", "", R"({"price":"5"})"},
          {NodeKind::Product, "p1", "Lamp", R"({"rating":"5.00"})"},
          {NodeKind::Brand, "b0", "Acme"},
      },
      {
          {0, RelType::Offers, "o0"},
          {0, RelType::Brand, "b0"},
          {0, RelType::Offers, "o1"},
          {0, RelType::Brand, "b0"},
          {3, RelType::Offers, "o0"},
          {3, RelType::Brand, "b0"},
      });
};

// Prices keep their JSON type, so o0 renders Int(10) and o1 Str("5"). The parallel Brand edge
// yields Kettle twice unless DISTINCT folds it. In the shared-offer pattern, Kettle via o0 meets
// Kettle and Lamp, via o1 only Kettle, and Lamp via o0 meets both, giving five rows. For {rating:
// 5}, Lamp's text "5.00" is read as a number and matches, while {rating: '5'} matches neither;
// price is not read that way, so {price: 5} misses o1. Grouped counts come in key order, Brand
// before Offer.
TEST_F(Matching, PatternsAndInlineMaps) {
  const struct {
    std::string_view query;
    Rows rows;
  } cases[] = {
      {"MATCH (n) RETURN n.name", {R"([Str("Kettle")])", R"([Str("")])", R"([Str("")])", R"([Str("Lamp")])", R"([Str("Acme")])"}},
      {"MATCH (p:Product)-[:Offers]->(o:Offer) RETURN p.name, o.price",
       {R"([Str("Kettle"), Int(10)])", R"([Str("Kettle"), Str("5")])", R"([Str("Lamp"), Int(10)])"}},
      // Walking in-edges groups the same pairs by offer.
      {"MATCH (o:Offer)<-[:Offers]-(p:Product) RETURN p.name, o.price",
       {R"([Str("Kettle"), Int(10)])", R"([Str("Lamp"), Int(10)])", R"([Str("Kettle"), Str("5")])"}},
      {"MATCH (p {name: 'Kettle'})-->(x) RETURN x.kind",
       {R"([Str("Offer")])", R"([Str("Brand")])", R"([Str("Offer")])", R"([Str("Brand")])"}},
      {"MATCH (p)-[:Offers|Brand]->(x:Brand) RETURN p.name", {R"([Str("Kettle")])", R"([Str("Kettle")])", R"([Str("Lamp")])"}},
      {"MATCH (p)-->(x) RETURN p.name, x.kind, count(*)",
       {R"([Str("Kettle"), Str("Brand"), Int(2)])", R"([Str("Kettle"), Str("Offer"), Int(2)])",
        R"([Str("Lamp"), Str("Brand"), Int(1)])", R"([Str("Lamp"), Str("Offer"), Int(1)])"}},
      {"MATCH (p)-[:Brand]->(b) RETURN DISTINCT p.name, b.name", {R"([Str("Kettle"), Str("Acme")])", R"([Str("Lamp"), Str("Acme")])"}},
      // c may be a itself; a variable written twice binds independently.
      {"MATCH (a:Product)-[:Offers]->(o)<-[:Offers]-(c) RETURN a.name, c.name",
       {R"([Str("Kettle"), Str("Kettle")])", R"([Str("Kettle"), Str("Lamp")])", R"([Str("Kettle"), Str("Kettle")])",
        R"([Str("Lamp"), Str("Kettle")])", R"([Str("Lamp"), Str("Lamp")])"}},
      {"MATCH (a:Product)-[:Brand]->(a) RETURN a.name", {R"([Str("Kettle")])", R"([Str("Kettle")])", R"([Str("Lamp")])"}},
      // Inline maps compare numbers as numbers, texts exactly, price as text.
      {"MATCH (p {rating: 5}) RETURN p.name", {R"([Str("Kettle")])", R"([Str("Lamp")])"}},
      {"MATCH (p {rating: 5.0, name: 'Lamp'}) RETURN p.name", {R"([Str("Lamp")])"}},
      {"MATCH (o:Offer {price: 5}) RETURN o.price", {}},
      {"MATCH (o:Offer {price: '5'}) RETURN o.price", {R"([Str("5")])"}},
      {"MATCH (p:Product)-->(o:Offer {price: 10}) RETURN p.name", {R"([Str("Kettle")])", R"([Str("Lamp")])"}},
      {"MATCH (p {kind: 'Brand'}) RETURN p", {R"([NodeRef { idx: 4, kind: "Brand", name: "Acme" }])"}},
      {"MATCH (p {rating: '5'}) RETURN p.name", {}},
      {"MATCH (n:Review) RETURN n", {}},
      {"MATCH (n) WHERE zz.name = 'Acme' RETURN n", {}},
      {"MATCH (b:Brand)<-[:Offers]-(p) RETURN p", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(rows_of(g, c.query), c.rows);
  }
}

// A CancelScope makes its token the one the executor consults while the scope lives. An inner
// scope holding nullptr hides the outer token. Once both scopes are left, a query runs even though
// the token stays requested.
TEST_F(Matching, ACancelledScanEndsWithAnError) {
  Result<Query> parsed = parse("MATCH (p)-->(x) WHERE x.price = 10 RETURN p.name");
  ASSERT_TRUE(parsed.ok());
  const Query& q = *parsed;
  CancelToken cancel;
  {
    CancelScope scope(&cancel);
    EXPECT_TRUE(execute(g.view(), q).ok());
    cancel.request();
    Result<QueryResult> r = execute(g.view(), q);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "cancelled");
    {
      CancelScope inner(nullptr);
      EXPECT_TRUE(execute(g.view(), q).ok());
    }
    EXPECT_FALSE(execute(g.view(), q).ok());
  }
  EXPECT_TRUE(execute(g.view(), q).ok());

  // A token's poller is asked from the scans themselves; true stops them.
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    struct Asked {
      bool stop;
      int calls = 0;
    } asked{stop};
    // The poller gets the context pointer back on each call, and with a zero interval it is asked
    // at least once during the query; answering true leaves the token requested.
    CancelToken polled([](void* c) { auto* a = static_cast<Asked*>(c); ++a->calls; return a->stop; }, &asked,
                       std::chrono::milliseconds(0));
    CancelScope scope(&polled);
    EXPECT_EQ(execute(g.view(), q).ok(), !stop);
    EXPECT_GE(asked.calls, 1);
    EXPECT_EQ(polled.requested(), stop);
  }
}

// count(*) over no match still gives one row of Int(0), and an unknown ORDER BY variable fails
// even with nothing to sort. An unaliased column is named by its expression as written.
TEST(Execute, EmptyGraph) {
  const Graph g = make_graph({});
  EXPECT_EQ(rows_of(g, "MATCH (n) RETURN n"), Rows{});
  EXPECT_EQ(rows_of(g, "MATCH (n) RETURN count(*)"), Rows{"[Int(0)]"});
  EXPECT_EQ(rows_of(g, "MATCH (n) RETURN n ORDER BY zz"), Rows{"error: ORDER BY references unknown variable zz"});
  Result<QueryResult> r = execute(g.view(), *parse("MATCH (n) RETURN n.name AS nm, count(*)"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->columns, (std::vector<std::string>{"nm", "count(*)"}));
}

// Products in node order: names, brands, ratings chosen so that each
// ordering question has a visible answer.
class Results : public ::testing::Test {
 protected:
  // b has no rating, d no brand, c holds n as text, and lowercase acme sorts after Zed by bytes,
  // so ties, nulls and case each change a visible order.
  const Graph g = make_graph({
      {NodeKind::Product, "a", "red kettle", R"({"brand":"Zed","rating":4,"qty":1,"n":10,"price":"3"})"},
      {NodeKind::Product, "b", "Electric kettle", R"({"brand":"acme","qty":2,"n":9,"price":"4"})"},
      {NodeKind::Product, "c", "table lamp", R"({"brand":"Zed","rating":4.5,"n":"10","one":1})"},
      {NodeKind::Product, "d", "kettle", R"({"rating":3,"n":9,"one":1.0})"},
      {NodeKind::Product, "e", "electric kettle", R"({"brand":"acme","rating":4,"one":1})"},
  });
};

// In the three-way OR, e satisfies rating = 4 and brand = 'acme' and leads, then a, b and c, each
// with one condition, in node order, and d matches none. ORDER BY compares bytes, so Electric
// precedes electric. With p.brand DESC, nm, the null brand of d comes first, then the acme pair by
// name, then the Zed pair. ORDER BY b SKIP 1 LIMIT 2 over Zed, Zed, acme, acme, null keeps the
// second Zed and the first acme.
TEST_F(Results, RankingOrderingAndPaging) {
  const struct {
    std::string_view query;
    Rows rows;
  } cases[] = {
      // Matches satisfying both conditions first, then node order.
      {"MATCH (p) WHERE p.name CONTAINS 'kettle' OR p.name FUZZY 'electric kettle' RETURN p.name",
       {R"([Str("red kettle")])", R"([Str("Electric kettle")])", R"([Str("kettle")])", R"([Str("electric kettle")])",
        R"([Str("table lamp")])"}},
      {"MATCH (p) WHERE p.name = 'table lamp' OR p.rating = 4 OR p.brand = 'acme' RETURN p.name",
       {R"([Str("electric kettle")])", R"([Str("red kettle")])", R"([Str("Electric kettle")])", R"([Str("table lamp")])"}},
      {"MATCH (p) WHERE p.name CONTAINS 'kettle' OR p.name FUZZY 'electric kettle' RETURN p.name ORDER BY p.name",
       {R"([Str("Electric kettle")])", R"([Str("electric kettle")])", R"([Str("kettle")])", R"([Str("red kettle")])",
        R"([Str("table lamp")])"}},
      // Nulls last ascending, first descending; equal keys keep match order.
      {"MATCH (p) RETURN p.name, p.rating ORDER BY p.rating",
       {R"([Str("kettle"), Int(3)])", R"([Str("red kettle"), Int(4)])", R"([Str("electric kettle"), Int(4)])",
        R"([Str("table lamp"), Float(4.5)])", R"([Str("Electric kettle"), Null])"}},
      {"MATCH (p) RETURN p.name ORDER BY p.rating DESC",
       {R"([Str("Electric kettle")])", R"([Str("table lamp")])", R"([Str("red kettle")])", R"([Str("electric kettle")])",
        R"([Str("kettle")])"}},
      {"MATCH (p) RETURN p.name AS nm ORDER BY p.brand DESC, nm",
       {R"([Str("kettle")])", R"([Str("Electric kettle")])", R"([Str("electric kettle")])", R"([Str("red kettle")])",
        R"([Str("table lamp")])"}},
      {"MATCH (p) RETURN p.brand AS b ORDER BY b SKIP 1 LIMIT 2", {R"([Str("Zed")])", R"([Str("acme")])"}},
      {"MATCH (p) RETURN p.name ORDER BY p", {R"([Str("red kettle")])", R"([Str("Electric kettle")])", R"([Str("table lamp")])",
                                              R"([Str("kettle")])", R"([Str("electric kettle")])"}},
      {"MATCH (p) RETURN p.name ORDER BY zz", {"error: ORDER BY references unknown variable zz"}},
      {"MATCH (p) RETURN p.name AS nm ORDER BY nm.x", {"error: ORDER BY references unknown variable nm"}},
      {"MATCH (p) RETURN zz.name", {"error: RETURN references unknown variable zz"}},
      {"MATCH (p) RETURN zz.name ORDER BY p.name SKIP 9 LIMIT 0", {"error: RETURN references unknown variable zz"}},
      {"MATCH (p) RETURN p.name ORDER BY p.rating DESC SKIP 1 LIMIT 2", {R"([Str("table lamp")])", R"([Str("red kettle")])"}},
      {"MATCH (p) RETURN p.name SKIP 10", {}},
      {"MATCH (p) RETURN p.name LIMIT 0", {}},
      {"MATCH (p) RETURN p.name SKIP 1 LIMIT 2", {R"([Str("Electric kettle")])", R"([Str("table lamp")])"}},
      {"MATCH (p) RETURN p.name SKIP 9223372036854775807", {}},
      {"MATCH (p) RETURN p.name LIMIT 9223372036854775807", {R"([Str("red kettle")])", R"([Str("Electric kettle")])",
                                                               R"([Str("table lamp")])", R"([Str("kettle")])",
                                                               R"([Str("electric kettle")])"}},
      // A LIMIT over a conjunction keeps the first matches in order; over an
      // OR, the ranking still decides which come first.
      {"MATCH (p) WHERE p.name CONTAINS 'kettle' RETURN p.name LIMIT 2",
       {R"([Str("red kettle")])", R"([Str("Electric kettle")])"}},
      {"MATCH (p) WHERE p.name CONTAINS 'kettle' AND p.rating >= 4 RETURN p.name SKIP 1 LIMIT 1",
       {R"([Str("electric kettle")])"}},
      {"MATCH (p) WHERE p.name = 'table lamp' OR p.rating = 4 OR p.brand = 'acme' RETURN p.name LIMIT 1",
       {R"([Str("electric kettle")])"}},
      {"MATCH (p) WHERE p.name CONTAINS 'kettle' RETURN zz.name LIMIT 0", {"error: RETURN references unknown variable zz"}},
      {"MATCH (p) WHERE p.name CONTAINS 'zzz' RETURN zz.name LIMIT 0", {}},
      // DISTINCT keeps first occurrences; Int 1 and Float 1.0 are equal, so
      // one of them.
      {"MATCH (p) RETURN DISTINCT p.brand", {R"([Str("Zed")])", R"([Str("acme")])", "[Null]"}},
      {"MATCH (p) RETURN DISTINCT p.one", {"[Null]", "[Int(1)]"}},
      {"MATCH (p) RETURN DISTINCT p.brand SKIP 1 LIMIT 1", {R"([Str("acme")])"}},
  };
  // An unknown RETURN variable is reported even under LIMIT 0 once something matched, but not when
  // the WHERE matches nothing. SKIP and LIMIT at the largest 64-bit value give no rows and all
  // rows. DISTINCT p.one meets Null at a and Int 1 at c, so Int(1) also stands for the 1.0 at d.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(rows_of(g, c.query), c.rows);
  }
}

TEST_F(Results, Aggregation) {
  const struct {
    std::string_view query;
    Rows rows;
  } cases[] = {
      {"MATCH (p) RETURN count(*)", {"[Int(5)]"}},
      // Aggregates alone over no match: one row; with a group item, none.
      {"MATCH (p:Offer) RETURN count(*)", {"[Int(0)]"}},
      {"MATCH (p:Offer) RETURN count(p), sum(p.qty), avg(p.qty), min(p.qty), max(p.qty) SKIP 0 LIMIT 5",
       {"[Int(0), Null, Null, Null, Null]"}},
      {"MATCH (p:Offer) RETURN count(*) SKIP 1", {}},
      {"MATCH (p:Offer) RETURN p.brand, count(*)", {}},
      // Groups in the byte order of their rendered keys: Null, then texts
      // with upper case first; integers in text order.
      {"MATCH (p) RETURN p.brand, count(*) AS n",
       {"[Null, Int(1)]", R"([Str("Zed"), Int(2)])", R"([Str("acme"), Int(2)])"}},
      // ORDER BY sorts the groups, by alias or by a group item as written;
      // ties keep the group-key order, nulls come last ascending.
      {"MATCH (p) RETURN p.brand, count(*) AS n ORDER BY n DESC",
       {R"([Str("Zed"), Int(2)])", R"([Str("acme"), Int(2)])", "[Null, Int(1)]"}},
      {"MATCH (p) RETURN p.brand, count(*) AS n ORDER BY n DESC LIMIT 1", {R"([Str("Zed"), Int(2)])"}},
      {"MATCH (p) RETURN p.brand, count(*) AS n ORDER BY n, p.brand DESC",
       {"[Null, Int(1)]", R"([Str("acme"), Int(2)])", R"([Str("Zed"), Int(2)])"}},
      {"MATCH (p) RETURN p.brand, count(*) ORDER BY p.brand",
       {R"([Str("Zed"), Int(2)])", R"([Str("acme"), Int(2)])", "[Null, Int(1)]"}},
      {"MATCH (p) RETURN p.brand AS b, count(*) ORDER BY b DESC",
       {"[Null, Int(1)]", R"([Str("acme"), Int(2)])", R"([Str("Zed"), Int(2)])"}},
      {"MATCH (p) RETURN p.brand, count(*) ORDER BY p.rating",
       {"error: ORDER BY p.rating is neither a RETURN alias nor a grouping item of RETURN"}},
      {"MATCH (p:Offer) RETURN count(*) ORDER BY zz",
       {"error: ORDER BY zz is neither a RETURN alias nor a grouping item of RETURN"}},
      {"MATCH (p) RETURN p.n, count(p)", {"[Int(10), Int(2)]", "[Int(9), Int(2)]", "[Null, Int(1)]"}},
      {"MATCH (p) RETURN sum(p.qty), avg(p.qty), min(p.rating), max(p.rating), count(p.qty)",
       {"[Int(3), Float(1.5), Int(3), Float(4.5), Int(2)]"}},
      {"MATCH (p) RETURN avg(p.price), sum(p.zz)", {"[Null, Null]"}},
      {"MATCH (p) WHERE p.name = 'table lamp' RETURN p.brand, avg(p.rating), sum(p.qty)", {R"([Str("Zed"), Float(4.5), Null])"}},
      {"MATCH (p) RETURN count(zz)", {"[Int(5)]"}},
      {"MATCH (p) RETURN sum(zz.x)", {"error: RETURN references unknown variable zz"}},
      {"MATCH (p) RETURN zz.x, count(*)", {"error: RETURN references unknown variable zz"}},
      {"MATCH (p:Offer) RETURN sum(zz.x)", {"[Null]"}},
      {"MATCH (p) RETURN DISTINCT count(*) AS c, p.one SKIP 1", {"[Int(2), Null]"}},
      {"MATCH (p) RETURN p.brand, count(*) LIMIT 1", {"[Null, Int(1)]"}},
  };
  // For DISTINCT count(*) AS c, p.one the key is p.one: the Int(1) group of c, d and e sorts
  // before Null and is skipped, leaving Null with a and b, a count of 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(rows_of(g, c.query), c.rows);
  }
  // Columns take the alias where one is given and otherwise the expression text, aggregate calls
  // included.
  Result<QueryResult> r = execute(g.view(), *parse("MATCH (p) RETURN avg(p.price), p.brand AS b, count(*), min(p)"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->columns, (std::vector<std::string>{"avg(p.price)", "b", "count(*)", "min(p)"}));
}

// Numbers mixed with texts make the ORDER BY comparison intransitive; the
// sort must still finish and return every match exactly once, and it must
// stay a plain stable sort wherever the keys are of one kind.
TEST(Ordering, MixedKindsSortToAPermutation) {
  // A fixed seed makes the 500 keys and the random comparator the same on every run.
  std::mt19937 rng(7);
  std::vector<testing::TestNode> nodes;
  // Shapes mix integers, texts, null, a boolean, floats and lists under one key; the null and true
  // shapes ignore the number passed to snprintf.
  const char* shapes[] = {"%d", "\"t%d\"", "null", "true", "%d.5", "[%d]", "\"%d\""};
  for (int i = 0; i < 500; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, shapes[rng() % 7], static_cast<int>(rng() % 50));
    nodes.push_back({NodeKind::Product, "n" + std::to_string(i), "", std::string("{\"k\":") + buf + "}"});
  }
  const Graph g = make_graph(nodes);
  for (std::string_view dir : {"", " DESC"}) {
    Result<QueryResult> r = execute(g.view(), *parse("MATCH (n) RETURN n ORDER BY n.k" + std::string(dir)));
    ASSERT_TRUE(r.ok());
    std::vector<uint32_t> seen;
    // Sorting the returned node indexes and matching them to 0 through 499 proves each node came
    // back exactly once.
    for (const auto& row : r->rows) seen.push_back(std::get<NodeRef>(row[0].v).idx);
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 500u);
    for (uint32_t i = 0; i < 500; ++i) ASSERT_EQ(seen[i], i);
  }

  // A comparator that is no order at all still yields a permutation.
  std::vector<int> items(1000);
  for (int i = 0; i < 1000; ++i) items[i] = i;
  // The comparator answers at random, so only the multiset of items can be checked.
  merge_sort(items, [&](int, int) { return rng() % 2 == 0; });
  std::vector<int> sorted = items;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(sorted[i], i);

  // One kind: ordered, and stable among equals.
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < 1000; ++i) pairs.emplace_back(static_cast<int>(rng() % 10), i);
  std::vector<std::pair<int, int>> want = pairs;
  // Keys span 0 to 9 over 1000 items, so ties are many, and equality with std::stable_sort shows
  // merge_sort keeps equal keys in input order.
  std::stable_sort(want.begin(), want.end(), [](auto a, auto b) { return a.first < b.first; });
  merge_sort(pairs, [](auto a, auto b) { return a.first < b.first; });
  EXPECT_EQ(pairs, want);
}

// Numbers as Cypher compares and groups them, and aggregates over the values
// that are there: each row here was answered wrongly once (integers past 2^53
// compared as doubles, -0.0 and 2.0 in groups of their own, count(x)
// counting nulls, min and max of texts null, sums of integers as floats).
TEST(Execute, NumbersAndAggregatesAsCypherHasThem) {
  // a and b hold 2^53 + 1 and 2^53, which are one value as doubles; w holds 2, 2.0, -0.0 and 0 to
  // probe grouping.
  const Graph g = make_graph({
      {NodeKind::Product, "a", "A", R"({"id":9007199254740993,"w":2,"r":4})"},
      {NodeKind::Product, "b", "B", R"({"id":9007199254740992,"w":2.0})"},
      {NodeKind::Product, "c", "C", R"({"id":5,"w":-0.0,"r":4.5})"},
      {NodeKind::Product, "d", "D", R"({"w":0})"},
  });
  const struct {
    std::string_view query;
    Rows rows;
  } cases[] = {
      {"MATCH (p) WHERE p.id = 9007199254740992 RETURN p.name", {R"([Str("B")])"}},
      {"MATCH (p) WHERE p.id > 9007199254740992 RETURN p.name", {R"([Str("A")])"}},
      {"MATCH (p) WHERE p.id <> 9007199254740993 RETURN p.name", {R"([Str("B")])", R"([Str("C")])"}},
      {"MATCH (p) WHERE p.id IN [9007199254740992, 1, 2, 3, 4, 6, 7, 8] RETURN p.name", {R"([Str("B")])"}},
      {"MATCH (p) WHERE p.id IN [9007199254740992.0] RETURN p.name", {R"([Str("B")])"}},
      {"MATCH (p {id: 9007199254740993}) RETURN p.name", {R"([Str("A")])"}},
      {"MATCH (p) WHERE p.id > 9007199254740992.5 RETURN p.name", {R"([Str("A")])"}},
      {"MATCH (p) WHERE p.id = 5.0 AND p.w > -5 RETURN p.name", {R"([Str("C")])"}},
      {"MATCH (p) WHERE p.id IS NOT NULL RETURN p.name ORDER BY p.id DESC",
       {R"([Str("A")])", R"([Str("B")])", R"([Str("C")])"}},
      {"MATCH (p) RETURN DISTINCT p.w", {"[Int(2)]", "[Float(-0.0)]"}},
      {"MATCH (p) RETURN p.w, count(*)", {"[Float(-0.0), Int(2)]", "[Int(2), Int(2)]"}},
      {"MATCH (p) RETURN count(p.r), count(p.id), count(p), count(*)", {"[Int(2), Int(3), Int(4), Int(4)]"}},
      {"MATCH (p) RETURN min(p.name), max(p.name), min(p.r), max(p.id)",
       {R"([Str("A"), Str("D"), Int(4), Int(9007199254740993)])"}},
      {"MATCH (p) RETURN sum(p.id), sum(p.r), sum(p.name)", {"[Int(18014398509481990), Float(8.5), Null]"}},
      {"MATCH (p) RETURN p.name AS n, p.w AS n", {"error: RETURN has two columns named n"}},
  };
  // p.id > 9007199254740992.5 picks only A, because that literal rounds to 2^53 as a double and B
  // is not greater. IN [9007199254740992.0] matches B but not A, so an Int is not rounded to
  // compare. DISTINCT p.w keeps Int(2) for 2.0 and Float(-0.0) for 0, and the grouped rows list
  // Float(-0.0) first by its rendering. sum(p.id) is 2^53 + 1 + 2^53 + 5 = 18014398509481990
  // exactly, while sum(p.r) of 4 and 4.5 becomes Float(8.5).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(rows_of(g, c.query), c.rows);
  }
}

}  // namespace
}  // namespace vyr::query

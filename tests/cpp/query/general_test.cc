/*
 * Tests the second query road, execute_general, on a small shop graph. First it must return the
 * same rendered rows, in the same order, as the first executor on queries both accept. Then it
 * must evaluate forms only it supports, such as arithmetic, OPTIONAL MATCH, WITH, UNWIND,
 * variable-length paths and conditions used as values.
 */
#include "query/general.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "graph_fixture.h"

namespace vyr::query {
namespace {

using testing::make_graph;
using testing::rows_of;

// Renders rows with debug_row, or one error string, in the shape rows_of gives, so the two roads'
// outputs compare as plain string lists.
std::vector<std::string> general_rows(const Graph& g, std::string_view text) {
  Result<QueryResult> r = execute_general(g.view(), text);
  if (!r.ok()) return {"error: " + r.error().message()};
  std::vector<std::string> rows;
  for (const auto& row : r->rows) rows.push_back(debug_row(row));
  return rows;
}

// Grinder's price_cents is 2^53 + 1, Tawa's is -0.0 and Grinder has no brand, so exact integers,
// signed zero and an empty optional match all show.
Graph shop() {
  return make_graph(
      {
          {NodeKind::Product, "p1", "Kettle", R"({"price_cents": 4999, "currency": "EUR", "rating": 4.5})"},
          {NodeKind::Product, "p2", "Grinder", R"({"price_cents": 9007199254740993, "currency": "USD"})"},
          {NodeKind::Product, "p3", "Tawa", R"({"price_cents": -0.0, "currency": "EUR", "rating": 4})"},
          {NodeKind::Offer, "o1", "", R"({"price": "49.99", "price_cents": 4999})"},
          {NodeKind::Offer, "o2", "", R"({"price": "12.00", "price_cents": 1200})"},
          {NodeKind::Brand, "b1", "Acme"},
      },
      {{0, RelType::Offers, "o1"}, {0, RelType::Offers, "o2"}, {1, RelType::Offers, "o2"}, {0, RelType::Brand, "b1"},
       {2, RelType::Brand, "b1"}});
}

// The house rule for a second road: on queries of the first dialect both
// give the same rows in the same order (tests/python/test_query_roads.py
// runs the oracle's generated queries the same way).
TEST(General, AgreesWithTheFirstRoad) {
  const Graph g = shop();
  const std::string_view queries[] = {
      "MATCH (p:Product) RETURN p",
      "MATCH (p:Product) RETURN p.name, p.price_cents ORDER BY p.price_cents DESC",
      "MATCH (p:Product)-[:Offers]->(o) RETURN p.name, o.price ORDER BY o.price",
      "MATCH (o:Offer)<-[:Offers]-(p) RETURN o.price_cents, count(*), zz",
      "MATCH (p:Product)-[:Offers]->(o) RETURN p.name, count(o), sum(o.price_cents), min(o.price), avg(o.price_cents)",
      "MATCH (p:Product) WHERE p.currency = 'EUR' OR p.rating > 4 OR p.name CONTAINS 'GRIND' RETURN p.name",
      "MATCH (p:Product) WHERE NOT p.rating > 4.2 RETURN p.name",
      "MATCH (p:Product) WHERE p.price_cents = 9007199254740992 RETURN p.name",
      "MATCH (p:Product) RETURN DISTINCT p.currency ORDER BY p.currency DESC SKIP 1",
      "MATCH (p) RETURN p.price_cents, count(*)",
      "MATCH (p:Product {currency: 'EUR'})-[:Brand]->(b) RETURN b.name, count(*) AS n ORDER BY n LIMIT 1",
      "MATCH (p:Product) WHERE p.name =~ 'e' RETURN count(p.rating), max(p.name)",
      "MATCH (p:Product) WHERE p.price_cents > -5 RETURN p.name LIMIT 2",
  };
  for (std::string_view q : queries) {
    SCOPED_TRACE(q);
    // Errors are compared as strings too, as in the query naming zz, so agreement covers failures
    // and order as well as row sets.
    EXPECT_EQ(general_rows(g, q), rows_of(g, q));
  }
}

TEST(General, EvaluatesTheGeneralForms) {
  // Grinder has no Brand edge, so OPTIONAL MATCH keeps it with b bound to Null.
  const Graph g = shop();
  const struct { std::string_view text; std::vector<std::string> rows; } cases[] = {
      {"RETURN 7 / 2, -7 % 3, 1 + 2.5, 'a' + 1", {"[Int(3), Int(-1), Float(3.5), Str(\"a1\")]"}},
      {"MATCH (p:Product) OPTIONAL MATCH (p)-[:Brand]->(b) RETURN p.name, b.name",
       {"[Str(\"Kettle\"), Str(\"Acme\")]", "[Str(\"Grinder\"), Null]", "[Str(\"Tawa\"), Str(\"Acme\")]"}},
      {"MATCH (p:Product)-[:Offers]->(o) WITH p, collect(o.price) AS prices WHERE size(prices) > 1 RETURN p.name, prices",
       {"[Str(\"Kettle\"), List([Str(\"49.99\"), Str(\"12.00\")])]"}},
      {"MATCH (o:Offer) MATCH (p)-[:Offers]->(o) RETURN o.price, count(DISTINCT p.currency) AS c",
       {"[Str(\"49.99\"), Int(1)]", "[Str(\"12.00\"), Int(2)]"}},
      {"MATCH (a:Product)-[:Brand]->(b)<-[:Brand]-(c) WHERE a <> c RETURN a.name, c.name",
       {"[Str(\"Kettle\"), Str(\"Tawa\")]", "[Str(\"Tawa\"), Str(\"Kettle\")]"}},
      {"MATCH (a:Product {name: 'Kettle'})-[*2..2]-(x) RETURN DISTINCT x.name",
       {"[Str(\"Grinder\")]", "[Str(\"Tawa\")]"}},
      // Groups come in the order they were met (the first road's byte order
      // holds only for its own queries); -0.0 and 0 are one group.
      {"UNWIND [2, 2.0, -0.0, 0, null] AS x RETURN x, count(*) AS n",
       {"[Int(2), Int(2)]", "[Float(-0.0), Int(2)]", "[Null, Int(1)]"}},
      {"MATCH (p:Product) WHERE p.price_cents % 2 = 1 RETURN p.name ORDER BY p.name",
       {"[Str(\"Grinder\")]", "[Str(\"Kettle\")]"}},
      {"MATCH (p:Product) RETURN p.name LIMIT 0", {}},
      // The first parser leaves a condition used as a value to this road.
      {"MATCH (p:Product) WHERE (p.price_cents = 4999) = true RETURN p.name", {"[Str(\"Kettle\")]"}},
  };
  // 7 / 2 truncates to Int(3), -7 % 3 keeps the dividend's sign and gives -1, and 'a' + 1
  // concatenates. count(DISTINCT p.currency) is 1 for o1, offered by Kettle alone, and 2 for o2,
  // offered by the EUR Kettle and the USD Grinder. The two-hop walk from Kettle reaches Grinder
  // through o2 and Tawa through Acme, but not Kettle, since coming back would cross the same edge.
  // price_cents % 2 = 1 holds for 4999 and, as an exact integer, for 2^53 + 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(general_rows(g, c.text), c.rows);
  }
}

}  // namespace
}  // namespace vyr::query

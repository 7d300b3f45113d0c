/*
 * Checks GraphBuilder from the outside. Nodes are upserted by id and merged, and edges are
 * recorded from a source index to a destination id, resolved only when the graph is built. Removal
 * by url cascades before the graph is laid out. build() and build_pooled() consume the builder and
 * produce flat arrays: out_offsets and in_offsets with one entry more than there are nodes, edges,
 * in_edges, and a string pool holding each text once. from_graph goes the other way and must
 * reproduce the same arrays and pool.
 */
#include "core/builder.h"

#include <gtest/gtest.h>

namespace vyr {
namespace {

// Copies a node's pooled text out through the graph's view, so comparisons work on plain strings.
std::string props_of(const Graph& g, uint32_t i) { return std::string(g.view().str(g.nodes[i].props)); }
std::string name_of(const Graph& g, uint32_t i) { return std::string(g.view().str(g.nodes[i].name)); }

// build() is called on an rvalue, so the builder passed in is spent; a failed build is recorded as
// a test failure here.
Graph built(GraphBuilder&& b) {
  Result<Graph> g = std::move(b).build();
  EXPECT_TRUE(g.ok());
  return std::move(g).value();
}

TEST(Builder, UpsertMergesProps) {
  // Each row gives the props of the first upsert, of the second, and the stored result. When both
  // are objects, keys merge and the newer value wins, a null drops the key (sku) and an empty
  // string keeps the old value (price stays 10). A newer text that is no object, or no JSON at
  // all, replaces the old one as written, and an older non-object is replaced. Merged objects come
  // out canonical: keys sorted, 12.50 as 12.5, 3e0 as 3.0.
  const struct {
    std::string_view old_props, new_props, merged;
  } cases[] = {
      {R"({"url":"u","price":10})", R"({"price":12,"sku":null})", R"({"price":12,"url":"u"})"},
      {R"({"price":10})", R"({"price":""})", R"({"price":10})"},
      {R"({"price":10})", "not json", "not json"},
      {R"({"price":10})", R"([1])", R"([1])"},
      {R"("text")", R"({"a":1})", R"({"a":1})"},
      {R"({ "b" : 12.50, "a": {"y":1,"x":3e0} })", R"({"c":true})", R"({"a":{"x":3.0,"y":1},"b":12.5,"c":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_props);
    GraphBuilder b;
    b.upsert_node(NodeKind::Product, "p", "first", c.old_props);
    // The same id finds the existing node, so its index 0 comes back; the empty name leaves
    // "first" in place.
    EXPECT_EQ(b.upsert_node(NodeKind::Product, "p", "", c.new_props), 0u);
    Graph g = built(std::move(b));
    ASSERT_EQ(g.nodes.size(), 1u);
    EXPECT_EQ(props_of(g, 0), c.merged);
    EXPECT_EQ(name_of(g, 0), "first");
  }
}

TEST(Builder, LaterNameAndKindWin) {
  GraphBuilder b;
  // The later non-empty name and the later kind overwrite what the node found by id holds.
  b.upsert_node(NodeKind::Brand, "acme", "Acme", "\"Acme\"");
  b.upsert_node(NodeKind::Organization, "acme", "ACME Inc", "\"Acme\"");
  Graph g = built(std::move(b));
  ASSERT_EQ(g.nodes.size(), 1u);
  EXPECT_EQ(g.nodes[0].kind, NodeKind::Organization);
  EXPECT_EQ(name_of(g, 0), "ACME Inc");
}

// A repeated edge is kept once, at its first place, in both directions;
// edges differing in type or direction are not repeats.
TEST(Builder, EdgesResolveAtBuildAndRepeatsAreKeptOnce) {
  GraphBuilder b;
  uint32_t p = b.upsert_node(NodeKind::Product, "p", "P", "{}");
  b.add_edge(p, RelType::Offers, "o");
  b.add_edge(p, RelType::Brand, "o");
  b.add_edge(p, RelType::Offers, "o");
  b.add_edge(p, RelType::Brand, "never");
  b.add_edge(99, RelType::Brand, "p");  // unknown source
  uint32_t o = b.upsert_node(NodeKind::Offer, "o", "", "{}");  // destination added after the edge
  b.add_edge(o, RelType::Offers, "p");
  b.add_edge(p, RelType::Brand, "o");
  Graph g = built(std::move(b));
  ASSERT_EQ(g.nodes.size(), 2u);
  // p is node 0 and o is node 1. p keeps Offers→o and Brand→o, while the second Offers→o and the
  // last Brand→o are repeats. The edge to "never" has no node and the edge from 99 no source, so
  // both vanish. o keeps Offers→p, which gives offsets {0,2,3}.
  EXPECT_EQ(g.out_offsets, (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(g.in_offsets, (std::vector<uint32_t>{0, 1, 3}));
  // An out-edge holds its destination's index.
  EXPECT_EQ(g.edges, (std::vector<Edge>{{RelType::Offers, {}, 1}, {RelType::Brand, {}, 1}, {RelType::Offers, {}, 0}}));
  // An in-edge holds its source's index, grouped by destination: p is reached from o, and o from p
  // twice, Offers before Brand as recorded.
  EXPECT_EQ(g.in_edges, (std::vector<Edge>{{RelType::Offers, {}, 1}, {RelType::Offers, {}, 0}, {RelType::Brand, {}, 0}}));
}

// A row longer than a few dozen edges takes the other search for repeats.
TEST(Builder, RepeatsInALongRowAreKeptOnce) {
  GraphBuilder b;
  uint32_t p = b.upsert_node(NodeKind::Product, "p", "P", "{}");
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 40; ++i) b.add_edge(p, RelType::Offers, "o" + std::to_string(i));
  for (int i = 0; i < 40; ++i) b.upsert_node(NodeKind::Offer, "o" + std::to_string(i), "", "{}");
  Graph g = built(std::move(b));
  ASSERT_EQ(g.edges.size(), 40u);
  // 120 recorded edges collapse to the 40 distinct destinations in first-recorded order; o<i> is
  // node i+1 because p took index 0.
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(g.edges[i].node, i + 1);
}

// Removal takes along what only removed nodes pointed to, down every level;
// a node some survivor still points to stays, and so does what it points to.
TEST(Builder, RemovalTakesAlongWhatOnlyRemovedNodesPointedTo) {
  GraphBuilder b;
  uint32_t a = b.upsert_node(NodeKind::Product, "a", "A", R"({"url":"https://x/a"})");
  uint32_t c = b.upsert_node(NodeKind::Product, "c", "C", R"({"url":"https://x/c"})");
  uint32_t offer = b.upsert_node(NodeKind::Offer, "a#offer", "", "{}");
  uint32_t review = b.upsert_node(NodeKind::Review, "a#review", "", "{}");
  b.upsert_node(NodeKind::Person, "ann", "Ann", "{}");
  uint32_t shared = b.upsert_node(NodeKind::Brand, "acme", "Acme", "{}");
  uint32_t org = b.upsert_node(NodeKind::Organization, "acme-inc", "Acme Inc", "{}");
  b.upsert_node(NodeKind::Person, "bob", "Bob", "{}");
  uint32_t loner = b.upsert_node(NodeKind::Brand, "loner", "", "{}");  // nothing points to it
  b.add_edge(a, RelType::Offers, "a#offer");
  b.add_edge(a, RelType::Review, "a#review");
  b.add_edge(review, RelType::Author, "ann");
  b.add_edge(offer, RelType::Review, "a#review");  // a second removed referrer
  b.add_edge(a, RelType::Brand, "acme");
  b.add_edge(c, RelType::Brand, "acme");
  b.add_edge(shared, RelType::Manufacturer, "acme-inc");
  b.add_edge(org, RelType::Author, "bob");
  b.add_edge(loner, RelType::Author, "bob");
  // a goes, and so do a#offer and a#review, which only removed nodes point to, and ann, reached
  // only from a#review. acme stays because c points to it, and so do acme-inc and bob below it.
  // loner is no target of a removed node, so it stays although nothing points to it.
  ASSERT_TRUE(b.remove_node_by_url("https://x/a"));
  Graph g = built(std::move(b));
  std::vector<std::string> ids;
  for (const Node& n : g.nodes) ids.emplace_back(g.view().str(n.id));
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "acme", "acme-inc", "bob", "loner"}));
  // Left are c→acme, acme→acme-inc, acme-inc→bob and loner→bob.
  EXPECT_EQ(g.edges.size(), 4u);
}

TEST(Builder, RemovalDropsNodeAndItsEdgesOnly) {
  GraphBuilder b;
  uint32_t a = b.upsert_node(NodeKind::Product, "a", "A", R"({"url":"https://x/a"})");
  uint32_t c = b.upsert_node(NodeKind::Product, "c", "C", R"({"url":"https://x/a"})");  // same url, higher index
  b.upsert_node(NodeKind::Brand, "brand", "Brand", "\"Brand\"");
  b.add_edge(a, RelType::Brand, "brand");
  b.add_edge(c, RelType::Brand, "brand");
  b.add_edge(c, RelType::Review, "a");
  EXPECT_TRUE(b.remove_node_by_url("https://x/a"));
  EXPECT_TRUE(b.remove_node_by_url("https://x/a"));  // finds the same first node again
  EXPECT_FALSE(b.remove_node_by_url("https://x/none"));
  Graph g = built(std::move(b));
  ASSERT_EQ(g.nodes.size(), 2u);
  EXPECT_EQ(g.view().str(g.nodes[0].id), "c");
  EXPECT_EQ(g.view().str(g.nodes[1].id), "brand");
  ASSERT_EQ(g.edges.size(), 1u);
  // c's Review edge to a went with a; brand, still pointed to by c, is now node 1 and the target
  // of the one remaining edge.
  EXPECT_EQ(g.edges[0].node, 1u);
  // Only node 1, brand, has an in-edge.
  EXPECT_EQ(g.in_offsets, (std::vector<uint32_t>{0, 0, 1}));
}

TEST(Builder, UpsertCancelsRemovalAndUrlMustBeAString) {
  GraphBuilder b;
  // A url held in an array is not matched, so the removal below finds only "a".
  b.upsert_node(NodeKind::Product, "n", "", R"({"url":["https://x/a"]})");
  b.upsert_node(NodeKind::Product, "a", "", R"({"url":"https://x/a"})");
  EXPECT_TRUE(b.remove_node_by_url("https://x/a"));
  // Upserting the removed id again brings the node back, so both nodes are built.
  b.upsert_node(NodeKind::Product, "a", "A", "{}");
  Graph g = built(std::move(b));
  EXPECT_EQ(g.nodes.size(), 2u);
}

TEST(Builder, PoolHoldsEachStringOnceInFirstUseOrder) {
  GraphBuilder b;
  b.upsert_node(NodeKind::Brand, "Acme", "Acme", "\"Acme\"");
  b.upsert_node(NodeKind::Product, "p1", "", R"({"a":1})");
  b.upsert_node(NodeKind::Product, "p1", "", R"({"a":2})");  // the {"a":1} text is dropped at build
  Graph g = built(std::move(b));
  // "Acme" serves as both id and name from one copy; the pool is the texts joined in first-use
  // order.
  EXPECT_EQ(g.string_pool, "Acme\"Acme\"p1{\"a\":2}");
  // Str is offset then length: node 1's empty name sits at offset 12, just past "Acme", "\"Acme\""
  // and "p1" (4 + 6 + 2 bytes).
  EXPECT_EQ(g.nodes[1].name, (Str{12, 0}));
}

// A text is laid out once, at its first use in node order (id, name, props),
// whichever role it plays; texts only a removed node used are dropped.
TEST(Builder, PoolSharesTextsAcrossRolesAndDropsRemovedOnes) {
  GraphBuilder b;
  b.upsert_node(NodeKind::Product, "x", "same", "{}");
  b.upsert_node(NodeKind::Product, "gone", "only-gone", R"({"url":"u"})");
  b.upsert_node(NodeKind::Product, "same", "x", "{}");
  b.upsert_node(NodeKind::Product, "p", "", "\"only-gone\"");
  ASSERT_TRUE(b.remove_node_by_url("u"));
  Graph g = built(std::move(b));
  // "only-gone" was used only by the removed node and is dropped, while the quoted text p uses is
  // a different string and is kept.
  EXPECT_EQ(g.string_pool, "xsame{}p\"only-gone\"");
  ASSERT_EQ(g.nodes.size(), 3u);
  // Node 1 reuses node 0's texts: its id "same" at offset 1, its name "x" at 0, its props {} at 5.
  EXPECT_EQ(g.nodes[1].id, (Str{1, 4}));
  EXPECT_EQ(g.nodes[1].name, (Str{0, 1}));
  EXPECT_EQ(g.nodes[1].props, (Str{5, 2}));
  // An empty text takes the offset where the pool ends when it is met: x, same, {} and p fill 8
  // bytes.
  EXPECT_EQ(g.nodes[2].name, (Str{8, 0}));
}

// The pooled build gives build()'s graph with the pool in pieces: one for
// a batch without updates, more where updates and removals left texts out
// or placed later texts earlier.
TEST(Builder, PooledBuildIsTheGraphWithItsPoolInPieces) {
  // Adds 50 products, each pointing to acme, which is added after them. With updates, products 0,
  // 9, 18 and so on gain a member m through merging, and p20 is removed by its url.
  auto fill = [](GraphBuilder& b, bool updates) {
    for (int i = 0; i < 50; ++i) {
      const std::string id = "p" + std::to_string(i);
      const uint32_t n = b.upsert_node(NodeKind::Product, id, "Name " + std::to_string(i % 7),
                                       R"({"url":"u)" + std::to_string(i) + R"(","n":)" + std::to_string(i) + "}");
      b.add_edge(n, RelType::Brand, "acme");
    }
    b.upsert_node(NodeKind::Brand, "acme", "Acme", "{}");
    if (!updates) return;
    for (int i = 0; i < 50; i += 9) b.upsert_node(NodeKind::Product, "p" + std::to_string(i), "", R"({"m":1})");
    b.remove_node_by_url("u20");
  };
  for (const bool updates : {false, true}) {
    GraphBuilder whole, pooled;
    fill(whole, updates);
    fill(pooled, updates);
    const Graph g = built(std::move(whole));
    Result<PooledGraph> p = std::move(pooled).build_pooled();
    ASSERT_TRUE(p.ok());
    std::string pool;
    // The graph's own pool stays empty, so the Str offsets compared below index the pieces joined
    // in order, which must equal build()'s pool byte for byte.
    for (std::string_view piece : p->pool) pool.append(piece);
    EXPECT_EQ(pool, g.string_pool);
    EXPECT_TRUE(p->graph.string_pool.empty());
    EXPECT_EQ(p->graph.nodes.size(), g.nodes.size());
    for (size_t i = 0; i < g.nodes.size(); ++i) {
      EXPECT_EQ(p->graph.nodes[i].id, g.nodes[i].id);
      EXPECT_EQ(p->graph.nodes[i].name, g.nodes[i].name);
      EXPECT_EQ(p->graph.nodes[i].props, g.nodes[i].props);
    }
    EXPECT_EQ(p->graph.edges, g.edges);
    EXPECT_EQ(p->graph.in_edges, g.in_edges);
    EXPECT_EQ(p->graph.out_offsets, g.out_offsets);
    if (updates) {
      EXPECT_GT(p->pool.size(), 1u);
    } else {
      EXPECT_EQ(p->pool.size(), 1u);
    }
  }
}

// Interning a text that lies in the pool itself, while the pool grows.
TEST(Builder, InternsTextsTakenFromItsOwnPool) {
  GraphBuilder b;
  std::string big(5000, 'a');
  big.back() = 'b';
  // Places 5000 bytes. Each later call passes a view into the builder's own pool, and the new tail
  // text must come back intact as the pool grows.
  const Str first = b.intern(big);
  for (int i = 0; i < 4; ++i) {
    const Str tail = b.intern(b.text(first).substr(1 + i));
    EXPECT_EQ(b.text(tail), big.substr(1 + i));
  }
}

TEST(Builder, EmptyBuildHasOneOffset) {
  Graph g = built(GraphBuilder());
  EXPECT_TRUE(g.nodes.empty());
  // Offsets hold one entry more than there are nodes, so no nodes still gives {0}.
  EXPECT_EQ(g.out_offsets, std::vector<uint32_t>{0});
  EXPECT_EQ(g.in_offsets, std::vector<uint32_t>{0});
}

TEST(Builder, FromGraphRoundTrips) {
  GraphBuilder b;
  uint32_t p = b.upsert_node(NodeKind::Product, "p", "P", R"({"url":"u","b":1})");
  b.upsert_node(NodeKind::Offer, "o", "", R"({ "x" : 1 })");
  uint32_t q = b.upsert_node(NodeKind::Product, "q", "Q", "{}");
  b.upsert_node(NodeKind::Brand, "acme", "Acme", "{}");
  b.add_edge(p, RelType::Offers, "o");
  // Recorded so that the brand's in-edges do not follow source order.
  b.add_edge(q, RelType::Brand, "acme");
  b.add_edge(p, RelType::Brand, "acme");
  b.add_edge(q, RelType::Offers, "o");
  b.add_edge(p, RelType::Manufacturer, "acme");
  Graph g = built(std::move(b));
  // Nodes are p, o, q, acme. acme's in-edges follow recording order: q's Brand, then p's Brand,
  // then p's Manufacturer. Slot 2, the first of acme's, therefore holds Brand from node 2 (q).
  ASSERT_EQ(g.in_edges[2], (Edge{RelType::Brand, {}, 2}));
  // from_graph must reproduce the pool and both edge orders exactly.
  Graph again = built(GraphBuilder::from_graph(g));
  EXPECT_EQ(again.string_pool, g.string_pool);
  EXPECT_EQ(again.edges, g.edges);
  EXPECT_EQ(again.in_edges, g.in_edges);
  EXPECT_EQ(props_of(again, 1), R"({ "x" : 1 })");  // unchanged text, not re-normalised
}

TEST(Builder, FromGraphFaultsOnNonUtf8Pool) {
  Graph g;
  g.string_pool = "\xff";
  // One node with a text spanning the pool's single byte 0xFF, which is not UTF-8; offsets {0,0}
  // give it no edges.
  g.nodes.push_back(Node{NodeKind::Product, {}, Str{0, 1}, Str{0, 0}, Str{0, 0}});
  g.out_offsets = {0, 0};
  g.in_offsets = {0, 0};
  EXPECT_THROW(GraphBuilder::from_graph(g), Fault);
}

}  // namespace
}  // namespace vyr

#include "query/executor.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "core/cancel.h"
#include "query/ordering.h"
#include "query/plan.h"
#include "query/predicates.h"
#include "query/props.h"

namespace vyr::query {

namespace {

// Which node kinds a pattern admits, as a bit per NodeKind code.
uint32_t kind_mask(const NodePat& p) {
  if (p.labels.empty()) return ~uint32_t{0};
  uint32_t m = 0;
  for (NodeKind k : p.labels) m |= uint32_t{1} << static_cast<uint8_t>(k);
  return m;
}

uint32_t type_mask(const RelPat& r) {
  if (r.types.empty()) return ~uint32_t{0};
  uint32_t m = 0;
  for (RelType t : r.types) m |= uint32_t{1} << static_cast<uint8_t>(t);
  return m;
}

bool admits(uint32_t mask, uint8_t code) { return code < 32 && (mask >> code & 1) != 0; }

// Matches are filtered in node order while their texts lie scattered over
// the string pool; asking for the texts of a match a few steps ahead lets
// those memory reads overlap instead of stalling one after another.
// Only the texts the filter reads are asked for: a name scan that also
// pulled in every property text would double its memory traffic.
constexpr size_t PREFETCH_DISTANCE = 8;

// Inlined on purpose, like prefetch_props.
[[gnu::always_inline]] inline void prefetch_texts(const GraphView& g, Binding b, TextsRead read) {
  for (uint32_t i : b) {
    if (read.name) __builtin_prefetch(g.string_pool.data() + g.nodes[i].name.off);
    if (read.props) prefetch_props(g, i);
  }
}

}  // namespace

Execution::Execution(const GraphView& g_, const Plan& plan_, PropReader& props_) : g(g_), plan(plan_), props(props_) {
  props.reset(g.node_count(), plan.keys, plan.matching);
}

bool inline_props_match(PropReader& props, const GraphView& g, uint32_t i,
                        const std::vector<std::pair<std::string, Literal>>& props_wanted) {
  for (const auto& [key, lit] : props_wanted)
    if (!literal_equals(props.read(g, i, key), lit)) return false;
  return true;
}

namespace {

// Scans look at the current cancel token once per block of this many
// bindings: a few microseconds of work between looks, and no measurable
// cost per binding.
constexpr size_t CANCEL_POLL_BLOCK = 4096;

Matches seed(Execution& ex, const Warm& warm) {
  const GraphView& g = ex.g;
  Matches m;
  m.width = 1;
  const NodePat& first = ex.plan.pattern.nodes[0];
  if (warm.first_nodes) {
    const std::span<const uint32_t> nodes = *warm.first_nodes;
    if (first.props.empty()) {
      m.flat.assign(nodes.begin(), nodes.end());
      return m;
    }
    for (uint32_t i : nodes)
      if (inline_props_match(ex.props, g, i, first.props)) m.flat.push_back(i);
    return m;
  }
  const uint32_t first_kinds = kind_mask(first);
  const uint32_t n = g.node_count();
  // Most scans keep a large share of the nodes; reserving untouched memory
  // costs nothing until it is used.
  if (first.props.empty()) m.flat.reserve(n);
  // Blocks of nodes between looks at the token keep the inner loop plain.
  for (uint32_t start = 0; start < n && !cancel_requested(); start += CANCEL_POLL_BLOCK) {
    const uint32_t end = n - start > CANCEL_POLL_BLOCK ? start + CANCEL_POLL_BLOCK : n;
    for (uint32_t i = start; i < end; ++i) {
      if (!admits(first_kinds, static_cast<uint8_t>(g.nodes[i].kind))) continue;
      if (!first.props.empty() && !inline_props_match(ex.props, g, i, first.props)) continue;
      m.flat.push_back(i);
    }
  }
  if (warm.scanned_nodes && first.labels.size() == 1 && first.props.empty() && !cancel_requested())
    *warm.scanned_nodes = m.flat;
  return m;
}

// Hop k: every binding extended by each qualifying edge of its node k, in
// stored edge order. An extended binding waits to be settled when its
// source did.
Matches expand(Execution& ex, size_t k, const Matches& m) {
  const GraphView& g = ex.g;
  const RelPat& rel = ex.plan.pattern.rels[k];
  const NodePat& next = ex.plan.pattern.nodes[k + 1];
  const uint32_t types = type_mask(rel);
  const uint32_t kinds = kind_mask(next);
  Matches out;
  out.width = m.width + 1;
  out.provisional = m.provisional;
  const size_t count = m.size();
  // One binding may have millions of edges: the cancel token is polled once
  // per block of bindings and edges looked at together.
  size_t until_poll = 1;
  for (size_t b = 0; b < count; ++b) {
    if (--until_poll == 0) {
      if (cancel_requested()) return out;
      until_poll = CANCEL_POLL_BLOCK;
    }
    const Binding binding = m[b];
    const uint32_t s = binding[k];
    const std::span<const Edge> range = rel.incoming ? g.in_edges_of(s) : g.out_edges_of(s);
    for (const Edge& e : range) {
      if (--until_poll == 0) {
        if (cancel_requested()) return out;
        until_poll = CANCEL_POLL_BLOCK;
      }
      if (!admits(types, static_cast<uint8_t>(e.rel))) continue;
      const uint32_t t = e.node;
      // Checked at open, but a mapped file may change under the reader.
      if (t >= g.node_count()) continue;
      if (!admits(kinds, static_cast<uint8_t>(g.nodes[t].kind))) continue;
      if (!next.props.empty() && !inline_props_match(ex.props, g, t, next.props)) continue;
      if (m.waits(b)) {
        out.unsettled.resize(out.size(), 0);
        out.unsettled.push_back(1);
      }
      out.flat.insert(out.flat.end(), binding.begin(), binding.end());
      out.flat.push_back(t);
    }
  }
  return out;
}

// Keeps the bindings for which WHERE holds, in order; with the plan's
// `enough`, only the first that many of them (each settled at once).
void filter(Execution& ex, Matches& m) {
  const GraphView& g = ex.g;
  const Plan& plan = ex.plan;
  const size_t enough = plan.enough;
  const bool defer = plan.defer && enough == std::numeric_limits<size_t>::max();
  const BoundExpr& where = *plan.where;
  // Reads through patterns where a Null would reject the match anyway are
  // provisional: most matches are rejected, and their texts then need no
  // check at all.
  const uint64_t provisional = plan.provisional;
  const ProvisionalReads reads(ex, provisional);
  m.provisional = provisional;
  const TextsRead texts = plan.texts;
  size_t kept = 0;
  const size_t count = m.size();
  const std::vector<ColumnTest>& tests = plan.column_tests;
  for (size_t b = 0; b < count; ++b) {
    if (b % CANCEL_POLL_BLOCK == 0 && cancel_requested()) break;
    const Binding binding = m[b];
    if (!tests.empty()) {
      // The columns answer most nodes without a look at their texts; a
      // binding they answer whole was read through no provisional read.
      int verdict = 1;
      for (const ColumnTest& t : tests) {
        const int v = t.verdict(binding[t.position]);
        if (v == 0) {
          verdict = 0;
          break;
        }
        if (v < 0) verdict = -1;
      }
      if (verdict == 0) continue;
      if (verdict > 0) {
        if (kept != b)
          std::copy_n(m.flat.begin() + static_cast<ptrdiff_t>(b * m.width), m.width,
                      m.flat.begin() + static_cast<ptrdiff_t>(kept * m.width));
        if (++kept == enough) break;
        continue;
      }
    } else if (b + PREFETCH_DISTANCE < count) {
      prefetch_texts(g, m[b + PREFETCH_DISTANCE], texts);
    }
    if (!eval_bool(ex, where, binding)) continue;
    bool waits = false;
    for (uint64_t bits = provisional; bits && !waits; bits &= bits - 1)
      waits = ex.props.unchecked(binding[static_cast<size_t>(__builtin_ctzll(bits))]);
    if (waits) {
      if (defer) {
        m.unsettled.resize(kept, 0);
        m.unsettled.push_back(1);
      } else if (!settle_matched(ex, provisional, binding)) {
        continue;
      }
    }
    if (kept != b)
      std::copy_n(m.flat.begin() + static_cast<ptrdiff_t>(b * m.width), m.width,
                  m.flat.begin() + static_cast<ptrdiff_t>(kept * m.width));
    if (++kept == enough) break;
  }
  m.flat.resize(kept * m.width);
}

}  // namespace

Matches match_pattern(Execution& ex, const Warm& warm) {
  const Plan& plan = ex.plan;
  Matches m = seed(ex, warm);
  if (plan.filter_at == 0) filter(ex, m);
  for (size_t k = 0; k < plan.hops; ++k) {
    m = expand(ex, k, m);
    if (plan.filter_at == k + 1) filter(ex, m);
  }
  return m;
}

Result<QueryResult> execute(const GraphView& g, const Plan& plan, PropReader& props, const Warm& warm) {
  Execution ex(g, plan, props);
  Matches m = match_pattern(ex, warm);
  // A scan that stopped early holds only some of the matches.
  if (cancel_requested()) return cancelled();
  return finish_rows(ex, std::move(m));
}

Result<QueryResult> execute(const GraphView& g, const Query& q, const Params& params) {
  Result<Plan> plan = make_plan(q, params);
  if (!plan.ok()) return plan.error();
  PropReader props;
  return execute(g, *plan, props);
}

}  // namespace vyr::query

// A graph file opened once and queried many times: mapped and validated on
// open, then every query only parses, binds, plans and executes. What
// queries learn about the file is kept for the next ones (see Caches below).
//
// An OpenGraph is a snapshot: it reads the file it mapped on open. A writer
// that replaces the file by rename (merge_graph, build_graph) leaves the
// mapping on the old file, which stays readable until the OpenGraph goes.
// A file truncated or rewritten in place is another matter: what was read
// from it cannot be trusted, so every answer is checked against the file's
// identity once it is made (LoadedGraph::unchanged) and FILE_CHANGED
// replaces it, as it does for every later answer from that OpenGraph.
//
// Thread-safety: every const member may be called from any number of threads
// at once. Shared ownership (std::shared_ptr) keeps the mapping alive while
// any caller still holds it, so dropping one owner while queries run through
// others is safe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/graph.h"
#include "core/graph_summary.h"
#include "core/store.h"
#include "query/columns.h"
#include "query/general_ast.h"
#include "query/plan.h"
#include "query/props.h"
#include "query/value.h"

namespace vyr::query {

struct CacheEntry {
  std::string name;  // "nodes:Product", "summary"
  uint64_t bytes = 0;
};

struct CacheStats {
  uint64_t budget_bytes = 0;
  uint64_t used_bytes = 0;
  std::vector<CacheEntry> entries;
};

// Caches, kept until the OpenGraph goes. A label's node list is what the
// scan of the first query naming that label found (or is made in one pass
// for a column); a column or the lowered names are built by the second
// query that asks for them, so that a graph queried once pays nothing more
// than a scan:
// - per label, the indices of its nodes in node order (4 bytes per node of
//   that label), read by queries whose first pattern names that label
//   instead of a scan over every node;
// - per label and property key that WHERE or ORDER BY reads through a
//   pattern with that one label, the typed column of its numbers, booleans
//   and nulls (9 bytes per node of the graph);
// - every node's lower-cased name, once a string predicate reads names
//   (the names' bytes and 8 bytes per node);
// - the summary, once asked for.
// Their total stays within CACHE_BUDGET_BYTES: a list that would pass it is
// not kept, and its queries scan as an unopened graph does.
inline constexpr uint64_t CACHE_BUDGET_BYTES = uint64_t{256} << 20;

class OpenGraph final : private PlanCaches {
 public:
  // The store's open and validation errors, unchanged.
  static Result<std::shared_ptr<const OpenGraph>> open(const std::string& path);

  OpenGraph(const OpenGraph&) = delete;
  OpenGraph& operator=(const OpenGraph&) = delete;

  const std::string& path() const { return path_; }

  // Parses `text` with `$name` parameters allowed, binds `params`, plans
  // and executes. Errors: the lexer's, parser's, the plan's (parameters first) or the
  // executor's message, or FILE_CHANGED (above), which wins over any other.
  Result<QueryResult> query(std::string_view text, const Params& params) const;
  // The same for a text without parameters, where `$name` is a syntax error
  // (vyr.query's dialect; run.h).
  Result<QueryResult> query(std::string_view text) const;

  // Which road a query takes: a text the first dialect's parser reads runs
  // on the first road (plan.h, executor.h); any other the general parser
  // reads runs on the general road (general.h). A text neither reads fails
  // with the message of the parse that read further (the first one's on a
  // tie). General sends every text down the general road: for the tests
  // that show both roads agree, and set for every query of the process by
  // the environment variable VYR_QUERY_ROAD=general.
  enum class Road { Chosen, General };
  Result<QueryResult> query_on(std::string_view text, const Params& params, bool parameters, Road road) const;

  // What a user needs to write a first query against a graph built
  // elsewhere; kept once made. Fails with FILE_CHANGED only.
  Result<GraphSummary> summary() const;
  CacheStats stats() const;

 private:
  OpenGraph(std::string path, LoadedGraph graph);

  // Node indices of one kind, built on first use; empty when over budget.
  std::span<const uint32_t> nodes_of(NodeKind kind, bool& cached) const;
  // Keeps a label's node list that a query's scan found, unless one is kept.
  void keep_list(NodeKind kind, std::vector<uint32_t> list) const;
  // PlanCaches: built for the second query that asks; null when over budget.
  const PropColumn* column(NodeKind kind, const std::string& key) const override;
  const LoweredNames* lowered_names() const override;
  std::optional<std::span<const uint32_t>> label_nodes(NodeKind kind) const override;
  // A property reader for one execution: a spare one kept from an earlier
  // query (its memory already sized for this graph), or a new one.
  PropReader take_reader() const;
  void give_back(PropReader reader) const;
  // Plans, executes and checks the file: the one road of both query()s.
  Result<QueryResult> answer(const Query& q, const Params& params) const;
  Result<QueryResult> answer_general(const GQuery& q, const Params& params, bool first_dialect) const;

  std::string path_;
  LoadedGraph graph_;

  mutable std::mutex mutex_;  // guards the caches' building, not their reads
  mutable std::array<std::atomic<bool>, NODE_KIND_COUNT> listed_{};
  mutable std::array<std::vector<uint32_t>, NODE_KIND_COUNT> lists_;
  mutable std::array<bool, NODE_KIND_COUNT> over_budget_{};
  struct Wanted {
    uint32_t times = 0;  // queries that asked for it
    std::unique_ptr<const PropColumn> column;
  };
  mutable std::map<std::pair<NodeKind, std::string>, Wanted> columns_;
  mutable uint32_t names_wanted_ = 0;
  mutable std::unique_ptr<const LoweredNames> names_;
  mutable bool names_over_budget_ = false;
  mutable std::vector<PropReader> spare_readers_;
  mutable std::unique_ptr<const GraphSummary> summary_;
  mutable uint64_t summary_bytes_ = 0;
  mutable uint64_t used_bytes_ = 0;
};

}  // namespace vyr::query

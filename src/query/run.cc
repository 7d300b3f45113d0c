#include "query/run.h"

#include <memory>

#include "query/open_graph.h"

namespace vyr::query {

Result<QueryResult> run_query(const std::string& graph_path, std::string_view text) {
  // The file comes first: a query against a missing or damaged graph reports
  // the graph, whatever the query text says. The rest is an open graph's
  // road, so that both entries make the same checks.
  Result<std::shared_ptr<const OpenGraph>> graph = OpenGraph::open(graph_path);
  if (!graph.ok()) return graph.error();
  return (*graph)->query(text);
}

}  // namespace vyr::query

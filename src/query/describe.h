// What a query asks for, as the engine's own parse reads it: for callers
// that plan around the engine (the shard layer combines the answers of
// several graphs) and must not read the dialect a second way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "query/ast.h"

namespace vyr::query {

struct QueryShape {
  std::string pattern;                // the MATCH path, as written
  std::optional<std::string> where;   // the WHERE expression, as written
  std::vector<std::optional<std::string>> pattern_vars;  // per node pattern
  bool where_ranks = false;  // a WHERE without ORDER BY ranks rows (an OR among its conditions)
  bool distinct = false;
  std::vector<ReturnItem> returns;
  std::vector<OrderItem> order_by;
  std::optional<uint64_t> skip;
  std::optional<uint64_t> limit;
  // Set, with every field above empty, for a text only the general dialect
  // reads (general.h): why the shard layer does not combine it.
  std::optional<std::string> general;
};

// The shape of a query without parameters. Errors: the parser's and the
// plan's messages, exactly as a query of the text would give them.
Result<QueryShape> describe(std::string_view text);

}  // namespace vyr::query

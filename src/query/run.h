// One whole query: OpenGraph::open, then OpenGraph::query without
// parameters, then unmap; the same road and checks as a Graph's query.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "query/value.h"

namespace vyr::query {

// Errors: the store's open/validation messages (the query text is not looked
// at then), or the lexer's, parser's or executor's message; the store's
// FILE_CHANGED whenever the file was changed in place while it was read.
Result<QueryResult> run_query(const std::string& graph_path, std::string_view text);

}  // namespace vyr::query

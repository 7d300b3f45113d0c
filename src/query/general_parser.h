// The parser of the general dialect (general_ast.h): clauses of MATCH,
// OPTIONAL MATCH, UNWIND, WITH and RETURN over full expressions.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"
#include "query/general_ast.h"

namespace vyr::query {

// The most hops a variable-length relationship may span; a bound above it
// (or none) is refused rather than cut short, which would change the answer.
inline constexpr uint32_t MAX_VAR_LENGTH_HOPS = 10;

// The tree, or the first error as the first dialect's parser words it
// ("expected ']' but found '*' at line 1, column 27"). `*reach` is set to the
// index of the token the parse failed at (or stopped after), so that a caller
// holding two parses' errors can report the one that read further.
Result<GQuery> parse_general(std::string_view text, bool parameters, size_t* reach);

}  // namespace vyr::query

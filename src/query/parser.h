// The query parser: a recursive descent over the lexer's tokens with one
// token of lookahead, producing a Query tree or the first error message.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "query/ast.h"
#include "query/lexer.h"

namespace vyr::query {

// Deepest expression tree the parser builds, counting each NOT, each
// parenthesised expression and each operand of an AND/OR chain as a level.
// Evaluation and destruction of a tree recurse along its depth, so without a
// bound a hostile query could overflow the stack.
inline constexpr int MAX_EXPR_DEPTH = 1000;

// The bare syntax tree, or the lexer's message unchanged, or one of the
// parser's messages. Labels and relationship types are checked against the
// schema and every written =~ pattern is checked to compile, so those fail
// before any graph access. With `parameters`, `$name` may stand wherever a
// literal may (and for an IN list, SKIP and LIMIT); their values come in
// when the query is planned (plan.h). Thread-safe.
// `*reach` (when given) is set to how many tokens the parse read.
Result<Query> parse(std::string_view text, bool parameters = false, size_t* reach = nullptr);

// How messages of both parsers name a token: "found ')' at line 1, column
// 12", or "found the end of the query" for none; and what they wanted
// ("')'", "an identifier").
std::string found_token(std::string_view text, const Token* t);
std::string_view token_wanted(TokenKind k);

}  // namespace vyr::query

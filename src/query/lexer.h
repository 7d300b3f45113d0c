// The query lexer: query text to a flat token list. It knows no keywords:
// MATCH, WHERE and every other word reach the parser as Ident tokens. There
// are no comments or escape sequences; `$name` parameters exist only when the
// caller asks for them (an open graph's queries), and are otherwise the
// unexpected character they always were.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vyr::query {

// Declared order; the names appear in parser messages.
enum class TokenKind : uint8_t {
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  Colon,
  Comma,
  Dot,
  Pipe,
  Star,
  ArrowRight,
  ArrowLeft,
  Dash,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  RegexMatch,
  Ident,  // payload: text (an identifier, or a back-quoted name without its quotes)
  Int,    // payload: int_value (never negative: a sign is a separate Dash)
  Float,  // payload: float_value
  Str,    // payload: text (raw bytes between the quotes)
  Param,  // payload: text (the name after '$'); only when parameters are on
  Plus,
  Slash,
  Percent,
};

struct Token {
  TokenKind kind = TokenKind::LParen;
  std::string text;
  int64_t int_value = 0;
  double float_value = 0.0;
  // Where the token lies in the query text, as byte offsets: messages quote
  // it as written and say where it is.
  uint32_t start = 0;
  uint32_t end = 0;

  bool is(TokenKind k) const { return kind == k; }
};

// "LParen", "Ident", ...
std::string_view kind_name(TokenKind kind);

// Where byte `offset` of `text` lies, as messages name it: "line 1, column
// 27" (both counted from 1, columns in characters).
std::string line_and_column(std::string_view text, size_t offset);

// The fixed debug rendering used in messages: LParen, Ident("n"), Str("a b"),
// Int(42), Float(2.5), Float(1e16).
std::string debug_text(const Token& token);
// An optional token: None, or Some(...) around the token's rendering.
std::string debug_text(const std::optional<Token>& token);

// Tokens in source order, or the first error: "unterminated string at {}",
// "empty backtick identifier at {}", "unterminated backtick identifier at {}",
// "integer {} at {} is too large (the largest is 9223372036854775807)",
// "bad float", "unexpected char {} at {}" (positions are 0-based byte
// offsets). A query longer than 4 GiB fails with "query text too long". Text that is not UTF-8 fails with "invalid UTF-8 at {}".
// With `parameters`, '$' starts a Param token, and a '$' without a name
// fails with "expected a parameter name after '$' at {}".
// The tokens own their texts. Thread-safe.
Result<std::vector<Token>> tokenize(std::string_view text, bool parameters = false);

}  // namespace vyr::query

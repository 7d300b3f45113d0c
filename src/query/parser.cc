/*
 * Turns query text into a Query tree by recursive descent: parse tokenizes the text, then one
 * Parser walks the tokens with a single cursor, reading the MATCH pattern, an optional WHERE
 * condition, the RETURN items, then ORDER BY, SKIP and LIMIT in that fixed order, and rejects any
 * token left over. WHERE goes down a precedence ladder, expr (OR) to and_expr (AND) to not_expr to
 * cmp_expr to primary and atom, with suffix adding the keyword predicates. Each level fills a
 * caller-owned Sub in place and keeps its tree depth. Parentheses and NOT are bounded both by
 * MAX_EXPR_DEPTH and by a per-thread stack floor. Errors quote the offending token and its
 * position through found_token, and saw_params_ records whether any parameter token was consumed.
 */
#include "query/parser.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pthread.h>

#include "query/format.h"
#include "query/lexer.h"
#include "query/regex.h"

namespace vyr::query {
namespace {

// Folds only A to Z, so bytes outside ASCII must match exactly; "Match" equals "MATCH", while
// strings of different lengths fail before any byte is read.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Only these three spellings count, so "tRUE" is not a boolean: atom then treats it as a variable
// and demands a dot after it.
std::optional<bool> boolean_text(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// How a message names what it wanted: the symbol as written, or the kind.
std::string_view wanted(TokenKind k) {
  // Indexed by the kind's numeric value, so the entries must stay in the same order as TokenKind's
  // enumerators, one per kind the parser can ask for.
  static constexpr std::string_view SPELLED[] = {
      "'('", "')'", "'['", "']'", "'{'", "'}'", "':'", "','", "'.'", "'|'", "'*'", "'->'", "'<-'", "'-'",
      "'='", "'<>'", "'<'", "'<='", "'>'", "'>='", "'=~'", "an identifier", "an integer", "a number",
      "a string", "a parameter", "'+'", "'/'", "'%'",
  };
  return SPELLED[static_cast<size_t>(k)];
}

// The longest quotation of a token a message makes, in bytes.
constexpr size_t MAX_QUOTED = 40;

// Built from MAX_EXPR_DEPTH so the message follows the limit; the same error serves the recursion
// check and the tree-depth check in combine, wrap_not and suffix.
Error too_deep() {
  return Error("expression nested too deeply (more than " + std::to_string(MAX_EXPR_DEPTH) +
               " levels of parentheses, NOT or AND/OR operands)");
}

// The parser recurses once per parenthesis and NOT. MAX_EXPR_DEPTH bounds
// that on ordinary stacks; a thread started with a small stack (Python's
// threading.stack_size) runs out sooner, so the recursion also stops while
// this much of the calling thread's stack is still free (half of a smaller
// stack), enough for unwinding with an error and for compiling a regex at the
// deepest level.
constexpr uintptr_t STACK_RESERVE = 64 * 1024;

// The lowest address the parser lets its frames reach on this thread, or 0
// when the thread's stack bounds are unknown (the depth bound alone applies).
uintptr_t stack_floor() {
  // The lambda runs once per thread, on the first call, and later calls return the cached floor;
  // if the thread's attributes cannot be read, the floor stays 0 and the frame-address test in
  // check_nesting can never fail.
  thread_local const uintptr_t floor = [] {
    uintptr_t f = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return f;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) {
      // The reserve is the smaller of 64 KiB and half the stack: an 8 MiB stack gets a floor 65536
      // bytes above its low end, a 96 KiB stack one 49152 bytes above it.
      f = reinterpret_cast<uintptr_t>(low) + std::min<uintptr_t>(STACK_RESERVE, size / 2);
    }
    pthread_attr_destroy(&attr);
    return f;
  }();
  return floor;
}

// Fails when the next level of recursion could exhaust the stack.
Status check_nesting(int nesting) {
  // nesting counts the levels already open and callers check before incrementing, so values 0
  // through MAX_EXPR_DEPTH - 1 pass, allowing MAX_EXPR_DEPTH levels.
  if (nesting >= MAX_EXPR_DEPTH) return too_deep();
  // This function's frame address stands for the current stack position; once it is below the
  // floor, fewer than the reserved bytes remain for deeper frames.
  if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < stack_floor()) {
    return Error("expression nested too deeply for the calling thread's stack");
  }
  return {};
}

// An expression with the depth of its tree (a leaf is 1), kept while parsing
// so that an AND/OR chain, which the loop builds without recursing, is still
// bounded.
struct Sub {
  Expr expr;
  // Each Infix, Not, IsNull, StrPred, Regex or In node built over a child adds one; parentheses
  // add nothing.
  int depth = 1;
};

// Infix and Not hold their children through these heap boxes, so moving a Sub moves only pointers.
std::unique_ptr<Expr> boxed(Expr e) { return std::make_unique<Expr>(std::move(e)); }

class Parser {
 public:
  // text_ is a view, so the query text must outlive the parser; token start and end offsets index
  // into it for spans and messages.
  Parser(std::vector<Token> tokens, std::string_view text) : tokens_(std::move(tokens)), text_(text) {}

  bool saw_params() const { return saw_params_; }
  // How many tokens the parse read (the failing one included).
  size_t reach() const { return pos_; }

  Result<Query> query();

 private:
  // Null past the end; callers hand that null to found, which renders it as the end of the query.
  const Token* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  bool peek_is(TokenKind k) const { return pos_ < tokens_.size() && tokens_[pos_].kind == k; }
  // Keywords are identifier tokens compared without regard to ASCII case, so "where" and "WHERE"
  // both start a WHERE clause.
  bool peek_keyword(std::string_view word) const {
    const Token* t = peek();
    return t != nullptr && t->kind == TokenKind::Ident && equals_ignoring_ascii_case(t->text, word);
  }
  // Past the end this yields nothing and still advances.
  const Token* next() {
    const Token* t = peek();
    ++pos_;
    return t;
  }

  // Always consumes a token, even a wrong one, so reach() counts the failing token.
  [[gnu::noinline]] Status expect(TokenKind k);
  Result<std::string> ident();
  Result<uint64_t> uint(std::string_view clause);
  // The parameter's name when the next token is one (and takes it).
  std::optional<std::string> param();
  Result<Literal> literal();
  Result<std::string> str_operand();
  Status primary(Sub* out);
  [[gnu::noinline]] Status atom(Sub* out);
  Status cmp_expr(Sub* out);
  [[gnu::noinline]] Status suffix(Sub* out);
  Status not_expr(Sub* out);
  [[gnu::noinline]] Status wrap_not(Sub* out);
  Status and_expr(Sub* out);
  Status expr(Sub* out);
  Status chain(BinOp op, std::string_view keyword, Status (Parser::*operand)(Sub*), Sub* out);
  [[gnu::noinline]] static Status combine(Sub* acc, BinOp op, Sub* rhs);
  Result<NodePat> node_pat();
  Result<RelPat> rel_pat();
  Result<ReturnItem> return_item();
  Result<ReturnItem> plain_return(std::string var);
  Result<OrderItem> order_item();
  Result<std::vector<OrderItem>> order_items();

  // "found ')' at line 1, column 12", or "found the end of the query": the
  // token as the user wrote it and where.
  std::string found(const Token* t) const;

  std::vector<Token> tokens_;
  std::string_view text_;
  size_t pos_ = 0;
  int nesting_ = 0;  // open parentheses and NOTs on the parser's own stack
  // Set by every path that consumes a Param token; query copies it into has_params.
  bool saw_params_ = false;
};

// Takes the token only when it is a parameter; otherwise nothing is consumed and the caller reads
// a literal instead.
std::optional<std::string> Parser::param() {
  if (!peek_is(TokenKind::Param)) return std::nullopt;
  saw_params_ = true;
  return next()->text;
}

std::string Parser::found(const Token* t) const { return found_token(text_, t); }

Status Parser::expect(TokenKind k) {
  const Token* t = next();
  if (t != nullptr && t->kind == k) return {};
  return Error("expected " + std::string(wanted(k)) + " but " + found(t));
}

Result<std::string> Parser::ident() {
  const Token* t = next();
  if (t != nullptr && t->kind == TokenKind::Ident) return t->text;
  return Error("expected an identifier but " + found(t));
}

// The lexer gives "-1" as a Dash then an Int, so "SKIP -1" fails here with "SKIP expects a
// non-negative integer but found '-' ...".
Result<uint64_t> Parser::uint(std::string_view clause) {
  const Token* t = next();
  if (t != nullptr && t->kind == TokenKind::Int && t->int_value >= 0) {
    return static_cast<uint64_t>(t->int_value);
  }
  return Error(std::string(clause) + " expects a non-negative integer but " + found(t));
}

// A leading '-' must be followed directly by a number token, identifiers are accepted only as
// booleans, and a parameter marks the query as parameterised.
Result<Literal> Parser::literal() {
  const Token* t = next();
  // found(nullptr) yields "found the end of the query", so a query cut off before a value still
  // gets a full message.
  if (t == nullptr) return Error("expected a literal value but " + found(t));
  switch (t->kind) {
    case TokenKind::Dash: {
      const Token* n = next();
      if (n != nullptr && n->kind == TokenKind::Int) return Literal{-n->int_value};
      if (n != nullptr && n->kind == TokenKind::Float) return Literal{-n->float_value};
      return Error("expected a number after '-' but " + found(n));
    }
    case TokenKind::Ident:
      if (auto b = boolean_text(t->text)) return Literal{*b};
      return Error("expected a literal value but " + found(t));
    case TokenKind::Int: return Literal{t->int_value};
    case TokenKind::Float: return Literal{t->float_value};
    case TokenKind::Str: return Literal{t->text};
    case TokenKind::Param: saw_params_ = true; return Literal{ParamRef{t->text}};
    default: return Error("expected a literal value but " + found(t));
  }
}

// The first token is captured before literal advances, so "CONTAINS 5" reports "expected a string
// but found '5'" at the position of the 5.
Result<std::string> Parser::str_operand() {
  const Token* first = peek();
  Result<Literal> lit = literal();
  if (!lit.ok()) return lit.error();
  if (!lit->is_str()) return Error("expected a string but " + found(first));
  return std::get<std::string>(std::move(lit).value().v);
}

// The expression functions fill *out and return a Status rather than a
// Result<Sub>: a deep query stacks about six of their frames per level, so
// they hold as little as possible, and the work off the recursive path
// (atoms, keyword suffixes, node building) sits in functions that are not
// inlined into them.

Status Parser::primary(Sub* out) {
  // Anything but '(' is an atom; for a group the check comes before the increment and the
  // decrement runs whatever expr returned, so nesting_ is always restored.
  if (!peek_is(TokenKind::LParen)) return atom(out);
  next();
  if (Status s = check_nesting(nesting_); !s.ok()) return s;
  ++nesting_;
  Status s = expr(out);
  --nesting_;
  if (!s.ok()) return s;
  // The inner Sub keeps its own depth: parentheses bound the recursion through nesting_ but add no
  // tree level.
  return expect(TokenKind::RParen);
}

Status Parser::atom(Sub* out) {
  const Token* t = next();
  if (t == nullptr) return Error("expected an expression but " + found(t));
  // Reset because a caller's Sub may carry the depth of an earlier tree.
  out->depth = 1;
  switch (t->kind) {
    // An identifier is either a boolean literal or the start of var.prop; a bare variable is not a
    // value in this dialect.
    case TokenKind::Ident: {
      if (auto b = boolean_text(t->text)) {
        out->expr = Expr{Expr::Lit{Literal{*b}}};
        return {};
      }
      if (Status s = expect(TokenKind::Dot); !s.ok()) return s;
      Result<std::string> key = ident();
      if (!key.ok()) return key.error();
      out->expr = Expr{Expr::Prop{t->text, std::move(key).value()}};
      return {};
    }
    case TokenKind::Int: out->expr = Expr{Expr::Lit{Literal{t->int_value}}}; return {};
    case TokenKind::Float: out->expr = Expr{Expr::Lit{Literal{t->float_value}}}; return {};
    case TokenKind::Str: out->expr = Expr{Expr::Lit{Literal{t->text}}}; return {};
    case TokenKind::Param:
      saw_params_ = true;
      out->expr = Expr{Expr::Lit{Literal{ParamRef{t->text}}}};
      return {};
    case TokenKind::Dash: {
      // A negative number, as IN lists and inline maps write one.
      const Token* n = peek();
      if (n != nullptr && n->kind == TokenKind::Int) {
        next();
        out->expr = Expr{Expr::Lit{Literal{-n->int_value}}};
        return {};
      }
      if (n != nullptr && n->kind == TokenKind::Float) {
        next();
        out->expr = Expr{Expr::Lit{Literal{-n->float_value}}};
        return {};
      }
      return Error("expected a number after '-' but " + found(n));
    }
    default: return Error("expected an expression but " + found(t));
  }
}

// The depth check comes after building: a tree one level too deep is still
// safe to drop.
Status Parser::combine(Sub* acc, BinOp op, Sub* rhs) {
  // One more than the deeper side: combining depth 2 with depth 1 gives 3.
  acc->depth = std::max(acc->depth, rhs->depth) + 1;
  acc->expr = Expr{Expr::Infix{boxed(std::move(acc->expr)), op, boxed(std::move(rhs->expr))}};
  // The node is already built into acc, so a failing caller still drops a well-formed tree.
  if (acc->depth > MAX_EXPR_DEPTH) return too_deep();
  return {};
}

// Only the six ordering and equality operators; =~ is left to suffix.
std::optional<BinOp> comparison(const Token* t) {
  if (t == nullptr) return std::nullopt;
  switch (t->kind) {
    case TokenKind::Eq: return BinOp::Eq;
    case TokenKind::Ne: return BinOp::Ne;
    case TokenKind::Lt: return BinOp::Lt;
    case TokenKind::Le: return BinOp::Le;
    case TokenKind::Gt: return BinOp::Gt;
    case TokenKind::Ge: return BinOp::Ge;
    default: return std::nullopt;
  }
}

// Only a property or a literal is a value in this dialect: a comparison or
// a predicate over anything else (a parenthesised condition) is the general
// dialect's, whose parser reads it as a value.
bool yields_value(const Expr& e) {
  // A parenthesised condition parses to an Infix, Not or predicate node and so fails this test.
  return std::holds_alternative<Expr::Prop>(e.v) || std::holds_alternative<Expr::Lit>(e.v);
}

// At most one suffix: a < b < c leaves "< c" to the caller.
Status Parser::cmp_expr(Sub* out) {
  // Reads one primary, then at most one comparison or one suffix.
  if (Status s = primary(out); !s.ok()) return s;
  std::optional<BinOp> op = comparison(peek());
  if (!op) {
    // A condition followed by a suffix keyword, as in "(a.x = 1) IN [1]", is refused rather than
    // wrapped.
    if (!yields_value(out->expr) && (peek_is(TokenKind::RegexMatch) || peek_keyword("IS") || peek_keyword("IN") ||
                                     peek_keyword("STARTS") || peek_keyword("ENDS") || peek_keyword("CONTAINS") ||
                                     peek_keyword("FUZZY")))
      return Error("a condition is not a value here but " + found(peek()));
    return suffix(out);
  }
  // Both sides of a comparison must be values; rhs errors point at the token where the right side
  // began.
  if (!yields_value(out->expr)) return Error("a condition is not a value here but " + found(peek()));
  next();
  Sub rhs;
  const Token* at = peek();
  if (Status s = primary(&rhs); !s.ok()) return s;
  if (!yields_value(rhs.expr)) return Error("a condition is not a value here but " + found(at));
  return combine(out, *op, &rhs);
}

// The keyword suffixes and =~, which never recurse into expressions.
Status Parser::suffix(Sub* out) {
  // At the end of the tokens there is no suffix and *out is left as it is.
  const Token* t = peek();
  if (t == nullptr) return {};
  // Moves the left side out of *out; each branch calls it only after its operand parsed, so on
  // failure *out still holds the left side.
  auto lhs = [&] { return boxed(std::move(out->expr)); };
  // Stores either the parameter's name with an empty pattern or the literal pattern with no name,
  // never both.
  auto string_predicate = [&](StrOp op) -> Status {
    if (std::optional<std::string> name = param()) {
      Expr::StrPred pred{lhs(), op, std::string(), std::move(name)};
      out->expr = Expr{std::move(pred)};
      return {};
    }
    Result<std::string> pattern = str_operand();
    if (!pattern.ok()) return pattern.error();
    out->expr = Expr{Expr::StrPred{lhs(), op, std::move(pattern).value(), std::nullopt}};
    return {};
  };

  // Only the string-predicate branches set s; the others return early on error.
  Status s;
  // For a parameter pattern the regex cannot be checked here, since its text is not known yet.
  if (t->kind == TokenKind::RegexMatch) {
    next();
    if (std::optional<std::string> name = param()) {
      out->expr = Expr{Expr::Regex{lhs(), std::string(), std::move(name)}};
      return {};
    }
    Result<std::string> pattern = str_operand();
    if (!pattern.ok()) return pattern.error();
    // Checked here so that a bad pattern fails with the syntax; the plan
    // compiles the one it runs.
    if (Result<std::shared_ptr<const re2::RE2>> m = compile_regex(*pattern); !m.ok()) return m.error();
    out->expr = Expr{Expr::Regex{lhs(), std::move(pattern).value(), std::nullopt}};
  } else if (t->kind != TokenKind::Ident) {
    return {};
  } else if (peek_keyword("IS")) {
    next();
    bool want_null = true;
    if (peek_keyword("NOT")) {
      next();
      want_null = false;
    }
    if (!peek_keyword("NULL")) return Error("expected NULL after IS [NOT]");
    next();
    out->expr = Expr{Expr::IsNull{lhs(), want_null}};
  } else if (peek_keyword("ENDS")) {
    next();
    if (!peek_keyword("WITH")) return Error("expected WITH after ENDS");
    next();
    s = string_predicate(StrOp::EndsWith);
  } else if (peek_keyword("FUZZY")) {
    next();
    s = string_predicate(StrOp::Fuzzy);
  } else if (peek_keyword("STARTS")) {
    next();
    if (!peek_keyword("WITH")) return Error("expected WITH after STARTS");
    next();
    s = string_predicate(StrOp::StartsWith);
  } else if (peek_keyword("CONTAINS")) {
    next();
    s = string_predicate(StrOp::Contains);
  } else if (peek_keyword("IN")) {
    next();
    if (std::optional<std::string> name = param()) {
      Expr::In in{lhs(), {}, std::move(name)};
      out->expr = Expr{std::move(in)};
      if (++out->depth > MAX_EXPR_DEPTH) return too_deep();
      return {};
    }
    if (Status e = expect(TokenKind::LBracket); !e.ok()) return e;
    std::vector<Literal> items;
    if (peek_is(TokenKind::RBracket)) {
      next();
    } else {
      for (;;) {
        Result<Literal> lit = literal();
        if (!lit.ok()) return lit.error();
        items.push_back(std::move(lit).value());
        if (!peek_is(TokenKind::Comma)) break;
        next();
      }
      if (Status e = expect(TokenKind::RBracket); !e.ok()) return e;
    }
    out->expr = Expr{Expr::In{lhs(), std::move(items), std::nullopt}};
  } else {
    return {};  // an identifier that is no suffix keyword ends the comparison
  }
  if (!s.ok()) return s;
  // One level for the predicate node wrapped around the left side.
  if (++out->depth > MAX_EXPR_DEPTH) return too_deep();
  return {};
}

Status Parser::not_expr(Sub* out) {
  // Each NOT recurses, so "NOT NOT a" becomes Not(Not(a)), spending one nesting level and one tree
  // level per NOT.
  if (!peek_keyword("NOT")) return cmp_expr(out);
  next();
  if (Status s = check_nesting(nesting_); !s.ok()) return s;
  ++nesting_;
  Status s = not_expr(out);
  --nesting_;
  if (!s.ok()) return s;
  // Wrapping after nesting_ is restored keeps the wrap in a function that is not inlined into the
  // recursive frame.
  return wrap_not(out);
}

Status Parser::wrap_not(Sub* out) {
  out->expr = Expr{Expr::Not{boxed(std::move(out->expr))}};
  if (++out->depth > MAX_EXPR_DEPTH) return too_deep();
  return {};
}

// Left-associative: a OR b OR c is (a OR b) OR c.
Status Parser::chain(BinOp op, std::string_view keyword, Status (Parser::*operand)(Sub*),
                     Sub* out) {
  // The loop builds the chain without recursing, so only combine's depth check bounds a long AND
  // or OR run.
  if (Status s = (this->*operand)(out); !s.ok()) return s;
  while (peek_keyword(keyword)) {
    next();
    Sub rhs;
    if (Status s = (this->*operand)(&rhs); !s.ok()) return s;
    if (Status s = combine(out, op, &rhs); !s.ok()) return s;
  }
  return {};
}

// AND binds tighter than OR because OR's operands are AND chains: "a OR b AND c" parses as a OR (b
// AND c).
Status Parser::and_expr(Sub* out) { return chain(BinOp::And, "AND", &Parser::not_expr, out); }
Status Parser::expr(Sub* out) { return chain(BinOp::Or, "OR", &Parser::and_expr, out); }

// Reads "(var:Label {k: literal, ...})" with every part optional, at most one label, and a brace
// map holding at least one entry.
Result<NodePat> Parser::node_pat() {
  if (Status s = expect(TokenKind::LParen); !s.ok()) return s.error();
  NodePat node;
  if (peek_is(TokenKind::Ident)) node.var = next()->text;
  if (peek_is(TokenKind::Colon)) {
    next();
    Result<std::string> label = ident();
    if (!label.ok()) return label.error();
    std::optional<NodeKind> kind = node_kind_from_label(*label);
    if (!kind) return Error("unknown node label :" + *label);
    node.labels.push_back(*kind);
  }
  if (peek_is(TokenKind::LBrace)) {
    next();
    for (;;) {
      Result<std::string> key = ident();
      if (!key.ok()) return key.error();
      if (Status s = expect(TokenKind::Colon); !s.ok()) return s.error();
      Result<Literal> value = literal();
      if (!value.ok()) return value.error();
      node.props.emplace_back(std::move(key).value(), std::move(value).value());
      if (!peek_is(TokenKind::Comma)) break;
      next();
    }
    if (Status s = expect(TokenKind::RBrace); !s.ok()) return s.error();
  }
  if (Status s = expect(TokenKind::RParen); !s.ok()) return s.error();
  return node;
}

Result<RelPat> Parser::rel_pat() {
  RelPat rel;
  // The caller already saw Dash or ArrowLeft, so a token exists; an incoming relationship
  // "<-[...]-" must close with '-', an outgoing "-[...]->" with '->'.
  rel.incoming = next()->kind == TokenKind::ArrowLeft;  // the caller saw Dash or ArrowLeft
  if (peek_is(TokenKind::LBracket)) {
    next();
    if (peek_is(TokenKind::Colon)) {
      next();
      for (;;) {
        Result<std::string> name = ident();
        if (!name.ok()) return name.error();
        // Several types are joined by '|', and each name must map to a known RelType.
        std::optional<RelType> type = rel_type_from_label(*name);
        if (!type) return Error("unknown rel type :" + *name);
        rel.types.push_back(*type);
        if (!peek_is(TokenKind::Pipe)) break;
        next();
      }
    }
    if (Status s = expect(TokenKind::RBracket); !s.ok()) return s.error();
  }
  const Token* close = next();
  const TokenKind want = rel.incoming ? TokenKind::Dash : TokenKind::ArrowRight;
  // Because the closing token must match the opening one, "(a)-[:T]-(b)" fails here with "expected
  // '->' to end the relationship".
  if (close == nullptr || close->kind != want) {
    return Error("expected " + std::string(wanted(want)) + " to end the relationship but " + found(close));
  }
  return rel;
}

// A name is an aggregate only when it matches one of the five case-insensitively and a '(' follows
// it, so "RETURN count" reads as a plain variable named count.
Result<ReturnItem> Parser::return_item() {
  Result<std::string> name = ident();
  if (!name.ok()) return name.error();
  std::optional<AggFn> agg;
  for (AggFn f : {AggFn::Count, AggFn::Min, AggFn::Max, AggFn::Sum, AggFn::Avg}) {
    if (equals_ignoring_ascii_case(*name, agg_name(f))) agg = f;
  }
  if (!agg || !peek_is(TokenKind::LParen)) return plain_return(std::move(name).value());
  next();
  ReturnItem item;
  item.agg = agg;
  // Only COUNT accepts '*'; the other aggregates need var or var.prop inside the parentheses.
  if (*agg == AggFn::Count && peek_is(TokenKind::Star)) {
    next();
    if (Status s = expect(TokenKind::RParen); !s.ok()) return s.error();
    item.count_star = true;
  } else {
    Result<std::string> var = ident();
    if (!var.ok()) return var.error();
    item.var = std::move(var).value();
    if (peek_is(TokenKind::Dot)) {
      next();
      Result<std::string> prop = ident();
      if (!prop.ok()) return prop.error();
      item.prop = std::move(prop).value();
    }
    if (Status s = expect(TokenKind::RParen); !s.ok()) return s.error();
  }
  if (peek_keyword("AS")) {
    next();
    Result<std::string> alias = ident();
    if (!alias.ok()) return alias.error();
    item.alias = std::move(alias).value();
  }
  return item;
}

// Reads the optional ".prop" and "AS alias" after a variable already consumed by return_item.
Result<ReturnItem> Parser::plain_return(std::string var) {
  ReturnItem item;
  item.var = std::move(var);
  if (peek_is(TokenKind::Dot)) {
    next();
    Result<std::string> prop = ident();
    if (!prop.ok()) return prop.error();
    item.prop = std::move(prop).value();
  }
  if (peek_keyword("AS")) {
    next();
    Result<std::string> alias = ident();
    if (!alias.ok()) return alias.error();
    item.alias = std::move(alias).value();
  }
  return item;
}

Result<OrderItem> Parser::order_item() {
  OrderItem item;
  Result<std::string> var = ident();
  if (!var.ok()) return var.error();
  item.var = std::move(var).value();
  if (peek_is(TokenKind::Dot)) {
    next();
    Result<std::string> prop = ident();
    if (!prop.ok()) return prop.error();
    item.prop = std::move(prop).value();
  }
  // Neither keyword leaves desc false, the same as ASC.
  if (peek_keyword("ASC")) {
    next();
  } else if (peek_keyword("DESC")) {
    next();
    item.desc = true;
  }
  return item;
}

// At least one item, separated by commas; a trailing comma fails in ident.
Result<std::vector<OrderItem>> Parser::order_items() {
  std::vector<OrderItem> items;
  for (;;) {
    Result<OrderItem> item = order_item();
    if (!item.ok()) return item.error();
    items.push_back(std::move(item).value());
    if (!peek_is(TokenKind::Comma)) return items;
    next();
  }
}

Result<Query> Parser::query() {
  if (!peek_keyword("MATCH")) return Error("query must start with MATCH");
  next();
  Query q;
  // Byte offset of the next token, or the text's length at the end; end_of_last is the end of the
  // last consumed token, and at both uses at least one token has been consumed.
  const auto start_of = [&] { return pos_ < tokens_.size() ? tokens_[pos_].start : static_cast<uint32_t>(text_.size()); };
  const auto end_of_last = [&] { return tokens_[pos_ - 1].end; };
  q.pattern_span.first = start_of();
  Result<NodePat> first = node_pat();
  if (!first.ok()) return first.error();
  q.pattern.nodes.push_back(std::move(first).value());
  while (peek_is(TokenKind::Dash) || peek_is(TokenKind::ArrowLeft)) {
    Result<RelPat> rel = rel_pat();
    if (!rel.ok()) return rel.error();
    Result<NodePat> node = node_pat();
    if (!node.ok()) return node.error();
    q.pattern.rels.push_back(std::move(rel).value());
    q.pattern.nodes.push_back(std::move(node).value());
  }
  q.pattern_span.second = end_of_last();
  if (peek_keyword("WHERE")) {
    next();
    q.where_span.first = start_of();
    Sub where;
    if (Status s = expr(&where); !s.ok()) return s.error();
    q.where_clause = std::move(where.expr);
    q.where_span.second = end_of_last();
  }
  if (!peek_keyword("RETURN")) return Error("expected RETURN but " + found(peek()));
  next();
  // DISTINCT is read only directly after RETURN.
  if (peek_keyword("DISTINCT")) {
    next();
    q.distinct = true;
  }
  for (;;) {
    Result<ReturnItem> item = return_item();
    if (!item.ok()) return item.error();
    q.returns.push_back(std::move(item).value());
    if (!peek_is(TokenKind::Comma)) break;
    next();
  }
  if (peek_keyword("ORDER")) {
    next();
    if (!peek_keyword("BY")) return Error("expected BY after ORDER");
    next();
    Result<std::vector<OrderItem>> items = order_items();
    if (!items.ok()) return items.error();
    q.order_by = std::move(items).value();
  }
  // SKIP must come before LIMIT: "LIMIT 5 SKIP 2" stops after LIMIT and the leftover SKIP fails
  // the trailing-text check.
  if (peek_keyword("SKIP")) {
    next();
    if (std::optional<std::string> name = param()) {
      q.skip_param = std::move(name);
    } else {
      Result<uint64_t> n = uint("SKIP");
      if (!n.ok()) return n.error();
      q.skip = *n;
    }
  }
  if (peek_keyword("LIMIT")) {
    next();
    if (std::optional<std::string> name = param()) {
      q.limit_param = std::move(name);
    } else {
      Result<uint64_t> n = uint("LIMIT");
      if (!n.ok()) return n.error();
      q.limit = *n;
    }
  }
  q.has_params = saw_params_;
  // A typo after a complete query must not change its answer unseen.
  if (const Token* t = peek()) return Error("unexpected text after the end of the query: " + found(t).substr(6));
  return q;
}

}  // namespace

// Null renders as the end of the query; otherwise the token is quoted as written, cut to at most
// MAX_QUOTED bytes and followed by its line and column.
std::string found_token(std::string_view text_, const Token* t) {
  if (t == nullptr) return "found the end of the query";
  std::string_view written = text_.substr(t->start, t->end - t->start);
  std::string quoted;
  if (written.size() > MAX_QUOTED) {
    // Backs up over UTF-8 continuation bytes so the cut never splits a character: if byte 40
    // continues a character that began at byte 39, the quote keeps 39 bytes.
    size_t cut = MAX_QUOTED;
    while (cut > 0 && (static_cast<unsigned char>(written[cut]) & 0xC0) == 0x80) --cut;
    quoted = std::string(written.substr(0, cut)) + "...";
  } else {
    quoted = std::string(written);
  }
  // A string is quoted as written; anything else gets quotes of its own.
  if (t->kind != TokenKind::Str) quoted = "'" + quoted + "'";
  return "found " + quoted + " at " + line_and_column(text_, t->start);
}

std::string_view token_wanted(TokenKind k) { return wanted(k); }

// A tokenizer error returns before any parser exists, so *reach is written only when tokenizing
// succeeds, and then whether the parse succeeds or fails.
Result<Query> parse(std::string_view text, bool parameters, size_t* reach) {
  Result<std::vector<Token>> tokens = tokenize(text, parameters);
  if (!tokens.ok()) return tokens.error();
  Parser parser(std::move(tokens).value(), text);
  Result<Query> q = parser.query();
  if (reach) *reach = parser.reach();
  return q;
}

}  // namespace vyr::query

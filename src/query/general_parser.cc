/*
 * Turns the text of a general-dialect query into a GQuery tree by recursive descent over the
 * lexer's tokens. parse_general tokenizes the text, and GeneralParser::query reads clauses one
 * after another until a RETURN; MATCH patterns go through pattern, node_pat and rel_pat, and
 * projections through projection. Expressions descend one precedence level per method:
 * binary_chain (OR, XOR, AND), not_expr, comparison with its suffix predicates, additive,
 * multiplicative, unary, postfix (property, index, slice) and atom. Two counters bound the depth
 * of every tree: depth_ for nested recursion, raised by enter, and chain_ for operators built by
 * loops. Each node records byte offsets taken from token starts and ends, so a projection can
 * later be named by its text.
 */
#include "query/general_parser.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/lexer.h"
#include "query/parser.h"
#include "query/regex.h"

namespace vyr::query {
namespace {

// Compares two words ignoring ASCII letter case: only A to Z are folded, so other bytes must match
// exactly, and words of different lengths fail at once ("Match" equals "MATCH", "MATCHES" does
// not).
bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Folds A to Z to lower case in a copy; call uses it so that "COUNT(x)" and "count(x)" produce the
// same Call name.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Words that end an expression or start a clause: never a variable's name
// unless back-quoted (the lexer drops the quotes, so those still are).
constexpr std::string_view RESERVED[] = {
    "MATCH", "OPTIONAL", "WHERE", "RETURN", "WITH", "UNWIND", "ORDER", "BY", "SKIP", "LIMIT", "AS", "ASC",
    "DESC", "ASCENDING", "DESCENDING", "DISTINCT", "AND", "OR", "XOR", "NOT", "IN", "IS", "CONTAINS", "STARTS",
    "ENDS", "FUZZY", "CASE", "WHEN", "THEN", "ELSE", "END", "NULL", "TRUE", "FALSE",
};

// Linear, case-insensitive scan of RESERVED; atom consults it only for words that were not
// back-quoted in the source.
bool is_reserved(std::string_view word) {
  for (std::string_view r : RESERVED)
    if (same_word(word, r)) return true;
  return false;
}

// Only the kind is set; begin and end stay 0 until the caller fills in the text span.
GExprPtr make(GExpr::Kind kind) {
  auto e = std::make_unique<GExpr>();
  e->kind = kind;
  return e;
}

// Owns its token vector and may rewrite tokens while parsing; text_ is only a view, so the text
// must outlive the parser. Errors are returned, never thrown, and after a failure pos_ stays at
// the token where the problem was found, which reach reports.
class GeneralParser {
 public:
  GeneralParser(std::vector<Token> tokens, std::string_view text, bool parameters)
      : tokens_(std::move(tokens)), text_(text), parameters_(parameters) {}

  Result<GQuery> query();
  size_t reach() const { return pos_; }

 private:
  // Returns null past the last token instead of a sentinel end token, so every caller must handle
  // null; peek_is and peek_keyword simply answer false there.
  const Token* peek(size_t ahead = 0) const {
    return pos_ + ahead < tokens_.size() ? &tokens_[pos_ + ahead] : nullptr;
  }
  bool peek_is(TokenKind k, size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return t && t->kind == k;
  }
  // There are no keyword tokens: a keyword is an Ident whose text matches the word in any letter
  // case.
  bool peek_keyword(std::string_view w, size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return t && t->kind == TokenKind::Ident && same_word(t->text, w);
  }
  // Returns the current token (null at the end) and always advances, so pos_ can move past the
  // end; peek keeps answering null and start_of keeps answering the text length.
  const Token* next() {
    const Token* t = peek();
    ++pos_;
    return t;
  }
  Error fail(std::string what) const { return Error(std::move(what)); }
  // found_token describes the token where parsing stopped, or the end of the text when peek is
  // null.
  Error expected(std::string_view what) { return Error("expected " + std::string(what) + " but " + found_token(text_, peek())); }
  Status expect(TokenKind k) {
    if (peek_is(k)) {
      next();
      return {};
    }
    return expected(token_wanted(k));
  }
  Status keyword(std::string_view w) {
    if (peek_keyword(w)) {
      next();
      return {};
    }
    return expected(w);
  }
  Result<std::string> ident() {
    if (peek_is(TokenKind::Ident)) return next()->text;
    return expected("an identifier");
  }
  // start_of gives the offset of the next token, or the text length at the end; end_of_last gives
  // the end of the last consumed token. Together they form the [begin, end) spans stored in GExpr.
  uint32_t start_of() const { return pos_ < tokens_.size() ? tokens_[pos_].start : static_cast<uint32_t>(text_.size()); }
  uint32_t end_of_last() const { return pos_ > 0 ? tokens_[pos_ - 1].end : 0; }

  // Each recursive entry (expr, NOT, unary minus or plus, CASE) adds one level, and the limit is a
  // quarter of MAX_EXPR_DEPTH; callers lower depth_ again after a successful descent.
  Status enter() {
    if (++depth_ > MAX_EXPR_DEPTH / 4) return Error("expression nested too deeply");
    return {};
  }
  // Counts the operators built by loops (chains of + or AND, suffixes):
  // with the bound on nesting, this bounds the depth of every tree, which
  // evaluation and destruction walk recursively.
  static Status bounded(const GExpr&, int* count) {
    // The node itself is not inspected: chain_ is never reset, so the limit of 2000 covers every
    // loop-built Op, Prop, Index and Slice in the whole query, not each expression separately.
    if (++*count > MAX_GENERAL_OPERATORS) return Error("expression nested too deeply");
    return {};
  }
  static constexpr int MAX_GENERAL_OPERATORS = 2000;

  Result<GExprPtr> expr();
  Result<GExprPtr> binary_chain(int level);
  Result<GExprPtr> not_expr();
  Result<GExprPtr> comparison();
  Result<GExprPtr> additive();
  Result<GExprPtr> multiplicative();
  Result<GExprPtr> unary();
  Result<GExprPtr> postfix();
  Result<GExprPtr> atom();
  Result<GExprPtr> case_expr(uint32_t begin);
  Result<GExprPtr> call(std::string name, uint32_t begin);
  Result<GExprPtr> map_literal(uint32_t begin);
  Result<GExprPtr> map_projection(std::string var, uint32_t begin);
  GExprPtr op(GOp o, GExprPtr a, GExprPtr b, uint32_t begin);

  Result<GPattern> pattern();
  Result<GNodePat> node_pat();
  Result<GRelPat> rel_pat();
  Status projection(GProjection& p, bool is_with);

  std::vector<Token> tokens_;
  std::string_view text_;
  bool parameters_;
  size_t pos_ = 0;
  int depth_ = 0;
  int chain_ = 0;  // operators built by loops so far
};

// Builds a unary node when b is null (Not, Neg, IsNull, IsNotNull). begin is the start of the
// leftmost operand, so in "a + b + c" both Add nodes start at a, and each span reaches the last
// token read so far.
GExprPtr GeneralParser::op(GOp o, GExprPtr a, GExprPtr b, uint32_t begin) {
  auto e = make(GExpr::Kind::Op);
  e->op = o;
  e->args.push_back(std::move(a));
  if (b) e->args.push_back(std::move(b));
  e->begin = begin;
  e->end = end_of_last();
  return e;
}

// Every full expression enters one depth level here, so parentheses, list items, call arguments
// and CASE parts each count as nesting.
Result<GExprPtr> GeneralParser::expr() {
  if (Status s = enter(); !s.ok()) return s.error();
  Result<GExprPtr> r = binary_chain(0);
  --depth_;
  return r;
}

// OR, XOR, AND, from the loosest: each level is a left-associative chain of
// the next.
Result<GExprPtr> GeneralParser::binary_chain(int level) {
  static constexpr std::string_view WORDS[] = {"OR", "XOR", "AND"};
  static constexpr GOp OPS[] = {GOp::Or, GOp::Xor, GOp::And};
  const uint32_t begin = start_of();
  Result<GExprPtr> lhs = level == 2 ? not_expr() : binary_chain(level + 1);
  if (!lhs.ok()) return lhs;
  GExprPtr acc = std::move(lhs).value();
  while (peek_keyword(WORDS[level])) {
    next();
    Result<GExprPtr> rhs = level == 2 ? not_expr() : binary_chain(level + 1);
    if (!rhs.ok()) return rhs;
    acc = op(OPS[level], std::move(acc), std::move(rhs).value(), begin);
    if (Status s = bounded(*acc, &chain_); !s.ok()) return s.error();
  }
  return acc;
}

Result<GExprPtr> GeneralParser::not_expr() {
  // NOT binds more loosely than comparisons, so "NOT a = b" becomes Not(Eq(a, b)); "NOT NOT x"
  // nests, and each NOT costs one depth level.
  if (!peek_keyword("NOT")) return comparison();
  const uint32_t begin = start_of();
  next();
  if (Status s = enter(); !s.ok()) return s.error();
  Result<GExprPtr> inner = not_expr();
  --depth_;
  if (!inner.ok()) return inner;
  return op(GOp::Not, std::move(inner).value(), nullptr, begin);
}

// All comparisons and suffix predicates share one precedence level and chain to the left, so "a =
// b = c" is Eq(Eq(a, b), c) and "x IS NULL = true" is Eq(IsNull(x), true). Their operands are
// additive expressions.
Result<GExprPtr> GeneralParser::comparison() {
  const uint32_t begin = start_of();
  Result<GExprPtr> lhs = additive();
  if (!lhs.ok()) return lhs;
  GExprPtr acc = std::move(lhs).value();
  for (;;) {
    const Token* t = peek();
    if (!t) return acc;
    std::optional<GOp> o;
    switch (t->kind) {
      case TokenKind::Eq: o = GOp::Eq; break;
      case TokenKind::Ne: o = GOp::Ne; break;
      case TokenKind::Lt: o = GOp::Lt; break;
      case TokenKind::Le: o = GOp::Le; break;
      case TokenKind::Gt: o = GOp::Gt; break;
      case TokenKind::Ge: o = GOp::Ge; break;
      case TokenKind::RegexMatch: o = GOp::Regex; break;
      case TokenKind::ArrowLeft:
        // "a<-1" lexes as an arrow; in an expression it is a < -1.
        tokens_[pos_].kind = TokenKind::Dash;
        tokens_[pos_].start += 1;
        o = GOp::Lt;
        --pos_;
        break;
      default: break;
    }
    if (o) {
      next();
    } else if (peek_keyword("IS")) {
      next();
      bool negated = false;
      if (peek_keyword("NOT")) {
        next();
        negated = true;
      }
      if (!peek_keyword("NULL")) return Error("expected NULL after IS [NOT]");
      next();
      acc = op(negated ? GOp::IsNotNull : GOp::IsNull, std::move(acc), nullptr, begin);
      if (Status s = bounded(*acc, &chain_); !s.ok()) return s.error();
      continue;
    } else if (peek_keyword("STARTS") || peek_keyword("ENDS")) {
      o = peek_keyword("STARTS") ? GOp::StartsWith : GOp::EndsWith;
      const bool starts = *o == GOp::StartsWith;
      next();
      if (!peek_keyword("WITH")) return Error(starts ? "expected WITH after STARTS" : "expected WITH after ENDS");
      next();
    } else if (peek_keyword("CONTAINS")) {
      o = GOp::Contains;
      next();
    } else if (peek_keyword("FUZZY")) {
      o = GOp::Fuzzy;
      next();
    } else if (peek_keyword("IN")) {
      o = GOp::In;
      next();
    } else {
      return acc;
    }
    Result<GExprPtr> rhs = additive();
    if (!rhs.ok()) return rhs;
    // Only a string literal pattern is checked here: it is compiled so that a bad pattern fails at
    // parse time with compile_regex's error, and the compiled result is then dropped. Patterns
    // given by parameters or other expressions are not checked at this point.
    if (*o == GOp::Regex && (*rhs)->kind == GExpr::Kind::Literal && (*rhs)->lit.is_str()) {
      if (Result<std::shared_ptr<const re2::RE2>> m = compile_regex(std::get<std::string>((*rhs)->lit.v)); !m.ok())
        return m.error();
    }
    acc = op(*o, std::move(acc), std::move(rhs).value(), begin);
    if (Status s = bounded(*acc, &chain_); !s.ok()) return s.error();
  }
}

// Plus and minus chain to the left: "a - b - c" becomes Sub(Sub(a, b), c).
Result<GExprPtr> GeneralParser::additive() {
  const uint32_t begin = start_of();
  Result<GExprPtr> lhs = multiplicative();
  if (!lhs.ok()) return lhs;
  GExprPtr acc = std::move(lhs).value();
  while (peek_is(TokenKind::Plus) || peek_is(TokenKind::Dash)) {
    const GOp o = next()->kind == TokenKind::Plus ? GOp::Add : GOp::Sub;
    Result<GExprPtr> rhs = multiplicative();
    if (!rhs.ok()) return rhs;
    acc = op(o, std::move(acc), std::move(rhs).value(), begin);
    if (Status s = bounded(*acc, &chain_); !s.ok()) return s.error();
  }
  return acc;
}

// Star, slash and percent share one level and chain to the left; their operands are unary
// expressions, so "-a * b" is Mul(Neg(a), b).
Result<GExprPtr> GeneralParser::multiplicative() {
  const uint32_t begin = start_of();
  Result<GExprPtr> lhs = unary();
  if (!lhs.ok()) return lhs;
  GExprPtr acc = std::move(lhs).value();
  while (peek_is(TokenKind::Star) || peek_is(TokenKind::Slash) || peek_is(TokenKind::Percent)) {
    const TokenKind k = next()->kind;
    const GOp o = k == TokenKind::Star ? GOp::Mul : (k == TokenKind::Slash ? GOp::Div : GOp::Mod);
    Result<GExprPtr> rhs = unary();
    if (!rhs.ok()) return rhs;
    acc = op(o, std::move(acc), std::move(rhs).value(), begin);
    if (Status s = bounded(*acc, &chain_); !s.ok()) return s.error();
  }
  return acc;
}

// A leading plus builds no node and returns the inner expression unchanged; a leading minus builds
// Neg unless it directly precedes a number literal.
Result<GExprPtr> GeneralParser::unary() {
  const uint32_t begin = start_of();
  if (peek_is(TokenKind::Dash)) {
    next();
    // A negative number literal stays one literal, so that the most negative
    // integer is written as it reads.
    if (peek_is(TokenKind::Int) || peek_is(TokenKind::Float)) {
      const Token* n = next();
      // A number followed by '.' or '[' is the start of a postfix expression, so the minus must
      // apply to that whole expression rather than to the number alone.
      if (!peek_is(TokenKind::Dot) && !peek_is(TokenKind::LBracket)) {
        auto e = make(GExpr::Kind::Literal);
        e->lit = n->kind == TokenKind::Int ? Literal{-n->int_value} : Literal{-n->float_value};
        e->begin = begin;
        e->end = end_of_last();
        return e;
      }
      // Steps back onto the number so that the recursive unary reads it together with its postfix,
      // giving for example "-1[0]" as Neg(Index(1, 0)).
      --pos_;
    }
    if (Status s = enter(); !s.ok()) return s.error();
    Result<GExprPtr> inner = unary();
    --depth_;
    if (!inner.ok()) return inner;
    return op(GOp::Neg, std::move(inner).value(), nullptr, begin);
  }
  if (peek_is(TokenKind::Plus)) {
    next();
    if (Status s = enter(); !s.ok()) return s.error();
    Result<GExprPtr> inner = unary();
    --depth_;
    return inner;
  }
  return postfix();
}

// Property access, indexing and slicing apply left to right on one atom: "m.list[1..3]" becomes
// Slice(Prop(m, list), 1, 3).
Result<GExprPtr> GeneralParser::postfix() {
  const uint32_t begin = start_of();
  Result<GExprPtr> a = atom();
  if (!a.ok()) return a;
  GExprPtr acc = std::move(a).value();
  for (;;) {
    // A dot followed by a second dot is a range, which only the bracket branch reads, so it is not
    // taken as a property access.
    if (peek_is(TokenKind::Dot) && !peek_is(TokenKind::Dot, 1)) {
      next();
      Result<std::string> key = ident();
      if (!key.ok()) return key.error();
      auto e = make(GExpr::Kind::Prop);
      e->name = std::move(key).value();
      e->args.push_back(std::move(acc));
      acc = std::move(e);
    } else if (peek_is(TokenKind::LBracket)) {
      next();
      GExprPtr from, to;
      bool slice = false;
      // A bracket opening on a dot, as in "[..3]", has no lower bound, so from stays null.
      if (!peek_is(TokenKind::Dot)) {
        Result<GExprPtr> i = expr();
        if (!i.ok()) return i;
        from = std::move(i).value();
      }
      // ".." turns the index into a slice; an upper bound is optional, so "[2..]" leaves to null.
      if (peek_is(TokenKind::Dot) && peek_is(TokenKind::Dot, 1)) {
        next();
        next();
        slice = true;
        if (!peek_is(TokenKind::RBracket)) {
          Result<GExprPtr> j = expr();
          if (!j.ok()) return j;
          to = std::move(j).value();
        }
      }
      if (Status s = expect(TokenKind::RBracket); !s.ok()) return s.error();
      // Plain "[]" is neither an index nor a slice and fails; "[..]" is a slice with both bounds
      // null. An Index keeps two args and a Slice three, with null where a bound is absent.
      if (!slice && !from) return expected("an index");
      auto e = make(slice ? GExpr::Kind::Slice : GExpr::Kind::Index);
      e->args.push_back(std::move(acc));
      e->args.push_back(std::move(from));
      if (slice) e->args.push_back(std::move(to));
      acc = std::move(e);
    } else {
      break;
    }
    // The span starts at the atom, so the text of a projection such as "n.name" covers the whole
    // chain.
    acc->begin = begin;
    acc->end = end_of_last();
    if (Status s = bounded(*acc, &chain_); !s.ok()) return s.error();
  }
  return acc;
}

// Chooses the atom by token kind: literals, parameters, parentheses, lists and maps first, then
// words, which may be literal words, CASE, calls, variables or map projections.
Result<GExprPtr> GeneralParser::atom() {
  const uint32_t begin = start_of();
  const Token* t = peek();
  if (!t) return expected("an expression");
  auto literal = [&](Literal l) {
    next();
    auto e = make(GExpr::Kind::Literal);
    e->lit = std::move(l);
    e->begin = begin;
    e->end = end_of_last();
    return e;
  };
  switch (t->kind) {
    case TokenKind::Int: return literal(Literal{t->int_value});
    case TokenKind::Float: return literal(Literal{t->float_value});
    case TokenKind::Str: return literal(Literal{t->text});
    case TokenKind::Param: {
      next();
      auto e = make(GExpr::Kind::Param);
      e->name = t->text;
      e->begin = begin;
      e->end = end_of_last();
      return e;
    }
    case TokenKind::LParen: {
      next();
      // Parentheses build no node; the inner expression keeps its own span, which excludes the
      // parentheses themselves.
      Result<GExprPtr> inner = expr();
      if (!inner.ok()) return inner;
      if (Status s = expect(TokenKind::RParen); !s.ok()) return s.error();
      return inner;
    }
    case TokenKind::LBracket: {
      next();
      auto e = make(GExpr::Kind::List);
      // An empty list "[]" is allowed, but each comma must be followed by an item, so "[1,]"
      // fails.
      if (!peek_is(TokenKind::RBracket)) {
        for (;;) {
          Result<GExprPtr> item = expr();
          if (!item.ok()) return item;
          e->args.push_back(std::move(item).value());
          if (!peek_is(TokenKind::Comma)) break;
          next();
        }
      }
      if (Status s = expect(TokenKind::RBracket); !s.ok()) return s.error();
      e->begin = begin;
      e->end = end_of_last();
      return e;
    }
    case TokenKind::LBrace: return map_literal(begin);
    case TokenKind::Ident: break;
    default: return expected("an expression");
  }
  const std::string& word = t->text;
  // The lexer drops back-quotes from the token text, so only the source byte at the token start
  // shows whether the word was quoted; a quoted `true` or `CASE` is read as a variable name.
  const bool quoted = text_[t->start] == '`';
  if (!quoted) {
    if (same_word(word, "true")) return literal(Literal{true});
    if (same_word(word, "false")) return literal(Literal{false});
    if (same_word(word, "null")) return literal(Literal{NullLiteral{}});
    if (same_word(word, "CASE")) {
      next();
      return case_expr(begin);
    }
  }
  // This check runs before the reserved-word check, so any unquoted word directly followed by '('
  // is taken as a function name.
  if (peek_is(TokenKind::LParen, 1) && !quoted) {
    next();
    next();
    return call(word, begin);
  }
  // A reserved word where an operand should be means the operand is missing, as in "RETURN WHERE".
  if (!quoted && is_reserved(word)) return expected("an expression");
  next();
  // A variable directly followed by '{' starts a map projection, as in "n {.name}".
  if (peek_is(TokenKind::LBrace)) return map_projection(word, begin);
  auto e = make(GExpr::Kind::Var);
  e->name = word;
  e->begin = begin;
  e->end = end_of_last();
  return e;
}

// args hold the optional subject, then when/then pairs, then the optional else. Example "CASE x
// WHEN 1 THEN 'a' ELSE 'b' END" gives args [x, 1, 'a', 'b'] with has_subject and has_else set. At
// least one WHEN is required, and the whole CASE costs one depth level.
Result<GExprPtr> GeneralParser::case_expr(uint32_t begin) {
  auto e = make(GExpr::Kind::Case);
  if (Status s = enter(); !s.ok()) return s.error();
  if (!peek_keyword("WHEN")) {
    Result<GExprPtr> subject = expr();
    if (!subject.ok()) return subject;
    e->args.push_back(std::move(subject).value());
    e->has_subject = true;
  }
  if (!peek_keyword("WHEN")) return expected("WHEN");
  while (peek_keyword("WHEN")) {
    next();
    Result<GExprPtr> when = expr();
    if (!when.ok()) return when;
    if (Status s = keyword("THEN"); !s.ok()) return s.error();
    Result<GExprPtr> then = expr();
    if (!then.ok()) return then;
    e->args.push_back(std::move(when).value());
    e->args.push_back(std::move(then).value());
  }
  if (peek_keyword("ELSE")) {
    next();
    Result<GExprPtr> other = expr();
    if (!other.ok()) return other;
    e->args.push_back(std::move(other).value());
    e->has_else = true;
  }
  if (Status s = keyword("END"); !s.ok()) return s.error();
  --depth_;
  e->begin = begin;
  e->end = end_of_last();
  return e;
}

// The name is lower-cased here; whether such a function exists is left to planning. count(*) in
// any letter case becomes CountStar with no args, "f(DISTINCT x)" sets distinct, and an empty
// argument list "f()" is accepted.
Result<GExprPtr> GeneralParser::call(std::string name, uint32_t begin) {
  auto e = make(GExpr::Kind::Call);
  e->name = lower_ascii(std::move(name));
  if (e->name == "count" && peek_is(TokenKind::Star)) {
    next();
    if (Status s = expect(TokenKind::RParen); !s.ok()) return s.error();
    e->kind = GExpr::Kind::CountStar;
    e->begin = begin;
    e->end = end_of_last();
    return e;
  }
  if (peek_keyword("DISTINCT")) {
    next();
    e->distinct = true;
  }
  if (!peek_is(TokenKind::RParen)) {
    for (;;) {
      Result<GExprPtr> arg = expr();
      if (!arg.ok()) return arg;
      e->args.push_back(std::move(arg).value());
      if (!peek_is(TokenKind::Comma)) break;
      next();
    }
  }
  if (Status s = expect(TokenKind::RParen); !s.ok()) return s.error();
  e->begin = begin;
  e->end = end_of_last();
  return e;
}

// Keys must be identifiers, not strings. An empty map "{}" is accepted, and keys and values stay
// in the order written, with duplicate keys not rejected here.
Result<GExprPtr> GeneralParser::map_literal(uint32_t begin) {
  next();  // '{'
  auto e = make(GExpr::Kind::Map);
  if (!peek_is(TokenKind::RBrace)) {
    for (;;) {
      Result<std::string> key = ident();
      if (!key.ok()) return key.error();
      if (Status s = expect(TokenKind::Colon); !s.ok()) return s.error();
      Result<GExprPtr> value = expr();
      if (!value.ok()) return value;
      e->keys.push_back(std::move(key).value());
      e->args.push_back(std::move(value).value());
      if (!peek_is(TokenKind::Comma)) break;
      next();
    }
  }
  if (Status s = expect(TokenKind::RBrace); !s.ok()) return s.error();
  e->begin = begin;
  e->end = end_of_last();
  return e;
}

// ".key" adds the key with a null value, "key: expr" adds the key with its expression, and ".*"
// sets all_props without adding a key. Example "n {.name, age: n.born, .*}" gives keys [name,
// age], args [null, n.born] and all_props set.
Result<GExprPtr> GeneralParser::map_projection(std::string var, uint32_t begin) {
  next();  // '{'
  auto e = make(GExpr::Kind::MapProjection);
  e->name = std::move(var);
  if (!peek_is(TokenKind::RBrace)) {
    for (;;) {
      if (peek_is(TokenKind::Dot)) {
        next();
        if (peek_is(TokenKind::Star)) {
          next();
          e->all_props = true;
        } else {
          Result<std::string> key = ident();
          if (!key.ok()) return key.error();
          e->keys.push_back(std::move(key).value());
          e->args.push_back(nullptr);
        }
      } else {
        Result<std::string> key = ident();
        if (!key.ok()) return key.error();
        if (Status s = expect(TokenKind::Colon); !s.ok()) return s.error();
        Result<GExprPtr> value = expr();
        if (!value.ok()) return value;
        e->keys.push_back(std::move(key).value());
        e->args.push_back(std::move(value).value());
      }
      if (!peek_is(TokenKind::Comma)) break;
      next();
    }
  }
  if (Status s = expect(TokenKind::RBrace); !s.ok()) return s.error();
  e->begin = begin;
  e->end = end_of_last();
  return e;
}

// At most one label is read, and it is resolved to a NodeKind at once, so an unknown label fails
// here; a second ':' fails at the closing parenthesis. A property map needs at least one entry, so
// "(n {})" fails.
Result<GNodePat> GeneralParser::node_pat() {
  if (Status s = expect(TokenKind::LParen); !s.ok()) return s.error();
  GNodePat node;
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
      Result<GExprPtr> value = expr();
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

// The caller has seen Dash or ArrowLeft, and next() consumes it. Several types may be joined by
// '|', with an optional colon after each bar: ":A|B" and ":A|:B" both give two types.
Result<GRelPat> GeneralParser::rel_pat() {
  GRelPat rel;
  rel.incoming = next()->kind == TokenKind::ArrowLeft;  // the caller saw Dash or ArrowLeft
  if (peek_is(TokenKind::LBracket)) {
    next();
    if (peek_is(TokenKind::Ident)) rel.var = next()->text;
    if (peek_is(TokenKind::Colon)) {
      next();
      for (;;) {
        Result<std::string> name = ident();
        if (!name.ok()) return name.error();
        std::optional<RelType> type = rel_type_from_label(*name);
        if (!type) return Error("unknown rel type :" + *name);
        rel.types.push_back(*type);
        if (!peek_is(TokenKind::Pipe)) break;
        next();
        if (peek_is(TokenKind::Colon)) next();
      }
    }
    // Hop counts: "*3" gives 3..3, "*2..5" gives 2..5 and "*..5" gives 1..5, while "*" alone and
    // "*2.." have no upper bound and fail. Values are clamped to UINT32_MAX before the cast, so a
    // huge bound fails the limit check instead of wrapping.
    if (peek_is(TokenKind::Star)) {
      const Token* star = next();
      rel.var_length = true;
      rel.min_hops = 1;
      bool bounded = false;
      if (peek_is(TokenKind::Int)) {
        rel.min_hops = static_cast<uint32_t>(std::min<int64_t>(next()->int_value, UINT32_MAX));
        rel.max_hops = rel.min_hops;
        bounded = true;
      }
      if (peek_is(TokenKind::Dot) && peek_is(TokenKind::Dot, 1)) {
        next();
        next();
        bounded = false;
        if (peek_is(TokenKind::Int)) {
          rel.max_hops = static_cast<uint32_t>(std::min<int64_t>(next()->int_value, UINT32_MAX));
          bounded = true;
        }
      }
      if (!bounded || rel.max_hops > MAX_VAR_LENGTH_HOPS) {
        // This parse read the relationship further than the first
        // dialect's, whose message ("expected ']'") would say less.
        ++pos_;
        return Error("a variable-length relationship needs an upper bound of at most " +
                     std::to_string(MAX_VAR_LENGTH_HOPS) + " hops (" + found_token(text_, star).substr(6) + ")");
      }
      // A reversed range such as "*5..2" is rejected.
      if (rel.min_hops > rel.max_hops) return Error("a variable-length relationship's lower bound exceeds its upper bound");
    }
    if (Status s = expect(TokenKind::RBracket); !s.ok()) return s.error();
  }
  // "<-[...]-" must close with a dash. A relationship opened with a dash closes with a dash
  // (undirected) or "->" (outgoing), so "<-[]->" fails.
  const Token* close = peek();
  if (rel.incoming) {
    if (!close || close->kind != TokenKind::Dash)
      return Error("expected '-' to end the relationship but " + found_token(text_, close));
  } else if (close && close->kind == TokenKind::Dash) {
    rel.undirected = true;
  } else if (!close || close->kind != TokenKind::ArrowRight) {
    return Error("expected '->' to end the relationship but " + found_token(text_, close));
  }
  next();
  return rel;
}

// "p = ..." is read only when an identifier is directly followed by '=', and the name is kept in
// path_var. Nodes and relationships then alternate, so nodes always hold exactly one more entry
// than rels.
Result<GPattern> GeneralParser::pattern() {
  GPattern p;
  if (peek_is(TokenKind::Ident) && peek_is(TokenKind::Eq, 1)) {
    p.path_var = next()->text;
    next();
  }
  Result<GNodePat> first = node_pat();
  if (!first.ok()) return first.error();
  p.nodes.push_back(std::move(first).value());
  // ArrowLeft opens an incoming relationship and Dash opens an outgoing or undirected one; any
  // other token ends the pattern.
  while (peek_is(TokenKind::Dash) || peek_is(TokenKind::ArrowLeft)) {
    Result<GRelPat> rel = rel_pat();
    if (!rel.ok()) return rel.error();
    Result<GNodePat> node = node_pat();
    if (!node.ok()) return node.error();
    p.rels.push_back(std::move(rel).value());
    p.nodes.push_back(std::move(node).value());
  }
  return p;
}

// The parts are read in a fixed order: DISTINCT, '*', items, ORDER BY, SKIP, LIMIT and, for WITH
// only, WHERE. A part written out of that order is left for query, which then fails on it.
Status GeneralParser::projection(GProjection& p, bool is_with) {
  if (peek_keyword("DISTINCT")) {
    next();
    p.distinct = true;
  }
  // "RETURN *" with no comma skips straight to the tail with no items; "RETURN *, x" goes on to
  // read the items.
  if (peek_is(TokenKind::Star)) {
    next();
    p.star = true;
    if (peek_is(TokenKind::Comma)) next();
    else goto tail;
  }
  for (;;) {
    GItem item;
    const uint32_t begin = start_of();
    Result<GExprPtr> e = expr();
    if (!e.ok()) return e.error();
    item.expr = std::move(e).value();
    // The item text runs from its first token's start to its last token's end, so "n.name   AS x"
    // keeps "n.name" without the alias or trailing spaces.
    item.text = std::string(text_.substr(begin, end_of_last() - begin));
    if (peek_keyword("AS")) {
      next();
      Result<std::string> alias = ident();
      if (!alias.ok()) return alias.error();
      item.alias = std::move(alias).value();
    }
    p.items.push_back(std::move(item));
    if (!peek_is(TokenKind::Comma)) break;
    next();
  }
tail:
  if (peek_keyword("ORDER")) {
    next();
    if (!peek_keyword("BY")) return Error("expected BY after ORDER");
    next();
    for (;;) {
      GOrder o;
      Result<GExprPtr> e = expr();
      if (!e.ok()) return e.error();
      o.expr = std::move(e).value();
      if (peek_keyword("ASC") || peek_keyword("ASCENDING")) {
        next();
      } else if (peek_keyword("DESC") || peek_keyword("DESCENDING")) {
        next();
        o.desc = true;
      }
      p.order_by.push_back(std::move(o));
      if (!peek_is(TokenKind::Comma)) break;
      next();
    }
  }
  if (peek_keyword("SKIP")) {
    next();
    Result<GExprPtr> e = expr();
    if (!e.ok()) return e.error();
    p.skip = std::move(e).value();
  }
  if (peek_keyword("LIMIT")) {
    next();
    Result<GExprPtr> e = expr();
    if (!e.ok()) return e.error();
    p.limit = std::move(e).value();
  }
  if (is_with && peek_keyword("WHERE")) {
    next();
    Result<GExprPtr> e = expr();
    if (!e.ok()) return e.error();
    p.where = std::move(e).value();
  }
  return {};
}

// Any clause keyword may come first, so "UNWIND [1] AS x RETURN x" parses; the "must start with
// MATCH" error appears only when the first word is no clause keyword at all.
Result<GQuery> GeneralParser::query() {
  GQuery q;
  (void)parameters_;
  for (;;) {
    GClause c;
    // OPTIONAL counts only when MATCH follows it; otherwise it falls through to the error
    // branches.
    if (peek_keyword("OPTIONAL") && peek_keyword("MATCH", 1)) {
      next();
      next();
      c.kind = GClause::Kind::OptionalMatch;
    } else if (peek_keyword("MATCH")) {
      next();
      c.kind = GClause::Kind::Match;
    } else if (peek_keyword("UNWIND")) {
      next();
      c.kind = GClause::Kind::Unwind;
    } else if (peek_keyword("WITH")) {
      next();
      c.kind = GClause::Kind::With;
    } else if (peek_keyword("RETURN")) {
      next();
      c.kind = GClause::Kind::Return;
    } else if (q.clauses.empty()) {
      return Error("query must start with MATCH");
    } else {
      return expected("RETURN");
    }
    switch (c.kind) {
      case GClause::Kind::Match:
      case GClause::Kind::OptionalMatch:
        for (;;) {
          Result<GPattern> p = pattern();
          if (!p.ok()) return p.error();
          c.patterns.push_back(std::move(p).value());
          if (!peek_is(TokenKind::Comma)) break;
          next();
        }
        if (peek_keyword("WHERE")) {
          next();
          Result<GExprPtr> w = expr();
          if (!w.ok()) return w.error();
          c.where = std::move(w).value();
        }
        break;
      case GClause::Kind::Unwind: {
        Result<GExprPtr> e = expr();
        if (!e.ok()) return e.error();
        c.unwind = std::move(e).value();
        if (Status s = keyword("AS"); !s.ok()) return s.error();
        Result<std::string> alias = ident();
        if (!alias.ok()) return alias.error();
        c.alias = std::move(alias).value();
        break;
      }
      case GClause::Kind::With:
      case GClause::Kind::Return:
        if (Status s = projection(c.projection, c.kind == GClause::Kind::With); !s.ok()) return s.error();
        break;
    }
    // RETURN ends the loop, so every parsed query holds exactly one RETURN, as its last clause.
    const bool done = c.kind == GClause::Kind::Return;
    q.clauses.push_back(std::move(c));
    if (done) break;
  }
  // Tokens left after RETURN, such as a second RETURN or a stray word, fail the whole parse.
  if (const Token* t = peek())
    return Error("unexpected text after the end of the query: " + found_token(text_, t).substr(6));
  return q;
}

}  // namespace

// A tokenizer error returns before reach is written. Otherwise, when reach is not null, it
// receives the number of tokens consumed, on success or failure alike.
Result<GQuery> parse_general(std::string_view text, bool parameters, size_t* reach) {
  Result<std::vector<Token>> tokens = tokenize(text, parameters);
  if (!tokens.ok()) return tokens.error();
  GeneralParser p(std::move(tokens).value(), text, parameters);
  Result<GQuery> q = p.query();
  if (reach) *reach = p.reach();
  return q;
}

}  // namespace vyr::query

/*
 * Turns query text into tokens in two passes: a first pass only checks that the text is
 * well-formed UTF-8, then one scan dispatches on each token's first byte. It handles punctuation,
 * one-byte-lookahead operators, quoted strings, back-quoted names, numbers, Unicode identifiers
 * and, when enabled, `$` parameters. A token's byte span is filled in by the `place` step on the
 * next loop turn, not when the token is pushed. `line_and_column`, `kind_name` and `debug_text`
 * turn offsets and tokens into the wording used in messages.
 */
#include "query/lexer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include <unicode/uchar.h>

#include "core/utf8.h"
#include "query/format.h"

namespace vyr::query {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ASCII whitespace is space plus tab through carriage return (0x09 to 0x0D); above ASCII, ICU's
// White_Space property decides.
bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return is_ascii_letter(static_cast<char>(c));
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// Beyond ASCII, any Unicode number category counts; since `number` is entered only on an ASCII
// digit, these classes only widen which characters may continue a name or parameter.
bool is_numeric(char32_t c) {
  if (c < 0x80) return is_ascii_digit(static_cast<char>(c));
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

Token simple(TokenKind kind) {
  Token t;
  t.kind = kind;
  return t;
}

Token with_text(TokenKind kind, std::string_view text) {
  Token t;
  t.kind = kind;
  t.text = std::string(text);
  return t;
}

// Messages give 0-based byte offsets, e.g. at("unterminated string", 5) is "unterminated string at
// 5".
std::string at(std::string_view what, size_t pos) {
  std::string m(what);
  m += " at ";
  m += std::to_string(pos);
  return m;
}

// The digits-and-one-point run starting at `pos`, as an Int or Float token.
Result<Token> number(std::string_view text, size_t* pos) {
  const size_t start = *pos;
  bool has_point = false;
  size_t p = start;
  while (p < text.size()) {
    if (is_ascii_digit(text[p])) {
      ++p;
    } else if (text[p] == '.' && !has_point && !(p + 1 < text.size() && text[p + 1] == '.')) {
      // "1..3" is a range of a variable-length relationship, not "1." and ".3".
      has_point = true;
      ++p;
    } else {
      break;
    }
  }
  *pos = p;
  const char* first = text.data() + start;
  const char* last = text.data() + p;
  Token t;
  if (!has_point) {
    t.kind = TokenKind::Int;
    // The run never holds a sign, so the largest accepted value is INT64_MAX;
    // "9223372036854775808" overflows and gets the too-large message.
    auto r = std::from_chars(first, last, t.int_value);
    if (r.ec == std::errc::result_out_of_range)
      return Error("integer " + std::string(first, last) + " at " + std::to_string(start) +
                   " is too large (the largest is 9223372036854775807)");
    if (r.ec != std::errc() || r.ptr != last) return Error("bad int");
    return t;
  }
  t.kind = TokenKind::Float;
  // The run has digits and at most one point, with no sign or exponent, which is why fixed format
  // is asked for.
  auto r = std::from_chars(first, last, t.float_value, std::chars_format::fixed);
  if (r.ec == std::errc::result_out_of_range) {
    // The nearest double to a run too long for the range: infinity when the
    // integer part is non-zero, else zero.
    bool big = false;
    // Only digits before the point matter, e.g. 400 digits then ".5" give infinity, while "0."
    // followed by 400 zeros and a 1 gives 0.0.
    for (const char* c = first; c != last && *c != '.'; ++c) big = big || *c != '0';
    t.float_value = big ? std::numeric_limits<double>::infinity() : 0.0;
    return t;
  }
  if (r.ec != std::errc() || r.ptr != last) return Error("bad float");
  return t;
}

}  // namespace

// Indexed by the enum's value, so the entries must stay in TokenKind's declared order; a new kind
// needs its name at the same position.
std::string_view kind_name(TokenKind kind) {
  static constexpr std::string_view NAMES[] = {
      "LParen", "RParen", "LBracket", "RBracket", "LBrace",     "RBrace", "Colon",
      "Comma",  "Dot",    "Pipe",     "Star",     "ArrowRight", "ArrowLeft", "Dash",
      "Eq",     "Ne",     "Lt",       "Le",       "Gt",         "Ge",     "RegexMatch",
      "Ident",  "Int",    "Float",    "Str",    "Param",  "Plus",       "Slash",  "Percent",
  };
  return NAMES[static_cast<size_t>(kind)];
}

std::string debug_text(const Token& token) {
  std::string out(kind_name(token.kind));
  // Only kinds that carry a payload get a parenthesized value; punctuation renders as its bare
  // kind name.
  switch (token.kind) {
    case TokenKind::Ident:
    case TokenKind::Str:
    case TokenKind::Param:
      out += '(';
      append_quoted_text(out, token.text);
      out += ')';
      break;
    case TokenKind::Int:
      out += '(';
      out += std::to_string(token.int_value);
      out += ')';
      break;
    case TokenKind::Float:
      out += '(';
      append_float_text(out, token.float_value);
      out += ')';
      break;
    default:
      break;
  }
  return out;
}

std::string debug_text(const std::optional<Token>& token) {
  if (!token) return "None";
  return "Some(" + debug_text(*token) + ")";
}

Result<std::vector<Token>> tokenize(std::string_view text, bool parameters) {
  // Token spans are stored as uint32_t offsets, so longer text could not be described.
  if (text.size() > UINT32_MAX) return Error("query text too long");
  // Checked once up front so that the scan below, and every text it copies
  // into a token, only ever sees well-formed UTF-8.
  for (size_t p = 0; p < text.size();) {
    if (static_cast<unsigned char>(text[p]) < 0x80) {
      ++p;
      continue;
    }
    char32_t c;
    // A zero length means the bytes at `p` are not a valid UTF-8 sequence.
    const size_t len = decode_utf8(text, p, &c);
    if (len == 0) return Error(at("invalid UTF-8", p));
    p += len;
  }

  std::vector<Token> tokens;
  // About one token per four bytes of a typical query; capped, since one long
  // string literal is a single token.
  tokens.reserve(std::min<size_t>(text.size() / 4 + 4, 1024));
  size_t pos = 0;
  const size_t n = text.size();
  // Looks one byte past `pos`; false at the end of the text, so a trailing "-" is a Dash.
  auto next_is = [&](char c) { return pos + 1 < n && text[pos + 1] == c; };
  // Where the letters, digits and underscores from `p` on end.
  auto name_end = [&](size_t p) {
    while (p < n) {
      const char nb = text[p];
      if (is_ascii_letter(nb) || is_ascii_digit(nb) || nb == '_') {
        ++p;
        continue;
      }
      char32_t nc = static_cast<unsigned char>(nb);
      if (nc < 0x80) break;
      const size_t nlen = decode_utf8(text, p, &nc);
      // Stops at the first character that is neither alphabetic nor numeric, so ASCII punctuation
      // or a non-ASCII symbol ends the name.
      if (!is_alphabetic(nc) && !is_numeric(nc)) break;
      p += nlen;
    }
    return p;
  };
  size_t token_start = 0, placed = 0;
  // Each token gets its span once the scan has moved past it.
  const auto place = [&] {
    if (tokens.size() > placed) {
      tokens.back().start = static_cast<uint32_t>(token_start);
      tokens.back().end = static_cast<uint32_t>(pos);
      placed = tokens.size();
    }
    token_start = pos;
  };
  while (pos < n) {
    place();
    const char b = text[pos];
    char32_t c = static_cast<unsigned char>(b);
    size_t len = 1;
    // `len` is the whole character's byte count, used to skip whitespace and to step past an
    // identifier's first character.
    if (c >= 0x80) len = decode_utf8(text, pos, &c);
    if (is_white_space(c)) {
      pos += len;
      continue;
    }
    // Only ASCII bytes can match a case; a non-ASCII lead byte falls through to the number,
    // identifier and parameter checks below.
    switch (b) {
      case '(': tokens.push_back(simple(TokenKind::LParen)); ++pos; continue;
      case ')': tokens.push_back(simple(TokenKind::RParen)); ++pos; continue;
      case '[': tokens.push_back(simple(TokenKind::LBracket)); ++pos; continue;
      case ']': tokens.push_back(simple(TokenKind::RBracket)); ++pos; continue;
      case '{': tokens.push_back(simple(TokenKind::LBrace)); ++pos; continue;
      case '}': tokens.push_back(simple(TokenKind::RBrace)); ++pos; continue;
      case ':': tokens.push_back(simple(TokenKind::Colon)); ++pos; continue;
      case ',': tokens.push_back(simple(TokenKind::Comma)); ++pos; continue;
      case '.': tokens.push_back(simple(TokenKind::Dot)); ++pos; continue;
      case '|': tokens.push_back(simple(TokenKind::Pipe)); ++pos; continue;
      case '*': tokens.push_back(simple(TokenKind::Star)); ++pos; continue;
      case '+': tokens.push_back(simple(TokenKind::Plus)); ++pos; continue;
      case '/': tokens.push_back(simple(TokenKind::Slash)); ++pos; continue;
      case '%': tokens.push_back(simple(TokenKind::Percent)); ++pos; continue;
      case '-':
        if (next_is('>')) {
          tokens.push_back(simple(TokenKind::ArrowRight));
          pos += 2;
        } else {
          tokens.push_back(simple(TokenKind::Dash));
          ++pos;
        }
        continue;
      case '<':
        // "<-" wins over "<" followed by a negative number: a<-1 is an arrow.
        if (next_is('-')) {
          tokens.push_back(simple(TokenKind::ArrowLeft));
          pos += 2;
        } else if (next_is('=')) {
          tokens.push_back(simple(TokenKind::Le));
          pos += 2;
        } else if (next_is('>')) {
          tokens.push_back(simple(TokenKind::Ne));
          pos += 2;
        } else {
          tokens.push_back(simple(TokenKind::Lt));
          ++pos;
        }
        continue;
      case '=':
        if (next_is('~')) {
          tokens.push_back(simple(TokenKind::RegexMatch));
          pos += 2;
        } else {
          tokens.push_back(simple(TokenKind::Eq));
          ++pos;
        }
        continue;
      case '>':
        if (next_is('=')) {
          tokens.push_back(simple(TokenKind::Ge));
          pos += 2;
        } else {
          tokens.push_back(simple(TokenKind::Gt));
          ++pos;
        }
        continue;
      case '!':
        // A lone '!' is refused; only "!=" is an operator.
        if (!next_is('=')) return Error(at("unexpected char " + quoted_char(c), pos));
        tokens.push_back(simple(TokenKind::Ne));
        pos += 2;
        continue;
      case '\'':
      case '"': {
        // No escapes: the literal is every byte up to the same quote.
        const size_t close = text.find(b, pos + 1);
        if (close == std::string_view::npos) return Error(at("unterminated string", pos));
        tokens.push_back(with_text(TokenKind::Str, text.substr(pos + 1, close - pos - 1)));
        pos = close + 1;
        continue;
      }
      case '`': {
        const size_t close = text.find('`', pos + 1);
        if (close == std::string_view::npos) {
          return Error(at("unterminated backtick identifier", pos));
        }
        // Two adjacent backticks would give an identifier with no text, so they are refused.
        if (close == pos + 1) return Error(at("empty backtick identifier", pos));
        tokens.push_back(with_text(TokenKind::Ident, text.substr(pos + 1, close - pos - 1)));
        pos = close + 1;
        continue;
      }
      default:
        break;
    }
    // Numbers start only on an ASCII digit; ".5" lexes as Dot then Int 5.
    if (is_ascii_digit(b)) {
      Result<Token> t = number(text, &pos);
      if (!t.ok()) return t.error();
      tokens.push_back(std::move(t).value());
      continue;
    }
    // A name may start with an underscore or an alphabetic character but not a digit; digits after
    // the first character are taken by `name_end`.
    if (b == '_' || is_alphabetic(c)) {
      const size_t start = pos;
      pos = name_end(pos + len);
      tokens.push_back(with_text(TokenKind::Ident, text.substr(start, pos - start)));
      continue;
    }
    if (b == '$' && parameters) {
      // A parameter's name is an identifier, or digits ($0), right after '$'.
      const size_t start = pos + 1;
      char32_t nc = 0;
      // Unlike an identifier, a parameter's first character may be numeric, so "$0" is a Param
      // named "0"; a '$' at the very end gives `nlen` 0 and the error.
      const size_t nlen = start < n ? decode_utf8(text, start, &nc) : 0;
      if (nlen == 0 || !(nc == '_' || is_alphabetic(nc) || is_numeric(nc))) {
        return Error(at("expected a parameter name after '$'", pos));
      }
      pos = name_end(start + nlen);
      tokens.push_back(with_text(TokenKind::Param, text.substr(start, pos - start)));
      continue;
    }
    return Error(at("unexpected char " + quoted_char(c), pos));
  }
  // The loop places each token only on the turn after it, so this call gives the last token its
  // span.
  place();
  return tokens;
}

std::string line_and_column(std::string_view text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t p = 0; p < offset && p < text.size(); ++p) {
    const auto b = static_cast<unsigned char>(text[p]);
    if (b == '\n') {
      ++line;
      column = 1;
    } else if ((b & 0xC0) != 0x80) {
      ++column;  // continuation bytes belong to the character before
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace vyr::query

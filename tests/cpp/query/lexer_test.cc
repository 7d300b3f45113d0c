/*
 * Checks the query tokenizer and the text-rendering helpers with table-driven cases. Each input is
 * tokenized, each token is rendered with debug_text, and the renderings are joined by single
 * spaces and compared to an expected line. Malformed inputs must fail with an exact message that
 * names an offset into the text. Further tests pin how out-of-range float literals are read, and
 * how float_text, quoted_text and quoted_char render values. SCOPED_TRACE tags each failing row
 * with its input, so one bad entry in a table stands out.
 */
#include "query/lexer.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "query/format.h"

namespace vyr::query {
namespace {

// Folds both outcomes into one string so a single EXPECT_EQ covers them: an error gives "error: "
// plus its message, and an empty or whitespace-only text gives "".
std::string rendered(std::string_view text) {
  auto r = tokenize(text);
  if (!r.ok()) return "error: " + r.error().message();
  std::string out;
  for (const Token& t : *r) {
    // The separator goes before every token but the first, so the line has no leading or trailing
    // space.
    if (!out.empty()) out += ' ';
    out += debug_text(t);
  }
  return out;
}

// The rows fix longest-match choices: "-->" splits as Dash then ArrowRight, and "1.5.2" reads one
// float and then Dot Int. A leading dot or an exponent is never part of a number here, so ".5" and
// "1e5" split into separate tokens, and a sign is its own Dash token.
TEST(Lexer, TokenizesValidText) {
  const struct { std::string_view text, tokens; } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"MATCH (n) RETURN n", R"(Ident("MATCH") LParen Ident("n") RParen Ident("RETURN") Ident("n"))"},
      {"()[]{}:,.|*", "LParen RParen LBracket RBracket LBrace RBrace Colon Comma Dot Pipe Star"},
      {"-> <- - = <> != < <= > >= =~", "ArrowRight ArrowLeft Dash Eq Ne Ne Lt Le Gt Ge RegexMatch"},
      {"-->", "Dash ArrowRight"},
      {"+ / %", "Plus Slash Percent"},
      // A range of hops is no float: "1..3" is 1, two dots and 3.
      {"*1..3", "Star Int(1) Dot Dot Int(3)"},
      {"<--", "ArrowLeft Dash"},
      {"n.price<>5", R"(Ident("n") Dot Ident("price") Ne Int(5))"},
      {"n.price!=5", R"(Ident("n") Dot Ident("price") Ne Int(5))"},
      // "<-" is taken before "<" with a negative number.
      {"n.price<-5", R"(Ident("n") Dot Ident("price") ArrowLeft Int(5))"},
      {"==", "Eq Eq"},
      {"'it''s'", R"(Str("it") Str("s"))"},
      {R"("it's")", R"(Str("it's"))"},
      {R"('a\b "q"')", R"(Str("a\\b \"q\""))"},
      {"'two\nlines'", R"(Str("two\nlines"))"},
      {"''", R"(Str(""))"},
      {"9223372036854775807", "Int(9223372036854775807)"},
      {"007", "Int(7)"},
      {"1.5.2", "Float(1.5) Dot Int(2)"},
      {"3.", "Float(3.0)"},
      {"0.1", "Float(0.1)"},
      {".5", "Dot Int(5)"},
      {"12ab", R"(Int(12) Ident("ab"))"},
      {"1e5", R"(Int(1) Ident("e5"))"},
      {"-5", "Dash Int(5)"},
      {"`my var`", R"(Ident("my var"))"},
      {"`a)b`.`c`", R"(Ident("a)b") Dot Ident("c"))"},
      {"_a1 größe2 x²", R"(Ident("_a1") Ident("größe2") Ident("x²"))"},
      {"a\u00a0b\u3000c\u2028d", R"(Ident("a") Ident("b") Ident("c") Ident("d"))"},
      {"日本語", R"(Ident("日本語"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rendered(c.text), c.tokens);
  }
}

// The message for an unterminated string points at the opening quote. In the second row "MATCH (n)
// WHERE n.name = " covers offsets 0 to 24, so the quote sits at 25.
TEST(Lexer, RejectsMalformedInput) {
  const struct { std::string_view text, message; } cases[] = {
      {"MATCH (n) RETURN n;", "unexpected char ';' at 18"},
      {"MATCH (n) WHERE n.name = 'abc", "unterminated string at 25"},
      {"x = \"abc'", "unterminated string at 4"},
      {"``", "empty backtick identifier at 0"},
      {"x `abc", "unterminated backtick identifier at 2"},
      {"9223372036854775808", "integer 9223372036854775808 at 0 is too large (the largest is 9223372036854775807)"},
      {"x = 99999999999999999999", "integer 99999999999999999999 at 4 is too large (the largest is 9223372036854775807)"},
      {"prix_€", "unexpected char '€' at 5"},
      {"a ! b", "unexpected char '!' at 2"},
      {"a\\b", "unexpected char '\\\\' at 1"},
      {"$x", "unexpected char '$' at 0"},
      {std::string_view("a\x01", 2), "unexpected char '\\u{1}' at 1"},
      {"a\u200b", "unexpected char '\\u{200b}' at 1"},  // zero-width space is not White_Space
      {"\u0663", "unexpected char '\u0663' at 0"},       // a digit, but not an ASCII one
      {"MATCH \xff", "invalid UTF-8 at 6"},
      {"'\xc0\x80'", "invalid UTF-8 at 1"},  // overlong NUL
      {"\xed\xa0\x80", "invalid UTF-8 at 0"},  // surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = tokenize(c.text);
    // ASSERT stops the row before error() is read on a successful result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Digit runs far outside double's range still tokenize as floats instead of failing. A 400-nine
// run followed by ".5" gives infinity, and a 1 after 400 zeros underflows to 0.0. Integers behave
// differently: they fail once they pass 9223372036854775807.
TEST(Lexer, FloatRunsBeyondTheRangeReadAsTheNearestDouble) {
  auto big = tokenize(std::string(400, '9') + ".5");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->at(0).float_value, std::numeric_limits<double>::infinity());
  auto tiny = tokenize("0." + std::string(400, '0') + "1");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->at(0).float_value, 0.0);
}

TEST(Format, OptionalTokens) {
  Token x;
  x.kind = TokenKind::Ident;
  x.text = "x";
  EXPECT_EQ(debug_text(std::optional<Token>(x)), R"(Some(Ident("x")))");
  EXPECT_EQ(debug_text(std::optional<Token>()), "None");
}

// Whole values written in plain notation keep ".0" (3.0, 100.0, -0.0), and digits are the shortest
// that read back exactly (0.1 + 0.2). Exponent form starts at the rows' boundaries:
// 9999999999999998.0 stays plain while 1e16 switches, and 0.00012 stays plain while 1e-5 switches.
TEST(Format, FloatText) {
  const struct { double value; std::string_view text; } cases[] = {
      {2.5, "2.5"},
      {3.0, "3.0"},
      {100.0, "100.0"},
      {-7.25, "-7.25"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {1e-5, "1e-5"},
      {-1.5e-5, "-1.5e-5"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(float_text(c.value), c.text);
  }
}

TEST(Format, QuotedText) {
  const struct { std::string_view in, out; } cases[] = {
      {"a b", R"("a b")"},
      {R"(say "hi" \ now)", R"("say \"hi\" \\ now")"},
      {std::string_view("\0\t\r\n", 4), R"("\0\t\r\n")"},
      {"\x7f\x1b", R"("\u{7f}\u{1b}")"},
      {"é ü 日本 €", R"("é ü 日本 €")"},
      {"'", R"("'")"},
      {"\u00a0\u2028\u200b\ue000", R"("\u{a0}\u{2028}\u{200b}\u{e000}")"},
      {"a\xff" "b", R"("a\u{fffd}b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quoted_text(c.in), c.out);
  }
  // quoted_char uses single quotes, so the single quote is escaped there and the double quote is
  // not.
  EXPECT_EQ(quoted_char('\''), R"('\'')");
  EXPECT_EQ(quoted_char('"'), R"('"')");
  EXPECT_EQ(quoted_char('\n'), R"('\n')");
}

}  // namespace
}  // namespace vyr::query

#include "cli/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vyr::cli {
namespace {

using namespace std::string_view_literals;

using query::List;
using query::NodeRef;
using query::QueryResult;
using query::Value;

TEST(Render, DisplayWidth) {
  const struct {
    std::string_view text;
    size_t width;
  } cases[] = {
      {"", 0},
      {"Kettle", 6},
      {"\xE9\x9B\xBB\xE6\xB0\x97", 4},                  // 電気: wide
      {"\xEF\xBD\xB6\xEF\xBE\x9E", 2},                  // ｶﾞ: halfwidth kana and its sound mark
      {"\xEF\xBC\xA1", 2},                              // Ａ: fullwidth
      {"e\xCC\x81", 1},                                 // e + combining acute
      {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", 2},      // 한 as conjoining jamo
      {"a\xE2\x80\x8B" "b", 2},                         // zero-width space is a format character
      {"\xE2\x80\xA6", 1},                              // … (ambiguous: one column)
      {"\xFF\xFE", 2},                                  // not UTF-8: a column per byte
      // An emoji shown as a picture takes two columns, whatever makes it.
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 2},  // family (ZWJ)
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2},          // flag DE: two regional indicators
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2},          // thumbs up, skin tone
      {"1\xEF\xB8\x8F\xE2\x83\xA3", 2},                 // keycap 1
      {"\xE2\x9D\xA4\xEF\xB8\x8F", 2},                  // heart with VS16
      {"\xE2\x9D\xA4", 1},                              // heart as text
      {"a\xF0\x9F\x98\x80" "b", 4},                     // a grinning face b
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(display_width(c.text), c.width);
  }
}

TEST(Render, FitToWidthCutsWholeCharactersAndMarksTheCut) {
  const struct {
    std::string_view text;
    size_t width;
    std::string_view fitted;
  } cases[] = {
      {"hello", 5, "hello"},
      {"hello world", 8, "hello w\xE2\x80\xA6"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99", 7, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE2\x80\xA6"},
      // A wide character that would end one column past the limit stays out.
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99", 6, "\xE6\x97\xA5\xE6\x9C\xAC\xE2\x80\xA6"},
      {"abc", 1, "\xE2\x80\xA6"},
      {"abc", 0, ""},
      // A cluster is never split: the family goes whole or not at all.
      {"ab\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7" "cd", 4, "ab\xE2\x80\xA6"},
      {"ab\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7" "cd", 5,
       "ab\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string fitted = fit_to_width(c.text, c.width);
    EXPECT_EQ(fitted, c.fitted);
    EXPECT_LE(display_width(fitted), c.width);
  }
}

TEST(Render, VisibleTextLeavesNothingThatDrivesATerminal) {
  const struct {
    std::string_view text, shown;
  } cases[] = {
      {"plain caf\xC3\xA9", "plain caf\xC3\xA9"},
      {"a\tb\nc\r\nd", "a b c  d"},
      {"\x1B[31mred", "\\e[31mred"},
      {"bell\x07 nul\x00 del\x7F"sv, "bell\\x07 nul\\x00 del\\x7f"},
      {"\xC2\x9B" "2J", "\\u009b2J"},                            // C1 CSI
      {"\xE2\x80\xAE" "evil", "\\u202eevil"},                      // right-to-left override
      {"\x9B" "2J \xFF", "\\x9b2J \\xff"},                         // bytes that are not UTF-8
      {"\xE2\x80\x8D\xF0\x9F\x91\xA7", "\xE2\x80\x8D\xF0\x9F\x91\xA7"},  // a joiner stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(visible_text(c.text), c.shown);
  }
}

QueryResult mixed_rows() {
  QueryResult r;
  r.columns = {"name", "n", "x"};
  r.rows.push_back({Value(std::string("\xE9\x9B\xBB\xE6\xB0\x97 kettle")), Value(int64_t{7}), Value()});
  r.rows.push_back({Value(std::string("a, \"b\"\nc")), Value(12.5), Value(List{Value(int64_t{1}), Value(std::string("z"))})});
  r.rows.push_back({Value(NodeRef{3, "Brand", "Acme"}), Value(), Value(true)});
  return r;
}

TEST(Render, TableAlignsByDisplayWidth) {
  EXPECT_EQ(render_table(mixed_rows()),
            "name                                   |    n | x\n"
            "---------------------------------------+------+--------\n"
            "\xE9\x9B\xBB\xE6\xB0\x97 kettle                            |    7 | \n"
            "a, \"b\" c                               | 12.5 | [1,\"z\"]\n"
            "{\"idx\":3,\"kind\":\"Brand\",\"name\":\"Acme\"} |      | true\n");
  // Cut at 8 columns, the mark included; a value of exactly 8 stays whole.
  EXPECT_EQ(render_table(mixed_rows(), 8),
            "name     |    n | x\n"
            "---------+------+--------\n"
            "\xE9\x9B\xBB\xE6\xB0\x97 ke\xE2\x80\xA6 |    7 | \n"
            "a, \"b\" c | 12.5 | [1,\"z\"]\n"
            "{\"idx\":\xE2\x80\xA6 |      | true\n");
}

TEST(Render, CsvQuotesWhatNeedsIt) {
  EXPECT_EQ(render_csv(mixed_rows()),
            "name,n,x\r\n"
            "\xE9\x9B\xBB\xE6\xB0\x97 kettle,7,\r\n"
            "\"a, \"\"b\"\"\nc\",12.5,\"[1,\"\"z\"\"]\"\r\n"
            "\"{\"\"idx\"\":3,\"\"kind\"\":\"\"Brand\"\",\"\"name\"\":\"\"Acme\"\"}\",,true\r\n");
}

TEST(Render, JsonLinesKeepTypes) {
  QueryResult r = mixed_rows();
  r.rows.push_back({Value(std::nan("")), Value(-INFINITY)});  // a short row
  EXPECT_EQ(render_json_lines(r),
            "{\"name\":\"\xE9\x9B\xBB\xE6\xB0\x97 kettle\",\"n\":7,\"x\":null}\n"
            "{\"name\":\"a, \\\"b\\\"\\nc\",\"n\":12.5,\"x\":[1,\"z\"]}\n"
            "{\"name\":{\"idx\":3,\"kind\":\"Brand\",\"name\":\"Acme\"},\"n\":null,\"x\":true}\n"
            "{\"name\":null,\"n\":null,\"x\":null}\n");
}

}  // namespace
}  // namespace vyr::cli

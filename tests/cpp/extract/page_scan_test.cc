#include "extract/page_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract/html.h"

namespace vyr::extract {
namespace {

// The texts of the page's JSON-LD scripts as the document tree holds them:
// what the scan must give whenever it accepts a page.
std::vector<std::string> tree_blocks(std::string_view page) {
  static const html::Selector JSONLD_SEL(R"(script[type="application/ld+json"])");
  const html::Document doc = html::Document::parse(page);
  std::vector<std::string> out;
  for (html::Node n : doc.select(JSONLD_SEL)) out.push_back(n.text());
  return out;
}

using Blocks = std::vector<std::string>;
using namespace std::string_literals;

TEST(PageScan, ReadsBlocksAsTheTreeDoes) {
  const struct {
    std::string_view name;
    std::string page;
    Blocks blocks;
  } cases[] = {
      {"two blocks in order", R"(<head><script type="application/ld+json">{"a":1}</script></head>)"
                              R"(<body><script type="application/ld+json">[2]</script></body>)",
       {R"({"a":1})", "[2]"}},
      {"type forms", R"(<script type=application/ld+json>1</script><SCRIPT TYPE="Application/LD+JSON">2</SCRIPT>)"
                     R"(<script/type='application/ld+json'>3</script><script type="application/ld+json"/>4</script>)",
       {"1", "2", "3", "4"}},
      {"other types and the first of two", R"(<script type=" application/ld+json">0</script><script>1</script>)"
                                           R"(<script type="text/x" type="application/ld+json">2</script>)"
                                           R"(<script type="application/ld+json" type="x">3</script>)",
       {"3"}},
      {"markup that only looks like a script",
       R"(<!-- <script type="application/ld+json">0</script> --><div title="<script type=application/ld+json>">)"
       R"(<textarea><script type="application/ld+json">1</script></textarea><title></script></title>)"
       R"(<style><script type="application/ld+json"></style><xmp></xmp><iframe><script></iframe>)"
       R"(<noembed></noembed><noframes></noframes><!DOCTYPE html x="<script>"><?x <script>?><!x <script>>)"
       R"(<script type="application/ld+json">2</script>)",
       {"2"}},
      {"the first end tag ends a block", R"(<script type="application/ld+json">{"a":"x </script y"}</script>)",
       {R"({"a":"x )"}},
      {"a closed escape", "<script><!-- x -->\n<script src=a></script><script type=\"application/ld+json\">1</script>",
       {"1"}},
      {"end tag forms", "<script type=\"application/ld+json\">1</scripty></SCRIPT foo=\">\">2</script>", {"1</scripty>"}},
      {"line breaks, NUL and invalid UTF-8", "<script type=\"application/ld+json\">a\r\nb\rc\0d\xff</script>"s,
       {"a\nb\nc\xEF\xBF\xBD" "d\xEF\xBF\xBD"}},
      {"an image with a style sheet", R"(<svg viewBox="0 0 1 1"><defs><style>.a{fill:red}</style></defs><path d="M0"/>)"
                                      R"(<svg><g></g></svg><title>x</title></svg><script type="application/ld+json">1</script>)",
       {"1"}},
      {"select options and a script", R"(<select><option>1<optgroup><option>2</select><select><script type="application/ld+json">3</script></select>)",
       {"3"}},
      {"a script inside noscript is a script", R"(<noscript><script type="application/ld+json">1</script></noscript>)",
       {"1"}},
      {"one block inside a table", R"(<script type="application/ld+json">1</script><table><tr><td><script type="application/ld+json">2</script></table>)"
                                   R"(<table></table><script type="application/ld+json">3</script>)",
       {"1", "2", "3"}},
      {"no blocks", "<p>a < b</p></><a href=x>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<PageScan> scan = scan_page(c.page);
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->jsonld_blocks, c.blocks);
    EXPECT_EQ(scan->jsonld_blocks, tree_blocks(c.page));
  }
}

TEST(PageScan, DeclinesWhatItDoesNotFollow) {
  const struct {
    std::string_view name, page;
  } cases[] = {
      {"template", "<template><script type=\"application/ld+json\">1</script></template>"},
      {"plaintext", "<plaintext></plaintext>"},
      {"frameset", "<frameset><script type=\"application/ld+json\">1</script>"},
      {"math", "<math><mi><script type=\"application/ld+json\">1</script></mi></math>"},
      {"a script in an image", "<svg><script type=\"application/ld+json\">1</script></svg>"},
      {"markup in an image's title", "<svg><title><b>x</b></title></svg>"},
      {"foreignObject", "<svg><foreignObject><p>x</p></foreignObject></svg>"},
      {"CDATA in an image", "<svg><![CDATA[<script>]]></svg>"},
      {"a style sheet in a select", "<select><style><script type=\"application/ld+json\">1</script>"},
      {"a character reference in type", "<script type=\"application/ld&#43;json\">1</script>"},
      {"a nested script in an escape", "<script><!--<script></script>--></script>"},
      {"a script cut off", "<script type=\"application/ld+json\">{\"a\":1}"},
      {"an end tag cut off", "<script>1</script"},
      {"a tag cut off", "<div class=\"a>"},
      {"a comment cut off", "<!-- <script>"},
      {"short comments", "<!--><script type=\"application/ld+json\">1</script>"},
      {"a bang comment end", "<!-- a --!><script type=\"application/ld+json\">1</script>"},
      {"two blocks inside a table", "<table><td><script type=\"application/ld+json\">1</script>"
                                    "<div><script type=\"application/ld+json\">2</script></div></table>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(scan_page(c.page).has_value());
  }
}

// Hostile repetitions of 1 MB and more: a pass that is not linear in the
// page would not end here.
TEST(PageScan, ReadsHostileRepetitionsInOnePass) {
  const struct {
    std::string_view unit;
    bool accepted;
  } cases[] = {
      {"<!--", false}, {"</", false},   {"<script>", false}, {"<a x='", false},  {"<script><!--", false},
      {"<svg>", true}, {"-->", true},   {"<table>", true},   {"<a x=y>", true},  {"<script></script>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    std::string page;
    for (int i = 0; i < 200'000; ++i) page.append(c.unit);
    EXPECT_EQ(scan_page(page).has_value(), c.accepted);
  }
}

}  // namespace
}  // namespace vyr::extract

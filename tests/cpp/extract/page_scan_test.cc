/*
 * Checks two readers against the full parser, which serves as the reference throughout: scan_page,
 * which collects the text of each JSON-LD script, and scan_document, which builds a document tree.
 * For each page a reader either returns a result that must equal what html::Document::parse gives
 * for the same page, or returns no value for markup it does not follow. A page it declines is left
 * to the parser. Tables of named cases cover accepted and declined markup. Pages of 200,000
 * repeated units check that either reader finishes on hostile input, whichever way it decides.
 */
#include "extract/page_scan.h"
#include "extract/reading_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract/html.h"

namespace vyr::extract {
namespace {

// The texts of the page's JSON-LD scripts as the document tree holds them:
// what the scan must give whenever it accepts a page.
std::vector<std::string> tree_blocks(std::string_view page) {
  // Built once on the first call and shared by later calls. It is the reference rule for which
  // scripts count, so the expected blocks in ReadsBlocksAsTheTreeDoes must also be what this
  // selector picks, including the upper-case tag and type forms.
  static const html::Selector JSONLD_SEL(R"(script[type="application/ld+json"])");
  const html::Document doc = html::Document::parse(page);
  std::vector<std::string> out;
  // Blocks come out in the order select yields the nodes, which the cases expect to be document
  // order, as in {"a":1} before [2].
  for (html::Node n : doc.select(JSONLD_SEL)) out.push_back(n.text());
  return out;
}

using Blocks = std::vector<std::string>;
using namespace std::string_literals;

// Every case is checked twice, against its written blocks and against tree_blocks, so a literal
// that disagreed with the parser would fail even if the scan matched it. A type with a leading
// space does not count, and neither does a second type attribute, since the first one wins; only
// "3" is kept. The first "</script" ends a block even inside a JSON string, leaving {"a":"x .
// "</scripty>" is no end tag, so it stays in the text.
TEST(PageScan, ReadsBlocksAsTheTreeDoes) {
  const struct {
    std::string_view name;
    // A std::string, not a view, so pages written with the s suffix keep their NUL byte; built
    // from a plain literal the text would stop there.
    std::string page;
    // Expected texts follow the parser's input rules. In the line-break case CR LF and a lone CR
    // both become LF, and the NUL and the 0xFF byte each become the three bytes EF BF BD.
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
    // ASSERT ends the whole test at the first declined page, so later cases do not run; the trace
    // names the case that failed.
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->jsonld_blocks, c.blocks);
    EXPECT_EQ(scan->jsonld_blocks, tree_blocks(c.page));
  }
}

// Pages the scan gives up on include content it does not model: template, plaintext, frameset,
// math, scripts and markup inside svg, and a style sheet in a select. They also include a
// character reference in the type value, input cut off mid-construct, and comment forms such as
// "<!-->" and "--!>". Two blocks inside a table decline, although one block inside a table is read
// in the test above.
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
    // Only the absence of a result is checked here, not what the parser reads from these pages.
    EXPECT_FALSE(scan_page(c.page).has_value());
  }
}

// Hostile repetitions of 1 MB and more: a pass that is not linear in the
// page would not end here.
TEST(PageScan, ReadsHostileRepetitionsInOnePass) {
  // A unit is declined when its copies leave something open at the end of the page: a comment, an
  // end tag, an attribute quote, a script or its escape. It is accepted when each copy closes, or
  // when the repetition is one the scan follows, as for "<svg>" and "<table>".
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
    // With 200,000 copies the shortest unit, "</", gives 400,000 bytes, and "<script></script>"
    // gives 3,400,000.
    for (int i = 0; i < 200'000; ++i) page.append(c.unit);
    EXPECT_EQ(scan_page(page).has_value(), c.accepted);
  }
}

// The scan's tree must be the parser's, element for element, with the same
// kept attributes and text in the same places.
void expect_parser_tree(std::string_view page) {
  // The scan must accept the page before the trees are compared. html::outline renders each tree
  // as a value that EXPECT_EQ can compare and print.
  const std::optional<html::Document> scanned = scan_document(page);
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(html::outline(*scanned), html::outline(html::Document::parse(page)));
}

// Pages the scan must follow exactly. They include implied html, head and body even for an empty
// page, implied end tags and stray end tags, tables, selects and forms. They also include the line
// feed dropped after pre, listing and textarea, raw text and RCDATA, an svg image, character
// references with and without semicolons, and microdata attributes.
TEST(ScanDocument, BuildsTheParsersTree) {
  const struct {
    std::string_view name;
    // A std::string so that the case written with the s suffix keeps its NUL byte.
    std::string page;
  } cases[] = {
      {"implied html, head and body", "x"},
      {"an empty page", ""},
      {"whitespace around the head", "<!DOCTYPE html>\n<html>\n <head> <title>T</title>\n</head>\n<body>b</body></html>\n"},
      {"head elements after the head", "<head></head> <meta name=a content=b><script>1</script><div>x</div>"},
      {"noscript in the head", "<head><noscript><link href=a></noscript><noscript><img src=i></noscript></head>"},
      {"text in a noscript in the head", "<noscript> <link> \n</noscript><noscript><link>e</noscript>"},
      {"a second body and html tag", "<p>x<body itemscope itemtype=Product><html itemprop=name>"},
      {"implied ends", "<p>a<div>b</div><ul><li>1<li>2<p>3</ul><dl><dt>a<dd>b<dt>c</dl><h1>x<h2>y</h1>"},
      {"end tags without their start", "<div>a</p>b</br></span>c</div></form>"},
      {"formatting closed in order", "<b><i>x</i></b><a href=u>l</a><em>e<span>s</span></em><p><b>t</b></p>"},
      {"elements left open inside a closed one", "<div><span><span>x</div>y"},
      {"tables", "<!DOCTYPE html><p>x<table> <caption>c<b>b</b></caption><colgroup><col></colgroup><col>"
                 "<tr><td>1<td>2</tr><tbody><tr><th>h</table><table><td><table><td>in</table></td></table>"},
      {"select", "<select><option>1<optgroup label=g><option>2</optgroup></select><option>3<option>4"},
      {"forms and buttons", "<form><input name=q><form><button>a<button>b</button></form>"},
      {"line feeds dropped after pre, listing and textarea",
       "<pre>\nx</pre><listing>\r\ny</listing><textarea>\nz</textarea><pre><b>w</b></pre><textarea></textarea>\nv"},
      {"raw text and RCDATA", "<title>a &amp; b</title><style>a&amp;</style><xmp><b>&amp;</xmp><iframe>&lt;</iframe>"},
      {"an image", "<svg viewBox='0 0 1 1'><use xlink:href=#i></use><linearGradient/><title>t</title></svg>x"},
      {"references, line breaks, NUL and invalid UTF-8",
       "<p itemprop=\"n&amp;m\" content='a&ampb=c&amp=d'>x &eacute;&#8364;&amp y\r\nz\rw\0\xff</p>"s},
      {"microdata", R"(<div itemscope itemtype="https://schema.org/Product" data-product-id=7>)"
                    R"(<h1 itemprop=name>N <b>bold</b></h1><span itemprop=price content="1.50">1,50</span>)"
                    R"(<a itemprop=url href="/p?a=1&amp;b=2">l</a><meta itemprop=priceCurrency content=EUR></div>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_parser_tree(c.page);
  }
}

// Markup the tree builder would restructure, or reads unlike the tokenizer:
// the page takes the parser.
TEST(ScanDocument, DeclinesWhatTheBuilderRestructures) {
  const struct {
    std::string_view name;
    // A view is enough here: none of these pages holds a NUL byte.
    std::string_view page;
  } cases[] = {
      {"misnested formatting", "<b><p>x</b>y</p>"},
      {"a formatting element closed by its parent", "<div><b>x</div>y"},
      {"a link inside a link", "<a href=1>x<a href=2>y</a>"},
      {"four of a kind", "<b><b><b><b>x"},
      {"text in a table", "<table>x<tr><td>1</table>"},
      {"a block in a table", "<table><div>x</div></table>"},
      {"a table in a paragraph without a doctype", "<p>x<table></table>"},
      {"a form closed inside its child", "<form><div></form></div>"},
      {"template", "<template><p>x</p></template>"},
      {"ruby", "<ruby>a<rt>b</ruby>"},
      {"an item in an image", "<svg><g itemprop=name></g></svg>"},
      {"a reference to a line feed after pre", "<pre>&#10;x</pre>"},
      {"an end tag of another name in a style sheet", "<style>&mp;</s\n</style>"},
      {"a stray slash in an image's tag", "<svg /v>."},
      {"whitespace and text after the head's elements", "<meta>          x</v>         "},
      {"a form feed in the doctype", "<!DOCTYPE g\fd>y"},
      {"an empty end tag", "<p>a</>b"},
      {"a page ending in '<'", "<p>a<"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(scan_document(c.page).has_value());
  }
}

// Hostile pages of 1 MB and more end, whichever way the scan goes.
TEST(ScanDocument, ReadsHostileRepetitionsInOnePass) {
  // After the three open divs, 200,000 more "<div>", "<span>" or "<b>" nest past what the scan
  // accepts, so they are declined. Each "<p>", "<li>" and "<option>" closes the one before. "</p>"
  // and the "</div>" past the first three find nothing open to close. These units keep the tree
  // shallow and are accepted.
  const struct {
    std::string_view unit;
    bool accepted;
  } cases[] = {
      {"<div>", false}, {"<span>", false}, {"<b>", false}, {"</p>", true},
      {"<p>", true},    {"<li>", true},    {"</div>", true}, {"<option>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    // The prefix opens three elements, so the first "</div>" units close them and every other unit
    // lands inside nested content.
    std::string page = "<div><div><div>";
    for (int i = 0; i < 200'000; ++i) page.append(c.unit);
    EXPECT_EQ(scan_document(page).has_value(), c.accepted);
  }
}

}  // namespace
}  // namespace vyr::extract

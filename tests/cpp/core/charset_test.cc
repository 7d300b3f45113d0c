/*
 * Checks the charset layer in the order a page passes through it. encoding_for_label maps a label
 * to an encoding name or to empty, and content_type_charset and prescan_meta_charset pull a label
 * from the HTTP header or from meta tags. sniff_encoding ranks byte-order mark, header, meta tag
 * and content, and decode_as and decode_page turn bytes into UTF-8. Throughout, an empty name
 * means no encoding was found.
 */
#include "core/charset.h"

#include <gtest/gtest.h>

#include <string>

namespace vyr {
namespace {

TEST(Charset, LabelsMapAsTheEncodingStandardMapsThem) {
  // Labels are matched with surrounding blanks trimmed and case ignored, and several map to one
  // encoding (latin1 and US-ASCII to windows-1252, GB2312 to GBK). An unknown label, an empty one,
  // or one followed by more words gives the empty name.
  const struct { std::string_view label, encoding; } cases[] = {
      {"utf8", "UTF-8"},          {" GB2312 ", "GBK"},      {"gbk", "GBK"},
      {"iso-8859-1", "windows-1252"}, {"US-ASCII", "windows-1252"}, {"latin1", "windows-1252"},
      {"x-sjis", "Shift_JIS"},    {"ks_c_5601-1987", "EUC-KR"}, {"iso-8859-9", "windows-1254"},
      {"tis-620", "windows-874"}, {"utf-16", "UTF-16LE"},   {"iso-2022-kr", "replacement"},
      {"cp1251", "windows-1251"}, {"bogus", ""},            {"", ""},
      {"utf-8 garbage", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(encoding_for_label(c.label), c.encoding);
  }
}

TEST(Charset, ContentTypeCharsetParameter) {
  // The charset value may be quoted and its parameter name may be in any case, and a semicolon
  // inside another parameter's quoted value does not end that parameter. A missing or empty value
  // gives empty, and the label comes back as written, not mapped.
  const struct { std::string_view ct, charset; } cases[] = {
      {"text/html; charset=gb2312", "gb2312"},
      {"text/html;charset=\"UTF-8\"", "UTF-8"},
      {"text/html; q=\"a;b\"; charset=koi8-r", "koi8-r"},
      {"text/html; Charset=cp1251 ; x=y", "cp1251"},
      {"text/html", ""},
      {"text/html; charset=", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ct);
    EXPECT_EQ(content_type_charset(c.ct), c.charset);
  }
}

TEST(Charset, PrescanFindsTheDeclarationsBrowsersFind) {
  const std::string late = std::string(1100, ' ') + "<meta charset=koi8-r>";
  // Declarations count only in real tags: inside a comment or an attribute value they are skipped,
  // and a content attribute needs http-equiv=content-type beside it. An unknown label is passed
  // over for the next meta tag, and a tag cut off by the end gives nothing. UTF-16 labels found
  // here give UTF-8, and x-user-defined gives windows-1252. The late case places the tag after
  // 1100 blanks, beyond the bytes the scan reads.
  const struct { std::string_view html, encoding; } cases[] = {
      {"<meta charset=\"windows-1251\">", "windows-1251"},
      {"<META CHARSET=Shift_JIS>", "Shift_JIS"},
      {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">", "GBK"},
      {"<meta content='text/html; charset=\"euc-kr\"' http-equiv=content-type>", "EUC-KR"},
      {"<meta content=\"text/html; charset=gb2312\">", ""},  // no pragma
      {"<!-- <meta charset=koi8-r> --><meta charset=iso-8859-2>", "ISO-8859-2"},
      {"<div title=\"<meta charset=koi8-r>\"><meta charset=euc-jp>", "EUC-JP"},
      {"<meta charset=bogus><meta charset=big5>", "Big5"},
      {"<meta charset=utf-16le>", "UTF-8"},
      {"<meta charset=x-user-defined>", "windows-1252"},
      {"<meta/charset=latin2>", "ISO-8859-2"},
      {"<meta charset=\"koi8-r", ""},  // runs past the end
      {late, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html.substr(0, 80));
    EXPECT_EQ(prescan_meta_charset(c.html), c.encoding);
  }
}

TEST(Charset, SniffingOrder) {
  // A byte-order mark wins over header and meta tag. Otherwise the header's label wins unless it
  // names no encoding, in which case the meta tag is used. With neither, the valid UTF-8 page is
  // read as UTF-8 and the page with a stray high byte as windows-1252.
  const struct { std::string_view bytes, content_type, encoding; } cases[] = {
      {"\xEF\xBB\xBF<meta charset=gbk>", "text/html; charset=koi8-r", "UTF-8"},
      {"\xFF\xFE<\0h\0", "text/html; charset=koi8-r", "UTF-16LE"},
      {"<meta charset=gbk>", "text/html; charset=koi8-r", "KOI8-R"},
      {"<meta charset=gbk>", "text/html; charset=nonsense", "GBK"},
      {"<p>caf\xC3\xA9</p>", "", "UTF-8"},
      {"<p>caf\xE9</p>", "text/html", "windows-1252"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    EXPECT_EQ(sniff_encoding(c.bytes, c.content_type), c.encoding);
  }
}

TEST(Charset, DecodesLegacyEncodings) {
  // Each row decodes bytes into UTF-8. A leading byte-order mark is dropped, and an undecodable
  // byte or a lead byte cut off at the end becomes U+FFFD. The replacement encoding turns
  // non-empty input into a single U+FFFD.
  const struct { std::string_view encoding, bytes, utf8; } cases[] = {
      {"windows-1251", "\xD7\xE0\xE9\xED\xE8\xEA\x20\xFD\xEB\xE5\xEA\xF2\xF0\xE8\xF7\xE5\xF1\xEA\xE8\xE9",
       "Чайник электрический"},
      {"Shift_JIS", "\x93\x64\x8B\x43\x83\x50\x83\x67\x83\x8B", "電気ケトル"},
      {"GBK", "\xB5\xE7\xC8\xC8\xCB\xAE\xBA\xF8", "电热水壶"},
      {"gb18030", "\x95\x32\x82\x36", "𠀀"},
      {"EUC-KR", "\xC0\xFC\xB1\xE2\x20\xC1\xD6\xC0\xFC\xC0\xDA", "전기 주전자"},
      {"EUC-JP", "\xA5\xB1\xA5\xC8\xA5\xEB", "ケトル"},
      {"ISO-2022-JP", "\x1B\x24\x42\x25\x31\x25\x48\x25\x6B\x1B\x28\x42", "ケトル"},
      {"KOI8-R", "\xFE\xC1\xCA\xCE\xC9\xCB", "Чайник"},
      {"ISO-8859-2", "\xAF\xF3\xB3\x77", "Żółw"},
      {"windows-1252", "Gr\xF6\xDF" "e \x80\x81", "Größe €\xC2\x81"},
      {"UTF-16LE", std::string_view("\xFF\xFE" "a\0\xAC\x20", 6), "a€"},
      {"UTF-8", "\xEF\xBB\xBF" "ok\xFF", "ok\xEF\xBF\xBD"},
      {"Shift_JIS", "a\x81", "a\xEF\xBF\xBD"},  // a lead byte at the end
      {"replacement", "anything", "\xEF\xBF\xBD"},
      {"x-user-defined", "a\x80", "a\xEF\x9E\x80"},
      {"ISO-8859-16", "\xAA\xE9\xA4", "Șé€"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    auto r = decode_as(c.bytes, c.encoding);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.utf8);
  }
  // An encoding name that cannot be opened yields an error naming it, not an empty result.
  EXPECT_EQ(decode_as("x", "EBCDIC").error().message(), "unknown encoding EBCDIC");
}

// A hand-kept table of ICU names drifts silently: every encoding a label can
// name must open a converter and decode ASCII as ASCII.
TEST(Charset, EveryEncodingOpens) {
  const std::string_view labels[] = {
      "utf-8", "ibm866", "iso-8859-2", "iso-8859-3", "iso-8859-4", "iso-8859-5", "iso-8859-6", "iso-8859-7",
      "iso-8859-8", "iso-8859-8-i", "iso-8859-10", "iso-8859-13", "iso-8859-14", "iso-8859-15", "iso-8859-16",
      "koi8-r", "koi8-u", "macintosh", "windows-874", "windows-1250", "windows-1251", "windows-1252",
      "windows-1253", "windows-1254", "windows-1255", "windows-1256", "windows-1257", "windows-1258",
      "x-mac-cyrillic", "gbk", "gb18030", "big5", "euc-jp", "iso-2022-jp", "shift_jis", "euc-kr",
      "x-user-defined"};
  for (std::string_view label : labels) {
    SCOPED_TRACE(label);
    // Each label goes through encoding_for_label first, so what is opened is the name it returns.
    std::string_view enc = encoding_for_label(label);
    ASSERT_FALSE(enc.empty());
    auto r = decode_as("<p>price 12</p>", enc);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, "<p>price 12</p>");
  }
}

TEST(Charset, DecodePageUsesTheSniffedEncoding) {
  // The header carries no charset, so the meta tag's windows-1251 decodes the heading as Cyrillic,
  // while the ASCII tag itself passes through unchanged.
  auto r = decode_page("<meta charset=windows-1251><h1>\xD7\xE0\xE9</h1>", "text/html");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "<meta charset=windows-1251><h1>Чай</h1>");
}

}  // namespace
}  // namespace vyr

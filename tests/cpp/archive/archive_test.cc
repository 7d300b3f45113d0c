/*
 * Tests the archive reader through read_all and read_archive, using real archives from a shared
 * directory (skipped when it is absent) and synthetic WARC and ARC bytes built by the fixture.
 * Each read is checked for pages, per-reason skip counts, and damage entries with their offsets.
 * The tests also check that records equal pages plus skips. A second read with strict options must
 * fail exactly when damage was found, and its message must start with that first damage.
 */
#include "archive/archive.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "warc_fixture.h"

namespace vyr::archive {
namespace {

using testing::compress;
using testing::html_response;
using testing::read_all;
using testing::skipped_total;
using testing::TempFile;
using testing::warc_record;

// VYR_SHARED_WARC is a string literal macro, so it joins the skip message and file paths by
// literal concatenation.
bool have_shared_archives() { return ::access(VYR_SHARED_WARC "/SOURCES.md", R_OK) == 0; }

// Keeps only nonzero counters, keyed by reason name, so an expectation lists just the reasons that
// occur, and any unexpected reason makes the map comparison fail.
std::map<std::string, uint64_t> skipped_by_name(const ArchiveReport& r) {
  std::map<std::string, uint64_t> m;
  for (size_t i = 0; i < SKIP_REASON_COUNT; ++i)
    if (r.skipped[i]) m[std::string(skip_reason_name(static_cast<SkipReason>(i)))] = r.skipped[i];
  return m;
}

// The real archives under shared/warc (see its SOURCES.md): every HTML 2xx
// response is a page, every record is counted, damage is named.
TEST(Archive, ReadsEveryRealArchive) {
  if (!have_shared_archives()) GTEST_SKIP() << "no " VYR_SHARED_WARC;
  const struct {
    const char* file;
    uint64_t pages;
    std::map<std::string, uint64_t> skipped;
    std::vector<std::string> damage;  // offset: reason prefix
  } cases[] = {
      {"whirlwind.warc.gz", 1, {{"warcinfo", 1}, {"request", 1}, {"metadata", 1}}, {}},
      {"whirlwind.warc.wet.gz", 0, {{"warcinfo", 1}, {"conversion", 1}}, {}},
      {"warcfile.warc.gz", 16, {{"warcinfo", 1}, {"request", 17}, {"metadata", 16}}, {}},
      {"example.warc.gz", 1, {{"warcinfo", 2}, {"request", 2}, {"revisit", 1}}, {}},
      {"example-iana.org-chunked.warc", 1, {{"warcinfo", 1}, {"request", 1}}, {}},
      {"example.arc.gz", 1, {{"warcinfo", 1}}, {}},
      // wget: 7 responses of 200 (2 of them HTML), 9 redirects.
      {"IAH-urls-wget.warc.gz",
       2,
       {{"warcinfo", 1}, {"request", 16}, {"resource", 3}, {"redirect", 9}, {"non-HTML body", 5}},
       {}},
      {"clipped.warc.gz", 1, {}, {"0: record is cut short (75207 of 88275 bytes): gzip member is truncated"}},
      // The response's Content-Length stops 2 bytes short of its block.
      {"example-trunc.warc", 1, {{"warcinfo", 2}, {"request", 1}}, {"2560: no record at this offset"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = std::string(VYR_SHARED_WARC) + "/" + c.file;
    auto r = read_all(path);
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    EXPECT_EQ(r.report.pages, c.pages);
    EXPECT_EQ(r.pages.size(), c.pages);
    EXPECT_EQ(skipped_by_name(r.report), c.skipped);
    EXPECT_EQ(r.report.records, r.report.pages + skipped_total(r.report));
    std::vector<std::string> damage;
    for (const auto& d : r.report.damage) damage.push_back(std::to_string(d.offset) + ": " + d.reason);
    EXPECT_EQ(damage, c.damage);

    // A strict read must succeed only when the lenient read recorded no damage.
    ArchiveOptions strict;
    strict.strict = true;
    auto s = read_all(path, strict);
    EXPECT_EQ(s.status.ok(), c.damage.empty());
    if (!c.damage.empty()) {
      // The strict error is the first damage entry, as "offset: reason", behind a fixed prefix.
      EXPECT_EQ(s.status.error().message(), "damaged archive at offset " + c.damage[0]);
    }
  }
}

TEST(Archive, CommonCrawlPagesDecodeFromTheirCharsets) {
  if (!have_shared_archives()) GTEST_SKIP() << "no " VYR_SHARED_WARC;
  auto r = read_all(std::string(VYR_SHARED_WARC) + "/warcfile.warc.gz");
  ASSERT_TRUE(r.status.ok());
  std::map<std::string, const ArchivePage*> by_url;
  // Pages are looked up by URL, so the cases do not depend on the order the archive stores them
  // in.
  for (const auto& p : r.pages) by_url[p.url] = &p;
  const struct { const char* url; std::string_view encoding, text; } cases[] = {
      {"http://01spb.ru/company/", "windows-1251", "<title>О компании - Стратегия пожарной"},
      {"http://0755krk.com/76104/list_4_1.html", "GBK", "2018新老藏宝图纪录_主页"},
      {"http://0760.jxtdw.com/area/sanxiang/", "GBK", "\xE4\xB8"},  // any CJK text
      {"http://06.live-radsport.ch/fahrerstatistik_801/Anthony_Ravard.html", "windows-1252", "für"},
      // Two Content-Type headers: the charset of the first carries over.
      {"http://035.psb556.com/24/i/u_1090813/article.html", "UTF-8", "<title>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ASSERT_TRUE(by_url.count(c.url));
    const ArchivePage& p = *by_url[c.url];
    EXPECT_EQ(p.encoding, c.encoding);
    // The expected text is UTF-8, so finding it shows the body was converted from the named
    // charset.
    EXPECT_NE(p.html.find(c.text), std::string::npos);
    EXPECT_EQ(p.html.find("\xEF\xBF\xBD"), std::string::npos);  // no replacement characters
  }
}

// The same records as one member each, all in one member, in odd groupings
// and uncompressed, in every WARC version: the same pages and counts.
TEST(Archive, ContainerLayoutsGiveTheSamePages) {
  // Each version string is written into every record header by warc_record.
  for (const char* version : {"0.17", "0.18", "1.0", "1.1"}) {
    SCOPED_TRACE(version);
    const std::vector<std::string> records = {
        warc_record("warcinfo", "", "software: test\r\n", version),
        warc_record("request", "https://a.example/1", "GET /1 HTTP/1.1\r\n\r\n", version),
        warc_record("response", "https://a.example/1", html_response("<html><p>one</p>"), version),
        warc_record("metadata", "https://a.example/1", "fetchTimeMs: 12\r\n", version),
        warc_record("response", "<https://a.example/2>", html_response("<p>two</p>", "text/html; charset=koi8-r"),
                    version),
        warc_record("response", "https://a.example/3.css", html_response("p{}", "text/css"), version),
        warc_record("response", "dns:a.example", "20240501 a.example. 60 IN A 10.0.0.1\n", version),
    };
    // Four layouts of the same seven records: one gzip member per record, no compression, all in
    // one member, and pairs.
    std::string one_each, all_in_one, pairs, plain;
    for (size_t i = 0; i < records.size(); ++i) {
      one_each += compress(records[i]);
      plain += records[i];
      // An odd i closes the pair (i-1, i). With seven records this gives pairs 0-1, 2-3 and 4-5,
      // so record 6 is compressed alone below.
      if (i % 2 == 1) pairs += compress(records[i - 1] + records[i]);
    }
    pairs += compress(records.back());
    all_in_one = compress(plain);
    for (const std::string* bytes : {&one_each, &all_in_one, &pairs, &plain}) {
      TempFile f(*bytes);
      auto r = read_all(f.path());
      ASSERT_TRUE(r.status.ok()) << r.status.error().message();
      // Of the seven records only the two HTML responses are pages; the CSS response counts as
      // non-HTML body, and the DNS record is skipped as dns.
      ASSERT_EQ(r.pages.size(), 2u);
      EXPECT_EQ(r.pages[0].url, "https://a.example/1");
      EXPECT_EQ(r.pages[0].html, "<html><p>one</p>");
      // The URL was written in angle brackets and comes back without them.
      EXPECT_EQ(r.pages[1].url, "https://a.example/2");
      EXPECT_EQ(r.pages[1].encoding, "KOI8-R");
      EXPECT_EQ(r.report.records, 7u);
      EXPECT_EQ(skipped_by_name(r.report),
                (std::map<std::string, uint64_t>{
                    {"warcinfo", 1}, {"request", 1}, {"metadata", 1}, {"non-HTML body", 1}, {"dns", 1}}));
      EXPECT_TRUE(r.report.damage.empty());
    }
  }
}

// Damage in the middle of a file: the pages before and after it are kept and
// the damage is named where it is.
TEST(Archive, DamageKeepsThePagesAroundIt) {
  const std::string a = compress(warc_record("response", "https://s.example/a", html_response("<p>a</p>")));
  const std::string b =
      compress(warc_record("response", "https://s.example/b", html_response("<p>b</p><p>and more</p>")));
  const std::string c = compress(warc_record("response", "https://s.example/c", html_response("<p>c</p>")));
  const std::string plain_b = warc_record("response", "https://s.example/b", html_response("<p>b</p><p>and more</p>"));
  // The first 12 bytes, which start with the gzip header, and the last 8 bytes, the CRC and size
  // trailer, are kept. Only the compressed data between them becomes 0xFF.
  std::string garbled_member = b;
  for (size_t i = 12; i < garbled_member.size() - 8; ++i) garbled_member[i] = static_cast<char>(0xFF);
  std::string bad_length = plain_b;
  // Sixteen characters become seventeen, so the length field reads "x" followed by the original
  // digits and is no number.
  bad_length.replace(bad_length.find("Content-Length: "), 16, "Content-Length: x");
  // In the garbled-header case the 52 header bytes plus the 5-byte block end at 57, where " junk"
  // stands instead of a record. In the last case the block starts at "HTTP/": declared length is
  // size-4-start because the record ends in four bytes after its block, and 12 bytes are cut. For
  // example, size 400 and start 200 give "188 of 196".
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> urls;
    std::string damage;  // "offset: reason", the reason up to zlib's own words
  } cases[] = {
      {"member cut short", a + b.substr(0, b.size() / 2) + c, {"https://s.example/a", "https://s.example/c"},
       std::to_string(a.size()) + ": gzip member is garbled: "},
      {"member garbled", a + garbled_member + c, {"https://s.example/a", "https://s.example/c"},
       std::to_string(a.size()) + ": gzip member is garbled: "},
      {"garbage between members", a + "garbage!" + c, {"https://s.example/a", "https://s.example/c"},
       std::to_string(a.size()) + ": bytes between gzip members are not gzip"},
      {"last member cut short", a + c.substr(0, c.size() - 4), {"https://s.example/a", "https://s.example/c"},
       std::to_string(a.size()) + ": gzip member is truncated"},
      {"garbled record header", "WARC/1.0\r\nWARC-Type: response\r\nContent-Length: 5\r\n\r\nXXXXX junk\r\n" + plain_b,
       {"https://s.example/b"}, "57: no record at this offset"},
      {"no Content-Length", bad_length + plain_b, {"https://s.example/b"},
       "0: record header without a valid Content-Length"},
      {"Content-Length past the data", plain_b.substr(0, plain_b.size() - 12), {"https://s.example/b"},
       "0: record is cut short (" + std::to_string(plain_b.size() - 12 - plain_b.find("HTTP/")) + " of " +
           std::to_string(plain_b.size() - 4 - plain_b.find("HTTP/")) + " bytes): the data ends"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f(c.bytes);
    auto r = read_all(f.path());
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    std::vector<std::string> urls;
    for (const auto& p : r.pages) urls.push_back(p.url);
    EXPECT_EQ(urls, c.urls);
    ASSERT_EQ(r.report.damage.size(), 1u);
    // Only the prefix is compared, because for garbled members zlib's own message follows the
    // expected text.
    EXPECT_EQ((std::to_string(r.report.damage[0].offset) + ": " + r.report.damage[0].reason).substr(0, c.damage.size()),
              c.damage);
    EXPECT_EQ(r.report.records, r.report.pages + skipped_total(r.report));

    ArchiveOptions strict;
    strict.strict = true;
    auto s = read_all(f.path(), strict);
    ASSERT_FALSE(s.status.ok());
    // 26 is the length of "damaged archive at offset ", so the comparison covers the prefix plus
    // the expected damage text.
    EXPECT_EQ(s.status.error().message().substr(0, 26 + c.damage.size()), "damaged archive at offset " + c.damage);
  }
}

TEST(Archive, ArcRecordsAreRead) {
  const std::string body = html_response("<html><p>arc</p>");
  // The trailing 9 on the filedesc line is the length of the version block "1 0 Test\n". The URL
  // record line gives URL, address, date, type and the body's byte length.
  const std::string arc = "filedesc://x.arc 0.0.0.0 20140216050221 text/plain 9\n1 0 Test\n\n"
                          "http://example.com/ 93.184.216.119 20140216050221 text/html " +
                          std::to_string(body.size()) + "\n" + body + "\n";
  // The same ARC bytes must give the same page whether read plain or gzip-compressed.
  for (const std::string& bytes : {arc, compress(arc)}) {
    TempFile f(bytes);
    auto r = read_all(f.path());
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    ASSERT_EQ(r.pages.size(), 1u);
    EXPECT_EQ(r.pages[0].url, "http://example.com/");
    EXPECT_EQ(r.pages[0].html, "<html><p>arc</p>");
  }
}

TEST(Archive, RefusesWhatIsNotAnArchive) {
  TempFile plain("<html>not an archive</html>");
  // Bytes that are neither WARC nor ARC are refused outright, while an empty file reads without
  // error and yields nothing.
  EXPECT_EQ(read_all(plain.path()).status.error().message(), "not a WARC or ARC file");
  TempFile empty("");
  EXPECT_TRUE(read_all(empty.path()).status.ok());
  // A file that cannot be opened gives "open " followed by its path.
  EXPECT_EQ(read_all("/nonexistent/a.warc").status.error().message(), "open /nonexistent/a.warc");
}

TEST(Archive, AnErrorFromTheCallerStopsTheRead) {
  std::string bytes;
  for (int i = 0; i < 3; ++i)
    bytes += compress(warc_record("response", "https://s.example/" + std::to_string(i), html_response("<p>x</p>")));
  TempFile f(bytes);
  int calls = 0;
  ArchiveReport report;
  // The callback gets each page as it is read. The first error it returns ends the read, and
  // read_archive passes that same error back.
  Status s = read_archive(
      f.path(), {},
      [&](ArchivePage&&) {
        ++calls;
        return Status(Error("stop"));
      },
      &report);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "stop");
  // One call out of three pages shows that nothing is delivered after the error.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vyr::archive

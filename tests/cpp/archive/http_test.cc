/*
 * Checks read_http_response and sniffs_as_html against raw HTTP messages written inline. The table
 * test fixes, for each message, the expected verdict, the content type and, for pages only, the
 * decoded body. The cases cover line endings, repeated headers, chunking, content codings, interim
 * responses and statuses. The bound test feeds small compressed inputs that inflate past a limit,
 * and the sniff test checks leading bytes alone.
 */
#include "archive/http.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>

#include "warc_fixture.h"

namespace vyr::archive {
namespace {

using testing::compress;

// Sizes the output at the encoder's worst case, then trims it to the written length, since size is
// both the buffer capacity going in and the byte count coming out; quality 5 and a 22-bit window
// in text mode.
std::string brotli(std::string_view data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Turns a verdict into the same strings the case table uses, so EXPECT_STREQ prints readable names
// on failure; "?" covers a value outside the listed enumerators.
const char* verdict_name(HttpVerdict v) {
  switch (v) {
    case HttpVerdict::Page: return "page";
    case HttpVerdict::Redirect: return "redirect";
    case HttpVerdict::ErrorStatus: return "error status";
    case HttpVerdict::NonHtml: return "non-html";
    case HttpVerdict::TooLarge: return "too large";
    case HttpVerdict::Undecodable: return "undecodable";
    case HttpVerdict::NotHttp: return "not http";
  }
  return "?";
}

TEST(Http, ReadsResponsesAsBrowsersDo) {
  const std::string page = "<html><body><p>Kettle</p></body></html>";
  // Chunk sizes are hex: 0xa is the 10 bytes of "<html><bod" and 0x1d the 29 bytes of the rest,
  // carrying an extension ";ext=1", and the zero chunk ends it, so the chunks join back into page.
  // Its first 30 bytes stop inside the second chunk after "y><p>", which is why the cut-short case
  // expects "<html><body><p>".
  const std::string chunked = "a\r\n<html><bod\r\n1d;ext=1\r\ny><p>Kettle</p></body></html>\r\n0\r\n\r\n";
  // For redirect and error status the expected content type is empty, and body is only compared
  // when the verdict is a page, so non-page rows leave it empty.
  const struct {
    const char* name;
    std::string message;
    const char* verdict;
    std::string content_type, body;
  } cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + page, "page", "text/html", page},
      {"bare LF lines", "HTTP/1.0 200 OK\nContent-Type: text/html; charset=gb2312\n\n" + page, "page",
       "text/html; charset=gb2312", page},
      {"mixed line ends", "HTTP/1.1 200 OK\r\nServer: x\nContent-Type: text/html\r\n\n" + page, "page", "text/html",
       page},
      {"xhtml", "HTTP/1.1 200 OK\r\nContent-Type: application/xhtml+xml\r\n\r\n" + page, "page",
       "application/xhtml+xml", page},
      {"repeated type keeps the charset",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Type: text/html\r\n\r\n" + page, "page",
       "text/html; charset=utf-8", page},
      {"repeated type, last wins",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=koi8-r\r\nContent-Type: text/html\r\n\r\n" + page,
       "page", "text/html", page},
      {"no type, sniffed", "HTTP/1.1 200 OK\r\n\r\n  <!DOCTYPE html><p>x", "page", "", "  <!DOCTYPE html><p>x"},
      {"no type, not html", "HTTP/1.1 200 OK\r\n\r\n%PDF-1.4", "non-html", "", ""},
      {"other type", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + page, "non-html", "text/plain", ""},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", "non-html", "text/html", ""},
      {"chunked", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       "page", "text/html", page},
      {"chunked header, plain body",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n" + page, "page",
       "text/html", page},
      {"chunked, cut short",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked.substr(0, 30),
       "page", "text/html", "<html><body><p>"},
      {"gzip", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n\r\n" + compress(page),
       "page", "text/html", page},
      {"gzip header, plain body",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n\r\n" + page, "page", "text/html",
       page},
      {"gzip, cut short",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: x-gzip\r\n\r\n" +
           compress(page).substr(0, compress(page).size() - 8),
       "page", "text/html", page},
      {"chunked gzip",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n" +
           [&] {
             // Frames the gzip member as one chunk: its length in hex, CRLF, the bytes, then the
             // terminating zero-size chunk and empty trailer.
             std::string z = compress(page);
             char size[16];
             // %zx writes the length in lowercase hex, the form chunk-size lines use.
             std::snprintf(size, sizeof size, "%zx\r\n", z.size());
             return size + z + "\r\n0\r\n\r\n";
           }(),
       "page", "text/html", page},
      {"deflate, zlib-wrapped",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: deflate\r\n\r\n" + compress(page, 15),
       "page", "text/html", page},
      {"deflate, raw",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: deflate\r\n\r\n" + compress(page, -15),
       "page", "text/html", page},
      {"br", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: br\r\n\r\n" + brotli(page), "page",
       "text/html", page},
      {"br header, plain body", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: br\r\n\r\n" + page,
       "page", "text/html", page},
      {"two codings", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: deflate, gzip\r\n\r\n" +
                          compress(compress(page, 15)),
       "page", "text/html", page},
      {"unknown coding",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: zstd\r\n\r\n\x28\xb5\x2f\xfd", "undecodable",
       "text/html", ""},
      {"100 continue first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + page, "page",
       "text/html", page},
      {"redirect", "HTTP/1.1 301 Moved\r\nLocation: /x\r\nContent-Type: text/html\r\n\r\n" + page, "redirect", "",
       ""},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n\r\n" + page, "error status", "", ""},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n" + page, "error status", "", ""},
      {"not http", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "not http", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound here is 1 MiB (1,048,576 bytes), far above every body in the table, so no case
    // reaches TooLarge.
    HttpResponse r = read_http_response(c.message, 1 << 20);
    EXPECT_STREQ(verdict_name(r.verdict), c.verdict);
    EXPECT_EQ(r.content_type, c.content_type);
    // Only pages carry a decoded body worth comparing; the other verdicts are judged by verdict
    // and content type alone.
    if (r.verdict == HttpVerdict::Page) {
      EXPECT_EQ(r.body(), c.body);
    }
  }
}

// No coding decodes past the bound, however small its input.
TEST(Http, BodiesStopAtTheBound) {
  // 4 MiB of zeros compresses to a few KiB, so the limit must apply to decoded bytes: with a 1 MiB
  // bound the verdict must be TooLarge, with 8 MiB the same message must be a page.
  const std::string zeros(4 << 20, '\0');
  for (const char* coding : {"gzip", "deflate", "br"}) {
    SCOPED_TRACE(coding);
    // gzip gets a gzip member, deflate a zlib-wrapped stream (window bits 15), and br a brotli
    // stream.
    std::string body = std::string(coding) == "gzip"      ? compress(zeros)
                       : std::string(coding) == "deflate" ? compress(zeros, 15)
                                                          : brotli(zeros);
    std::string message =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: " + std::string(coding) + "\r\n\r\n" + body;
    EXPECT_EQ(read_http_response(message, 1 << 20).verdict, HttpVerdict::TooLarge);
    EXPECT_EQ(read_http_response(message, 8 << 20).verdict, HttpVerdict::Page);
  }
}

// Only the leading bytes decide: whitespace before a tag is allowed and case does not matter,
// while "<bo", "<?xml" and JSON are not HTML.
TEST(Http, SniffsHtmlByThePatterns) {
  const struct { std::string_view bytes; bool html; } cases[] = {
      {"<!DOCTYPE html>", true}, {"\n\t <HTML lang=en>", true}, {"<p>x", true},   {"<!-- c -->", true},
      {"<b>", true},             {"<bo", false},                {"<?xml ?>", false}, {"{\"a\":1}", false},
      {"<a", false},  // nothing after the pattern
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // A truncated tag name such as "<a" must not match, since a tag pattern needs a byte after the
    // name.
    EXPECT_EQ(sniffs_as_html(c.bytes), c.html);
  }
}

}  // namespace
}  // namespace vyr::archive

// One archived HTTP response, read the way a browser reads it: the status,
// the content type, and the body with its transfer and content codings
// undone. Archives hold what servers sent and what capture tools rewrote, so
// headers lie: a `gzip` or `chunked` header over a body that is plain, lines
// ending in a bare LF, a Content-Type given twice. Each coding is undone only
// when the body looks like it (gzip magic, a chunk-size line); a body that
// does not is taken as it is. A body cut short keeps what decodes, as a
// browser shows a page whose download stopped.
//
// Bounded: no decoded body grows past `max_body_bytes` (a gzip bomb ends as
// TooLarge after at most that much output). Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vyr::archive {

enum class HttpVerdict {
  Page,         // 2xx with an HTML body
  Redirect,     // 3xx
  ErrorStatus,  // 1xx left over, 4xx, 5xx, or no readable status
  NonHtml,      // 2xx with another type, or sniffed as not HTML, or empty
  TooLarge,     // the decoded body would pass max_body_bytes
  Undecodable,  // a content coding that is unknown, or garbled from its first byte
  NotHttp,      // the block does not start with an HTTP status line
};

struct HttpResponse {
  HttpVerdict verdict = HttpVerdict::NotHttp;
  int status = 0;
  // "text/html; charset=gb2312": the MIME type a browser settles on from
  // every Content-Type header, with its charset; empty when there is none.
  std::string content_type;
  // The decoded body: a view into the message passed in, or `storage` when
  // a coding was undone. Valid while the message lives; moves keep it valid.
  std::string_view body() const { return body_owned ? std::string_view(storage) : body_view; }

  std::string_view body_view;
  std::string storage;
  bool body_owned = false;
};

// Reads `message` (status line, headers, body) as above. The verdict says
// whether the body is a page; the body is decoded only for 2xx responses
// whose type is HTML or missing.
HttpResponse read_http_response(std::string_view message, size_t max_body_bytes);

// Whether `bytes` start like an HTML document, by the MIME sniffing
// standard's HTML patterns ("<!DOCTYPE HTML", "<html", "<p", "<!--", ... each
// followed by a space or '>', after leading whitespace).
bool sniffs_as_html(std::string_view bytes);

}  // namespace vyr::archive

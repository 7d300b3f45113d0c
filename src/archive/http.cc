#include "archive/http.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <brotli/decode.h>
#include <libdeflate.h>
#include <zlib.h>

namespace vyr::archive {
namespace {

bool is_http_space(char c) { return c == ' ' || c == '\t'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_http_space(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (is_http_space(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != lower[i]) return false;
  return true;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Where the header block ends: the first empty line, with CRLF or bare LF
// line ends mixed as they come. npos when no empty line follows.
size_t header_end(std::string_view m, size_t* body_start) {
  for (size_t nl = m.find('\n'); nl != std::string_view::npos; nl = m.find('\n', nl + 1)) {
    size_t next = nl + 1;
    if (next < m.size() && m[next] == '\r') ++next;
    if (next < m.size() && m[next] == '\n') {
      *body_start = next + 1;
      return nl + 1;
    }
    if (next == m.size()) break;
  }
  return std::string_view::npos;
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Fetch's "extract a MIME type" over every Content-Type value in order: the
// last valid type wins, and a charset from an earlier value of the same type
// carries over when the last one names none.
std::string effective_content_type(const std::vector<std::string_view>& values) {
  std::string essence, charset;
  for (std::string_view header : values) {
    // One header value may itself hold several types, comma-separated.
    size_t start = 0;
    while (start <= header.size()) {
      size_t comma = start;
      bool quoted = false;
      while (comma < header.size() && (quoted || header[comma] != ',')) {
        if (header[comma] == '"') quoted = !quoted;
        ++comma;
      }
      std::string_view one = trim(header.substr(start, comma - start));
      start = comma + 1;
      std::string_view type = trim(one.substr(0, one.find(';')));
      size_t slash = type.find('/');
      if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size() ||
          !std::all_of(type.begin(), type.end(), [](char c) { return c == '/' || is_token_char(c); }))
        continue;
      std::string this_essence = lowered(type);
      if (this_essence == "*/*") continue;
      std::string_view this_charset;
      if (size_t semi = one.find(';'); semi != std::string_view::npos) {
        // The charset parameter, unquoted; the charset module reads labels.
        std::string_view params = one.substr(semi);
        for (size_t p = 0; p + 8 <= params.size(); ++p) {
          if (params[p] != ';') continue;
          size_t q = p + 1;
          while (q < params.size() && is_http_space(params[q])) ++q;
          if (!iequals(params.substr(q, 8), "charset=")) continue;
          std::string_view v = params.substr(q + 8);
          if (!v.empty() && v.front() == '"') {
            v.remove_prefix(1);
            v = v.substr(0, v.find('"'));
          } else {
            v = trim(v.substr(0, v.find(';')));
          }
          this_charset = v;
          break;
        }
      }
      if (this_essence != essence) {
        essence = this_essence;
        charset.clear();
      }
      if (!this_charset.empty()) charset = this_charset;
    }
  }
  if (essence.empty()) return {};
  return charset.empty() ? essence : essence + "; charset=" + charset;
}

size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f')) ++i;
  return i;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A chunk-size line: hex digits, then extensions or spaces, then a line end.
bool starts_with_chunk_line(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && i < 16 && hex_value(body[i]) >= 0) ++i;
  if (i == 0) return false;
  size_t nl = body.find('\n', i);
  if (nl == std::string_view::npos || nl > i + 256) return false;
  return body[i] == '\r' || body[i] == '\n' || body[i] == ';' || is_http_space(body[i]);
}

// Chunks in order until the last chunk, a malformed size or the end of data.
void dechunk(std::string_view body, std::string& out) {
  out.clear();
  size_t pos = 0;
  while (pos < body.size()) {
    uint64_t size = 0;
    size_t digits = 0;
    while (pos < body.size() && hex_value(body[pos]) >= 0 && digits < 16) {
      size = size * 16 + hex_value(body[pos++]);
      ++digits;
    }
    size_t nl = body.find('\n', pos);
    if (digits == 0 || nl == std::string_view::npos || size == 0) return;
    pos = nl + 1;
    size_t take = static_cast<size_t>(std::min<uint64_t>(size, body.size() - pos));
    out.append(body.data() + pos, take);
    pos += take;
    if (pos < body.size() && body[pos] == '\r') ++pos;
    if (pos < body.size() && body[pos] == '\n') ++pos;
  }
}

enum class Decoded { Ok, Plain, TooLarge, Garbled };

// The next step of a decoded body's buffer: a guess from the input first,
// then doubling, so a body that inflates far beyond its input costs at most
// twice its bound, and one byte past the bound is enough to tell it passed.
size_t growth(size_t in_size, size_t have, size_t max_out) {
  size_t step = have == 0 ? std::max<size_t>(in_size * 4, 64 << 10) : have;
  return std::min(step, max_out + 1 - have);
}

// gzip (window_bits 16+15), zlib (15) or raw deflate (-15), bounded. A stream
// cut short or garbled midway keeps what it gave; garbled from its first byte
// gives nothing, and the caller decides whether the body was plain.
Decoded inflate_bounded(std::string_view in, int window_bits, size_t max_out, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return Decoded::Garbled;
  out.clear();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
  Decoded result = Decoded::Ok;
  while (true) {
    if (out.size() >= max_out) {
      result = Decoded::TooLarge;
      break;
    }
    size_t old = out.size();
    out.resize(old + growth(in.size(), old, max_out));
    const size_t room = out.size() - old;
    z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    z.avail_out = static_cast<uInt>(std::min<size_t>(room, UINT32_MAX));
    int rc = inflate(&z, Z_NO_FLUSH);
    out.resize(out.size() - z.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (out.empty()) result = Decoded::Garbled;
    break;  // Z_BUF_ERROR: cut short; Z_DATA_ERROR: garbled midway
  }
  inflateEnd(&z);
  if (result == Decoded::Ok && out.size() > max_out) result = Decoded::TooLarge;
  return result;
}

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

// libdeflate first, about twice zlib's speed, into a buffer of the bound that
// is only touched as far as it is written; zlib streams the bodies it
// refuses, to tell a body cut short (kept) from one garbled at once.
Decoded inflate_fast(std::string_view in, int window_bits, size_t max_out, std::string& out) {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  if (d) {
    std::unique_ptr<char[]> buf(new char[max_out + 1]);
    size_t out_used = 0;
    libdeflate_result rc =
        window_bits > 16 ? libdeflate_gzip_decompress_ex(d.get(), in.data(), in.size(), buf.get(), max_out + 1,
                                                          nullptr, &out_used)
        : window_bits > 0 ? libdeflate_zlib_decompress_ex(d.get(), in.data(), in.size(), buf.get(), max_out + 1,
                                                           nullptr, &out_used)
                          : libdeflate_deflate_decompress_ex(d.get(), in.data(), in.size(), buf.get(), max_out + 1,
                                                             nullptr, &out_used);
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE || (rc == LIBDEFLATE_SUCCESS && out_used > max_out))
      return Decoded::TooLarge;
    if (rc == LIBDEFLATE_SUCCESS) {
      out.assign(buf.get(), out_used);
      return Decoded::Ok;
    }
  }
  return inflate_bounded(in, window_bits, max_out, out);
}

Decoded brotli_bounded(std::string_view in, size_t max_out, std::string& out) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return Decoded::Garbled;
  out.clear();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail_in = in.size();
  Decoded result = Decoded::Ok;
  while (true) {
    if (out.size() > max_out) {
      result = Decoded::TooLarge;
      break;
    }
    size_t old = out.size();
    out.resize(old + growth(in.size(), old, max_out));
    const size_t room = out.size() - old;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data() + old);
    size_t avail_out = room;
    BrotliDecoderResult rc = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.resize(out.size() - avail_out);
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (rc == BROTLI_DECODER_RESULT_ERROR && out.empty()) result = Decoded::Garbled;
    break;
  }
  BrotliDecoderDestroyInstance(s);
  return result;
}

bool looks_like_zlib_header(std::string_view b) {
  if (b.size() < 2) return false;
  auto c0 = static_cast<unsigned char>(b[0]), c1 = static_cast<unsigned char>(b[1]);
  return (c0 & 0x0F) == 8 && (c0 >> 4) <= 7 && ((c0 << 8) | c1) % 31 == 0;
}

// Undoes one content coding over `body` into `out`. Plain means the header
// lied and the body is to be read as it is.
Decoded undo_coding(std::string_view coding, std::string_view body, size_t max_out, std::string& out) {
  if (coding == "gzip" || coding == "x-gzip") {
    if (body.size() < 2 || body[0] != '\x1f' || body[1] != '\x8b') return Decoded::Plain;
    return inflate_fast(body, 16 + MAX_WBITS, max_out, out);
  }
  if (coding == "deflate") {
    // Servers send both zlib-wrapped and raw deflate under this name.
    Decoded d = inflate_fast(body, looks_like_zlib_header(body) ? MAX_WBITS : -MAX_WBITS, max_out, out);
    if (d == Decoded::Garbled && sniffs_as_html(body)) return Decoded::Plain;
    return d;
  }
  if (coding == "br") {
    // Brotli has no magic number: a plain page under this header fails at once.
    Decoded d = brotli_bounded(body, max_out, out);
    if (d == Decoded::Garbled && sniffs_as_html(body)) return Decoded::Plain;
    return d;
  }
  if (coding == "identity" || coding.empty()) return Decoded::Plain;
  return sniffs_as_html(body) ? Decoded::Plain : Decoded::Garbled;
}

bool is_html_essence(std::string_view essence) {
  return essence == "text/html" || essence == "application/xhtml+xml";
}

bool is_unknown_essence(std::string_view essence) {
  return essence.empty() || essence == "unknown/unknown" || essence == "application/unknown" || essence == "*/*";
}

}  // namespace

bool sniffs_as_html(std::string_view b) {
  static constexpr std::string_view PATTERNS[] = {
      "<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
      "<a",             "<style", "<title", "<b",     "<body",   "<br", "<p",   "<!--"};
  size_t i = skip_space(b, 0);
  for (std::string_view p : PATTERNS) {
    if (b.size() - i <= p.size()) continue;
    bool match = true;
    for (size_t k = 0; k < p.size() && match; ++k) match = ascii_lower(b[i + k]) == p[k];
    if (match && (b[i + p.size()] == ' ' || b[i + p.size()] == '>')) return true;
  }
  return false;
}

HttpResponse read_http_response(std::string_view message, size_t max_body_bytes) {
  HttpResponse r;
  std::string_view m = message;
  size_t body_start = 0;
  size_t head_end = 0;
  while (true) {
    if (m.size() < 12 || !iequals(m.substr(0, 5), "http/")) return r;
    size_t sp = m.find(' ');
    if (sp == std::string_view::npos || sp + 4 > m.size()) return r;
    int status = 0;
    for (size_t i = sp + 1; i < sp + 4; ++i) {
      if (m[i] < '0' || m[i] > '9') {
        r.verdict = HttpVerdict::ErrorStatus;
        return r;
      }
      status = status * 10 + (m[i] - '0');
    }
    r.status = status;
    head_end = header_end(m, &body_start);
    if (head_end == std::string_view::npos) {  // headers to the end: no body
      head_end = m.size();
      body_start = m.size();
    }
    // An interim 100 Continue comes before the real response in the block.
    if (status >= 100 && status < 200 && status != 101 && body_start < m.size()) {
      m = m.substr(body_start);
      continue;
    }
    break;
  }
  if (r.status >= 300 && r.status < 400) {
    r.verdict = HttpVerdict::Redirect;
    return r;
  }
  if (r.status < 200 || r.status >= 300) {
    r.verdict = HttpVerdict::ErrorStatus;
    return r;
  }

  std::vector<std::string_view> content_types;
  std::string transfer, content;  // the codings, comma-joined as repeated headers join
  std::string_view head = m.substr(0, head_end);
  size_t line_start = head.find('\n');
  while (line_start != std::string_view::npos && line_start + 1 < head.size()) {
    size_t from = line_start + 1;
    size_t nl = head.find('\n', from);
    std::string_view line = head.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    line_start = nl;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "content-type")) {
      content_types.push_back(value);
    } else if (iequals(name, "transfer-encoding")) {
      transfer += ',';
      transfer += lowered(value);
    } else if (iequals(name, "content-encoding")) {
      content += ',';
      content += lowered(value);
    }
  }
  r.content_type = effective_content_type(content_types);
  std::string_view essence = std::string_view(r.content_type).substr(0, r.content_type.find(';'));
  if (!is_html_essence(essence) && !is_unknown_essence(essence)) {
    r.verdict = HttpVerdict::NonHtml;
    return r;
  }

  std::string_view body = m.substr(body_start);
  std::string scratch;
  if (transfer.find("chunked") != std::string::npos && starts_with_chunk_line(body)) {
    dechunk(body, r.storage);
    body = r.storage;
  }
  // Codings listed first were applied first: undo them from the last.
  std::vector<std::string_view> codings;
  for (size_t p = 0; p < content.size();) {
    size_t comma = content.find(',', p);
    if (comma == std::string::npos) comma = content.size();
    if (std::string_view c = trim(std::string_view(content).substr(p, comma - p)); !c.empty()) codings.push_back(c);
    p = comma + 1;
  }
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    Decoded d = undo_coding(*it, body, max_body_bytes, scratch);
    if (d == Decoded::TooLarge) {
      r.verdict = HttpVerdict::TooLarge;
      return r;
    }
    if (d == Decoded::Garbled) {
      r.verdict = HttpVerdict::Undecodable;
      return r;
    }
    if (d == Decoded::Ok) {
      r.storage.swap(scratch);
      body = r.storage;
    }
  }
  if (body.size() > max_body_bytes) {
    r.verdict = HttpVerdict::TooLarge;
    return r;
  }
  r.body_owned = !r.storage.empty() && body.data() == r.storage.data();
  if (!r.body_owned) r.body_view = body;
  if (body.empty() || (is_unknown_essence(essence) && !sniffs_as_html(body))) {
    r.verdict = HttpVerdict::NonHtml;
    return r;
  }
  r.verdict = HttpVerdict::Page;
  return r;
}

}  // namespace vyr::archive

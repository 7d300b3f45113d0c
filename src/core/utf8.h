// The one home of UTF-8 in the project: checks, decoding and encoding shared
// by the builder, the store readers, the extractors, the query engine and
// the Python boundary. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vyr {

bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 with every ill-formed sequence replaced by U+FFFD, one
// replacement per maximal invalid subpart (the WHATWG decoder's rule).
std::string to_valid_utf8(std::string_view bytes);

// One Unicode scalar value at byte `pos` (< s.size()): stores it in *out and
// returns its byte length (1 to 4), or returns 0 when the bytes there are
// not well-formed UTF-8 (overlong forms, surrogates and truncation
// included).
size_t decode_utf8(std::string_view s, size_t pos, char32_t* out);

// The UTF-8 form of the scalar value `c` (1 to 4 bytes) written at `out`;
// returns its length. A surrogate is written as "?", as Python's encoder
// with the "replace" handler writes it. Inline: the Python boundary encodes
// every page's non-ASCII characters with it.
inline size_t encode_utf8(char32_t c, char* d) {
  if (c < 0x80) {
    d[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    d[0] = static_cast<char>(0xC0 | (c >> 6));
    d[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c >= 0xD800 && c <= 0xDFFF) {
    d[0] = '?';
    return 1;
  }
  if (c < 0x10000) {
    d[0] = static_cast<char>(0xE0 | (c >> 12));
    d[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    d[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  d[0] = static_cast<char>(0xF0 | (c >> 18));
  d[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  d[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  d[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}
void append_utf8(std::string& out, char32_t c);

}  // namespace vyr

/*
 * Checks and repairs UTF-8 byte strings and decodes one code point at a time. Validation goes to
 * simdjson. Decoding and repair share lead_of, which reads the first byte to give a sequence's
 * length and the second bytes it accepts, so both reject the same overlong, surrogate and
 * out-of-range forms.
 */
#include "core/utf8.h"

#include <simdjson.h>

namespace vyr {

namespace {

// The length of the sequence a lead byte starts (0: none does) and the range
// its second byte must lie in, which rules out overlong forms, surrogates
// and values past U+10FFFF; later bytes are 0x80..0xBF.
struct Lead {
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

// Bytes 0x80..0xC1 and 0xF5..0xFF start no sequence and give length 0. Only E0, ED, F0 and F4
// narrow the second byte; other leads keep 0x80..0xBF.
Lead lead_of(unsigned char c) {
  if (c < 0x80) return {1};
  if (c >= 0xC2 && c <= 0xDF) return {2};
  if (c >= 0xE0 && c <= 0xEF) return {3, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
                                       static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
  if (c >= 0xF0 && c <= 0xF4) return {4, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
                                       static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
  return {};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

size_t decode_utf8(std::string_view s, size_t pos, char32_t* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const Lead lead = lead_of(p[0]);
  // An ASCII byte, or a byte that starts nothing, is stored as it is. A length of 0 still tells
  // the caller the byte is not valid.
  if (lead.len <= 1) {
    *out = p[0];
    return lead.len;
  }
  if (s.size() - pos < lead.len || p[1] < lead.lo || p[1] > lead.hi) return 0;
  static constexpr unsigned char LEAD_BITS[] = {0, 0, 0x1F, 0x0F, 0x07};
  // Example: C3 A9 gives 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
  char32_t cp = p[0] & LEAD_BITS[lead.len];
  for (size_t k = 1; k < lead.len; ++k) {
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  *out = cp;
  return lead.len;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  out.append(buf, encode_utf8(c, buf));
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  static constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const Lead lead = lead_of(c);
    if (lead.len == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // Counts the continuation bytes that fit. At the first byte that does not, the bytes taken so
    // far get one replacement and the scan resumes at that byte, so E2 82 41 gives one
    // replacement, then "A".
    const size_t need = lead.len - 1;
    const unsigned char lo = lead.lo, hi = lead.hi;
    size_t j = i + 1;
    size_t got = 0;
    while (got < need && j < n) {
      unsigned char b = p[j];
      if (got == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
      ++j;
      ++got;
    }
    if (got == need)
      out.append(s.data() + i, j - i);
    else
      out += REPLACEMENT;
    i = j;
  }
  return out;
}

}  // namespace vyr

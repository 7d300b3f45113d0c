#include "query/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include "core/utf8.h"

namespace vyr::query {

size_t fuzzy_char_len(std::string_view s, size_t at) {
  if (static_cast<unsigned char>(s[at]) < 0x80) return 1;
  char32_t c;
  const size_t n = decode_utf8(s, at, &c);
  return n == 0 ? 1 : n;
}

bool fuzzy_contains(std::string_view haystack, std::string_view needle) {
  // Byte offsets where each character of the needle starts; a byte that is
  // not UTF-8 counts as one character.
  size_t starts[3];
  size_t count = 0;
  size_t pos = 0;
  // Slide a window of two characters over the needle.
  while (pos < needle.size() && count < 2) {
    starts[count++] = pos;
    pos += fuzzy_char_len(needle, pos);
  }
  if (count < 2) return haystack.find(needle) != std::string_view::npos;
  for (;;) {
    if (haystack.find(needle.substr(starts[0], pos - starts[0])) != std::string_view::npos) return true;
    if (pos >= needle.size()) return false;
    starts[0] = starts[1];
    starts[1] = pos;
    pos += fuzzy_char_len(needle, pos);
  }
}

void to_lower(std::string_view text, std::string& out) {
  // ASCII text lowers byte by byte (full case mapping changes nothing else
  // there); the loop has no branches so that it vectorises.
  out.resize(text.size());
  char* dst = out.data();
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char high = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: adding 0x80 - 'A' moves 'A'..'Z' to the 26
  // smallest signed byte values, which one comparison then picks out.
  const __m128i shift = _mm_set1_epi8(static_cast<char>(0x80 - 'A'));
  const __m128i bound = _mm_set1_epi8(static_cast<char>(-128 + 26));
  const __m128i case_bit = _mm_set1_epi8(0x20);
  __m128i seen = _mm_setzero_si128();
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    seen = _mm_or_si128(seen, x);
    const __m128i upper = _mm_cmplt_epi8(_mm_add_epi8(x, shift), bound);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_or_si128(x, _mm_and_si128(upper, case_bit)));
  }
  if (_mm_movemask_epi8(seen) != 0) high = 0x80;
#endif
  for (; i < text.size(); ++i) {
    const unsigned char c = src[i];
    high |= c;
    dst[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
  }
  if ((high & 0x80) == 0) return;
  out.clear();
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) out.assign(text);
}

}  // namespace vyr::query

namespace vyr::query {

void to_upper(std::string_view text, std::string& out) {
  out.clear();
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) out.assign(text);
}

}  // namespace vyr::query

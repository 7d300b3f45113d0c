// The strict reader of stored property texts: checks a JSON text and
// reports where its values lie without building them (the query engine's
// property reader walks every text it reads with it), and the helpers that
// turn what it found into values.
//
// Scanner lives in this header on purpose, against the rule that headers
// hold only trivial functions: the reader walks it member by member over
// every text a query touches, and a call per value would cost more than the
// checking does. Everything here is stateless and thread-safe.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json.h"
#include "core/utf8.h"

namespace vyr::json {

// What a value is, as the scanner reports it. Absent and Unsearched are the
// readers' own (a member not there, a member a provisional search was not
// asked for); the scanner never reports them.
enum class RawType : uint8_t { Absent, Null, True, False, Number, String, Array, Object, Unsearched };

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The nearest double to a checked decimal number token; overflow gives +-inf
// and underflow +-0.
double to_double(std::string_view tok);

// The text of checked string content (between the quotes) with its escapes
// resolved.
std::string unescape(std::string_view raw);

// A strict RFC 8259 reader that checks a text and reports where values lie
// without building them. It accepts exactly what json::parse accepts: blanks
// limited to space, tab, LF and CR; UTF-8 only; no unpaired surrogate
// escapes; numbers within the double range; at most json::MAX_DEPTH nested
// containers. Containers are walked with an explicit stack, never recursion.
class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  size_t pos() const { return static_cast<size_t>(p_ - begin_); }
  bool at_end() const { return p_ == end_; }
  bool next_is(char c) const { return p_ < end_ && *p_ == c; }
  bool take(char c) {
    if (!next_is(c)) return false;
    ++p_;
    return true;
  }

  // Compact JSON has no blanks, so one comparison usually settles it.
  void skip_ws() {
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }

  // At a '"': the string, its closing quote included. `escaped` is set when
  // the content holds a backslash.
  [[gnu::always_inline]] bool string(bool& escaped) {
    ++p_;
    for (;;) {
      skip_plain_ascii();
      if (p_ >= end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        char32_t cp;
        const size_t n = decode_utf8(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0, &cp);
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      escaped = true;
      if (++p_ >= end_) return false;
      switch (*p_) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++p_;
          break;
        case 'u': {
          uint32_t cp;
          if (!hex_escape(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            ++p_;
            uint32_t low;
            if (!hex_escape(low) || low < 0xDC00 || low > 0xDFFF) return false;
          }
          break;
        }
        default: return false;
      }
    }
  }

  bool number() {
    const char* start = p_;
    take('-');
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool exponent = false;
    if (take('.')) {
      if (p_ >= end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (next_is('e') || next_is('E')) {
      exponent = true;
      ++p_;
      if (!take('+')) take('-');
      if (p_ >= end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    // Only exponents and very long digit runs can leave the double range.
    const std::string_view tok(start, static_cast<size_t>(p_ - start));
    if (!exponent && tok.size() < 300) return true;
    return std::isfinite(to_double(tok));
  }

  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  // One whole value whose own nesting depth is `depth` (the document root is
  // 0); `type` tells what it is.
  bool value(int depth, RawType& type) {
    char closers[json::MAX_DEPTH];
    int open = 0;
    bool first = true;
    for (;;) {
      skip_ws();
      if (p_ >= end_) return false;
      RawType t;
      bool opened = false;
      switch (*p_) {
        case '{':
        case '[': {
          if (depth + open >= json::MAX_DEPTH) return false;
          const char closer = *p_ == '{' ? '}' : ']';
          t = closer == '}' ? RawType::Object : RawType::Array;
          ++p_;
          skip_ws();
          if (take(closer)) break;
          closers[open++] = closer;
          if (closer == '}' && !member_key()) return false;
          opened = true;
          break;
        }
        case '"': {
          bool escaped = false;
          if (!string(escaped)) return false;
          t = RawType::String;
          break;
        }
        case 't': if (!word("true")) return false; t = RawType::True; break;
        case 'f': if (!word("false")) return false; t = RawType::False; break;
        case 'n': if (!word("null")) return false; t = RawType::Null; break;
        default:
          if (!number()) return false;
          t = RawType::Number;
          break;
      }
      if (first) type = t;
      first = false;
      if (opened) continue;
      // A value is complete: close every container it completes, and move
      // on to the next element or member.
      for (;;) {
        if (open == 0) return true;
        skip_ws();
        if (take(',')) {
          if (closers[open - 1] == '}' && !member_key()) return false;
          break;
        }
        if (!take(closers[open - 1])) return false;
        --open;
      }
    }
  }

  // A member value of the top-level object: strings and numbers, most of
  // them, are read here directly; containers go through value().
  bool scalar_or_value(RawType& type) {
    if (p_ < end_) {
      if (*p_ == '"') {
        bool escaped = false;
        type = RawType::String;
        return string(escaped);
      }
      if (is_digit(*p_) || *p_ == '-') {
        type = RawType::Number;
        return number();
      }
    }
    return value(1, type);
  }

  // A member's key and the colon after it, with blanks around.
  bool member_key() {
    skip_ws();
    if (!next_is('"')) return false;
    bool escaped = false;
    if (!string(escaped)) return false;
    skip_ws();
    return take(':');
  }

 private:
  // At the 'u' of a \u escape.
  bool hex_escape(uint32_t& cp) {
    if (end_ - p_ < 5) return false;
    cp = 0;
    for (int k = 1; k <= 4; ++k) {
      const int h = hex_digit(p_[k]);
      if (h < 0) return false;
      cp = cp << 4 | static_cast<uint32_t>(h);
    }
    p_ += 5;
    return true;
  }

  // Moves over string content that needs no attention (printable ASCII
  // other than '"' and '\\'), sixteen bytes at a time: most of a property
  // text is such content (names, URLs, keys).
  [[gnu::always_inline]] void skip_plain_ascii() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (end_ - p_ >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                        _mm_cmpeq_epi8(_mm_max_epu8(x, control), control));
      // The high bit of each byte marks the start or middle of a multi-byte
      // character, which the caller validates.
      const int mask = _mm_movemask_epi8(stop) | _mm_movemask_epi8(x);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return;
      ++p_;
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
};

}  // namespace vyr::json

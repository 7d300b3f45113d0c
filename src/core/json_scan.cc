/*
 * Turns what Scanner has already checked into values: number tokens into doubles, with overflow
 * and underflow settled by the token's decimal magnitude, and string content into text with
 * escapes resolved. Both trust their input and do not check digits or bounds again.
 */
#include "core/json_scan.h"

#include <charconv>
#include <system_error>

namespace vyr::json {

namespace {

// The decimal exponent of the first significant digit of a number token
// (validated, not zero): 123.4 gives 2, 0.05 gives -2, 5e-400 gives -400.
long magnitude(std::string_view tok) {
  long exp = 0;
  size_t e = tok.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view es = tok.substr(e + 1);
    bool neg = !es.empty() && es[0] == '-';
    if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
    for (char c : es) {
      exp = exp * 10 + (c - '0');
      if (exp > 100000) break;  // far beyond any double either way
    }
    if (neg) exp = -exp;
    tok = tok.substr(0, e);
  }
  if (!tok.empty() && tok[0] == '-') tok.remove_prefix(1);
  const size_t point = tok.find('.');
  const long int_digits = static_cast<long>(point == std::string_view::npos ? tok.size() : point);
  long pos = 0;  // digit position, counting the point out
  for (char c : tok) {
    if (c == '.') continue;
    // In 0.05, int_digits is 1 and the 5 sits at digit position 2, so the result is 0 + 1 - 1 - 2
    // = -2.
    if (c != '0') return exp + int_digits - 1 - pos;
    ++pos;
  }
  return exp;
}

}  // namespace

double to_double(std::string_view tok) {
  double d = 0;
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
  // On out-of-range, from_chars leaves d unchanged, so the sign and side are settled here: 1e400
  // has magnitude 400 and gives inf, and 1e-400 gives zero.
  if (r.ec == std::errc::result_out_of_range) {
    const bool neg = !tok.empty() && tok[0] == '-';
    if (magnitude(tok) > 0) return neg ? -HUGE_VAL : HUGE_VAL;
    return neg ? -0.0 : 0.0;
  }
  return d;
}

namespace {

// Checked text only: all four bytes are hex digits, so hex_digit never returns -1 here.
uint32_t hex4(const char* p) {
  return static_cast<uint32_t>(hex_digit(p[0]) << 12 | hex_digit(p[1]) << 8 | hex_digit(p[2]) << 4 |
                               hex_digit(p[3]));
}

}  // namespace

std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // Checked content never ends in a lone backslash, so raw[++i] stays in range.
    const char e = raw[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = hex4(raw.data() + i + 1);
        i += 4;
        // i rests on the last hex digit, so a low half starts at i+3; 0xD83D then 0xDE00 gives
        // 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const uint32_t low = hex4(raw.data() + i + 3);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        append_utf8(out, cp);
        break;
      }
      default: out.push_back(e); break;  // " \ /
    }
  }
  return out;
}

}  // namespace vyr::json

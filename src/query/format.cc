/*
 * Renders doubles and texts as fixed debug text. append_float_text takes the shortest round-trip
 * digits from std::to_chars and lays them out in decimal or exponent form. append_quoted_text and
 * quoted_char escape characters through append_escaped, which uses the ICU general category to
 * decide which characters print as themselves. The functions that return a string only wrap the
 * append forms.
 */
#include "query/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include <unicode/uchar.h>

#include "core/utf8.h"

namespace vyr::query {
namespace {

// ASCII is printable from the blank up to, but not including, DEL. Above ASCII, the ICU category
// rules out unassigned, control, format, surrogate, private-use and all separator characters, so a
// no-break space is escaped while the ASCII blank is not.
bool is_printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UNASSIGNED:  // Cn
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case 0: out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (is_printable(c)) {
    append_utf8(out, c);
  } else {
    char hex[16];
    auto r = std::to_chars(hex, hex + sizeof hex, static_cast<uint32_t>(c), 16);
    out += "\\u{";
    out.append(hex, r.ptr);
    out += '}';
  }
}

}  // namespace

void append_float_text(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  // The sign is written before the inf and zero cases so that -inf and -0.0 keep it.
  if (std::signbit(d)) out += '-';
  const double a = std::fabs(d);
  if (std::isinf(a)) {
    out += "inf";
    return;
  }
  if (a == 0.0) {
    out += "0.0";
    return;
  }
  // The shortest round-trip digits come from the scientific form
  // "d.ddde-XX"; the layout is then ours.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  // Scientific to_chars always writes an exponent: 2.5 gives "2.5e+00", so digits become "25" and
  // atoi reads "+00" as 0.
  const size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  const int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  // Magnitudes of 1e16 and above, or below 1e-4, use exponent form: 1.5e-5 prints the digits "15"
  // as "1.5e-5", and to_string writes the exponent with no plus and no leading zeros.
  if (a >= 1e16 || a < 1e-4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp);
    return;
  }
  // 100.0 is "1e+02", so digits is "1", exp is 2 and int_len is 3; the digits are padded to "100"
  // and then ".0" is added. 1234.5 gives digits "12345" and int_len 4, so "1234.5".
  if (exp >= 0) {
    const auto int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    // A negative exponent puts -exp-1 zeros after the point: 0.00125 is "1.25e-03", so "0." then
    // two zeros then "125".
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
}

std::string float_text(double d) {
  std::string out;
  append_float_text(out, d);
  return out;
}

void append_quoted_text(std::string& out, std::string_view s) {
  out += '"';
  size_t pos = 0;
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    // Printable ASCII other than the quote and the backslash is copied byte by byte without
    // decoding.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      ++pos;
      continue;
    }
    char32_t c;
    const size_t len = decode_utf8(s, pos, &c);
    if (len == 0) {
      out += "\\u{fffd}";
      ++pos;
      continue;
    }
    append_escaped(out, c, '"');
    pos += len;
  }
  out += '"';
}

std::string quoted_text(std::string_view s) {
  std::string out;
  append_quoted_text(out, s);
  return out;
}

std::string quoted_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out += '\'';
  return out;
}

}  // namespace vyr::query

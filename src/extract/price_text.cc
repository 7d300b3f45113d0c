#include "extract/price_text.h"

#include <string>
#include <vector>

namespace vyr::extract {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t digits_from(std::string_view s, size_t at) {
  size_t e = at;
  while (e < s.size() && is_digit(s[e])) ++e;
  return e - at;
}

// The byte length of a grouping-only separator at s[at] (apostrophes and the
// spaces shops put between thousands), or 0.
size_t grouping_separator_at(std::string_view s, size_t at) {
  const std::string_view rest = s.substr(at);
  if (rest.starts_with(' ') || rest.starts_with('\'')) return 1;
  for (std::string_view sep : {std::string_view("\u00A0"), std::string_view("\u202F"), std::string_view("\u2009"),
                               std::string_view("\u2019")})
    if (rest.starts_with(sep)) return sep.size();
  return 0;
}

struct Group {
  std::string_view digits;
  char separator_before;  // ',' or '.', 'g' for a grouping-only one, 0 for the first group
};

}  // namespace

std::optional<Decimal> read_price_text(std::string_view text, uint8_t minor_units) {
  size_t i = 0;
  while (i < text.size() && !is_digit(text[i])) ++i;
  if (i == text.size()) return std::nullopt;
  const size_t first = i;

  std::vector<Group> groups;
  size_t n = digits_from(text, i);
  groups.push_back({text.substr(i, n), 0});
  i += n;
  while (i < text.size()) {
    const char c = text[i];
    if ((c == ',' || c == '.') && i + 1 < text.size() && is_digit(text[i + 1])) {
      n = digits_from(text, i + 1);
      groups.push_back({text.substr(i + 1, n), c});
      i += 1 + n;
      continue;
    }
    // A space or apostrophe joins only a group of exactly three digits to a
    // group that could lead a grouped number: "9 800" is one amount, while
    // "2 x 4.99" or "10 12" are two.
    const size_t sep = grouping_separator_at(text, i);
    if (sep == 0 || groups.back().digits.size() > 3 || groups.back().separator_before == ',' ||
        groups.back().separator_before == '.')
      break;
    n = digits_from(text, i + sep);
    if (n != 3) break;
    groups.push_back({text.substr(i + sep, n), 'g'});
    i += sep + n;
  }

  // The decimal point is the last "," or "." when the rules above say so.
  size_t point = groups.size();
  for (size_t k = groups.size(); k-- > 1;) {
    const char sep = groups[k].separator_before;
    if (sep != ',' && sep != '.') continue;
    if (k + 1 != groups.size()) break;  // a mark before further groups groups them
    const size_t d = groups[k].digits.size();
    if (d != 3) {
      point = k;
    } else {
      // Three digits: the point when a mark of the other kind came first,
      // or, in a three-decimal currency, when no mark of the same kind did.
      bool same_before = false;
      for (size_t j = 1; j < k; ++j) {
        const char other = groups[j].separator_before;
        if ((other == ',' || other == '.') && other != sep) point = k;
        same_before = same_before || other == sep;
      }
      if (minor_units == 3 && !same_before) point = k;
    }
    break;
  }

  std::string number;
  // ".75 €" and "$.75": a point straight before the first digit is a decimal
  // point with no whole part.
  if (point == groups.size() && groups.size() == 1 && first > 0 && text[first - 1] == '.') number = "0.";
  for (size_t k = 0; k < groups.size(); ++k) {
    if (k == point) number.push_back('.');
    number.append(groups[k].digits);
  }
  return Decimal::parse(number);
}

}  // namespace vyr::extract

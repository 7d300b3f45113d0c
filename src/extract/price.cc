#include "extract/price.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>

#include <emmintrin.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/utf8.h"
#include "extract/currency.h"
#include "extract/price_text.h"
#include "extract/text.h"

namespace vyr::extract {

namespace {

// Only these mark a number as a price. The fullwidth dollar and yen signs are
// left out on purpose: CJK pages use them in running text far more often
// than next to prices.
bool is_currency_sign(UChar32 c) {
  return c == 0x24 || (c >= 0xA2 && c <= 0xA5) || (c >= 0x20A0 && c <= 0x20BF) || c == 0x5143 || c == 0x5186 ||
         c == 0x5706 || c == 0x5713 || c == 0xC6D0 || c == 0xFDFC;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool starts_with_ignore_case(std::string_view s, size_t at, std::string_view prefix) {
  if (at > s.size() || s.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(s[at + i]) != ascii_lower(prefix[i])) return false;
  return true;
}

// Position of the first "</name" (case-insensitive) at or after `from`.
size_t find_closing_tag(std::string_view page, size_t from, std::string_view name) {
  while (from < page.size()) {
    const void* hit = std::memchr(page.data() + from, '<', page.size() - from);
    if (hit == nullptr) return std::string_view::npos;
    const size_t lt = static_cast<size_t>(static_cast<const char*>(hit) - page.data());
    if (lt + 1 < page.size() && page[lt + 1] == '/' && starts_with_ignore_case(page, lt + 2, name)) return lt;
    from = lt + 1;
  }
  return std::string_view::npos;
}

// Finds the page's '<' and '>' bytes from bit masks of 64-byte blocks, so
// that stepping from one tag to the next, which is most of the walk over
// markup, takes a few bit operations instead of a search call.
class AngleFinder {
 public:
  explicit AngleFinder(std::string_view page) : s_(page.data()), n_(page.size()) {}

  // Position of the first `c` ('<' or '>') at or after `from`, or the size.
  size_t next(char c, size_t from) {
    while (from < n_) {
      const size_t b = from / 64;
      if (b != block_) load(b);
      const uint64_t m = (c == '<' ? lt_ : gt_) >> (from % 64);
      if (m != 0) return from + static_cast<size_t>(__builtin_ctzll(m));
      from = (b + 1) * 64;
    }
    return n_;
  }

 private:
  void load(size_t b) {
    block_ = b;
    const size_t at = b * 64;
    const char* p = s_ + at;
    alignas(16) char tail[64];
    if (n_ - at < 64) {
      // The last, partial block: the bytes past the end match nothing.
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, p, n_ - at);
      p = tail;
    }
    lt_ = gt_ = 0;
    const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      lt_ |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lt)))) << (16 * k);
      gt_ |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, gt)))) << (16 * k);
    }
  }

  const char* s_;
  size_t n_;
  size_t block_ = SIZE_MAX;
  uint64_t lt_ = 0, gt_ = 0;
};

// The characters a shopper could see. Script and style elements are dropped
// whole; any other tag (comments and doctype included) becomes one space, so
// that text on both sides of a tag does not run together. Attribute values
// never reach the text, and character references stay undecoded. `out` must
// have room for page.size() bytes, which the text never exceeds (each tag
// of at least two bytes becomes one); returns the text's length.
size_t visible_text_into(std::string_view page, char* out) {
  AngleFinder find(page);
  size_t len = 0;
  size_t i = 0;
  while (i < page.size()) {
    const size_t lt = find.next('<', i);
    if (lt - i <= 16 && i + 16 <= page.size()) {
      // Most runs between tags are a few bytes of white space: one 16-byte
      // move instead of a library call. What it writes past the run stays
      // within page.size(), since the text is never ahead of the page.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + len),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(page.data() + i)));
    } else {
      std::memcpy(out + len, page.data() + i, lt - i);
    }
    len += lt - i;
    if (lt == page.size()) break;
    // Both skipped elements begin with an "s": most tags are settled by one test.
    if (lt + 1 < page.size() && ascii_lower(page[lt + 1]) == 's') {
      if (auto end = skip_block(page, lt, "script")) {
        i = *end;
        continue;
      }
      if (auto end = skip_block(page, lt, "style")) {
        i = *end;
        continue;
      }
    }
    const size_t gt = find.next('>', lt + 1);
    i = gt == page.size() ? page.size() : gt + 1;
    out[len++] = ' ';
  }
  return len;
}

// The nearest character before `pos` that is not white space, or -1.
// Ill-formed bytes decode as negative values, which are never currency signs.
// Each character is decoded from a window of at most 4 bytes, so offsets stay
// small whatever the page size. `start` receives that character's position.
UChar32 previous_visible_char(std::string_view text, size_t pos, size_t* start = nullptr) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  while (pos > 0) {
    const size_t base = pos >= 4 ? pos - 4 : 0;
    auto i = static_cast<int32_t>(pos - base);
    UChar32 c;
    U8_PREV(s + base, 0, i, c);
    pos = base + static_cast<size_t>(i);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      if (start != nullptr) *start = pos;
      return c;
    }
  }
  return -1;
}

// The nearest character at or after `pos` that is not white space, or -1;
// `start` receives its position.
UChar32 next_visible_char(std::string_view text, size_t pos, size_t* start = nullptr) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  while (pos < text.size()) {
    const auto length = static_cast<int32_t>(std::min<size_t>(text.size() - pos, 4));
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(s + pos, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      if (start != nullptr) *start = pos;
      return c;
    }
    pos += static_cast<size_t>(i);
  }
  return -1;
}

// The whole part of an amount run ("1,299.00" -> 1299, "1.299" -> 1299,
// "12,5" -> 12). One or two digits after the last separator are decimals;
// anything else is digit grouping. Separators at the end of the run belong to
// the surrounding prose ("Now $1,299.00, was ..."), not to the number, so
// they are set aside before the last separator is looked for.
std::optional<uint64_t> whole_part(std::string_view run) {
  while (!run.empty() && !is_ascii_digit(run.back())) run.remove_suffix(1);
  const size_t last_sep = run.find_last_of(",.");
  if (last_sep != std::string_view::npos) {
    size_t decimals = 0;
    for (size_t i = last_sep + 1; i < run.size(); ++i) decimals += is_ascii_digit(run[i]) ? 1 : 0;
    if (decimals == 1 || decimals == 2) run = run.substr(0, last_sep);
  }
  uint64_t value = 0;
  bool any = false;
  for (char c : run) {
    if (!is_ascii_digit(c)) continue;
    any = true;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (!any) return std::nullopt;
  return value;
}

bool is_amount_char(char c) { return is_ascii_digit(c) || c == ',' || c == '.'; }

// Counts the amount run once when its whole part can be a price: small
// numbers are quantities and ratings, and 1900 to 2100 are years.
void count_run(std::string_view run, std::unordered_map<uint64_t, uint32_t>& counts) {
  if (auto amount = whole_part(run)) {
    if (*amount >= 10 && (*amount < 1900 || *amount > 2100)) ++counts[*amount];
  }
}

// An amount run begins at a digit and takes every digit, "," and "." after
// it; the runs with a currency sign as the nearest visible character before
// or after them are counted.
void count_runs_by_scan(std::string_view text, std::unordered_map<uint64_t, uint32_t>& counts) {
  size_t j = 0;
  while (j < text.size()) {
    if (!is_ascii_digit(text[j])) {
      ++j;
      continue;
    }
    size_t e = j;
    while (e < text.size() && is_amount_char(text[e])) ++e;
    if (is_currency_sign(previous_visible_char(text, j)) || is_currency_sign(next_visible_char(text, e)))
      count_run(text.substr(j, e - j), counts);
    j = e;
  }
}

// Calls f with the position of every byte of `text` that is one of `bytes`,
// in order, sixteen bytes at a time, until f returns false.
template <size_t N, class F>
void for_each_byte_of(std::string_view text, const char (&bytes)[N], F&& f) {
  const char* s = text.data();
  const size_t n = text.size();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i any = _mm_setzero_si128();
    for (char b : bytes) any = _mm_or_si128(any, _mm_cmpeq_epi8(block, _mm_set1_epi8(b)));
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(any)); mask != 0; mask &= mask - 1)
      if (!f(i + static_cast<size_t>(__builtin_ctz(mask)))) return;
  }
  for (; i < n; ++i)
    if (std::find(std::begin(bytes), std::end(bytes), s[i]) != std::end(bytes) && !f(i)) return;
}

// The runs count_runs_by_scan counts, found from the signs instead of from
// every number: the run whose last character is the sign's nearest visible
// character before it, and the run that begins at its nearest visible
// character after it. `text` must be valid UTF-8.
void count_runs_near_signs(std::string_view text, std::unordered_map<uint64_t, uint32_t>& counts) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // A run between two signs is reached from both; the second reach comes
  // right after the first.
  size_t last_run = std::string_view::npos;
  auto take = [&](size_t j, size_t e) {
    if (j == last_run) return;
    last_run = j;
    count_run(text.substr(j, e - j), counts);
  };
  // "$" and the lead bytes of the signs' UTF-8 forms: C2 for U+00A2-A5, E2
  // for U+20A0-20BF, E5 for the CJK signs, EC for U+C6D0, EF for U+FDFC.
  for_each_byte_of(text, {'$', '\xC2', '\xE2', '\xE5', '\xEC', '\xEF'}, [&](size_t p) {
    const auto length = static_cast<int32_t>(std::min<size_t>(text.size() - p, 4));
    int32_t after = 0;
    UChar32 c;
    U8_NEXT(bytes + p, after, length, c);
    if (!is_currency_sign(c)) return true;
    // A run cannot begin with "," or ".", and it ends only where its
    // characters do: the one before the sign ends at that sign's nearest
    // character, its start is the first digit of the stretch of amount
    // characters that ends there.
    size_t q = 0;
    if (previous_visible_char(text, p, &q) >= 0 && is_amount_char(text[q])) {
      size_t b = q;
      while (b > 0 && is_amount_char(text[b - 1])) --b;
      while (b < q && !is_ascii_digit(text[b])) ++b;
      if (is_ascii_digit(text[b])) take(b, q + 1);
    }
    size_t r = 0;
    if (next_visible_char(text, p + static_cast<size_t>(after), &r) >= 0 && is_ascii_digit(text[r])) {
      size_t e = r;
      while (e < text.size() && is_amount_char(text[e])) ++e;
      take(r, e);
    }
    return true;
  });
}

// A currency written as a word or local sign right after an amount in the
// visible text ("45,00 zł", "829,99 EUR", "12 000 тг"), or as a code right
// before one ("CHF 12.90"): the first such amount decides. The words are
// those that name one currency only; "kr" or a bare "$" name several.
std::optional<Currency> currency_next_to_amounts(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> WORDS[] = {
      {"z\u0142", "PLN"},  {"Z\u0142", "PLN"}, {"K\u010D", "CZK"}, {"Lei", "RON"}, {"lei", "RON"},
      {"\u0442\u0433", "KZT"}, {"\u20B8", "KZT"}, {"\u0440\u0443\u0431", "RUB"}, {"\u0420\u0443\u0431", "RUB"},
      {"\uC6D0", "KRW"}, {"Ft", "HUF"}, {"\u20BA", "TRY"}, {"\u20B4", "UAH"}, {"\u0433\u0440\u043D", "UAH"},
  };
  // Codes written in running text: only those that are no English word,
  // since "TOP 10", "ALL 3", "TRY 30 days" or "WORLD CUP 2022" name none.
  static constexpr std::string_view TEXT_CODES[] = {
      "AED", "ARS", "AUD", "BGN", "BRL", "CHF", "CLP", "CNY", "COP", "CZK", "DKK", "EUR", "GBP", "HKD", "HUF",
      "IDR", "ILS", "INR", "JPY", "KRW", "KZT", "MXN", "MYR", "NOK", "NZD", "PHP", "PLN", "RON", "RSD", "RUB",
      "SAR", "SEK", "SGD", "THB", "TWD", "UAH", "USD", "VND", "ZAR",
  };
  auto text_code = [&](std::string_view letters) -> std::optional<Currency> {
    for (std::string_view code : TEXT_CODES)
      if (code == letters) return find_currency(code);
    return std::nullopt;
  };
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto skip_space = [&](size_t i) {
    while (i < text.size()) {
      if (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r') {
        ++i;
      } else if (text.substr(i).starts_with("\u00A0")) {
        i += 2;
      } else {
        break;
      }
    }
    return i;
  };
  size_t j = 0;
  while (j < text.size()) {
    if (!is_ascii_digit(text[j])) {
      ++j;
      continue;
    }
    const size_t start = j;
    while (j < text.size() && (is_amount_char(text[j]) || text[j] == '\'')) ++j;
    const std::string_view after = text.substr(skip_space(j));
    for (const auto& [word, code] : WORDS) {
      // A word ends where letters do: "Ft" is not "Fta".
      if (after.starts_with(word) && (after.size() == word.size() || !is_letter(after[word.size()])))
        return find_currency(code);
    }
    if (after.size() >= 3 && is_upper(after[0]) && is_upper(after[1]) && is_upper(after[2]) &&
        (after.size() == 3 || !is_letter(after[3]))) {
      if (std::optional<Currency> c = text_code(after.substr(0, 3))) return c;
    }
    // A code before the amount: "CHF 12.90", "EUR 5".
    size_t b = start;
    while (b > 0 && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    if (b >= 3 && b < start && is_upper(text[b - 1]) && is_upper(text[b - 2]) && is_upper(text[b - 3]) &&
        (b == 3 || !is_letter(text[b - 4]))) {
      if (std::optional<Currency> c = text_code(text.substr(b - 3, 3))) return c;
    }
  }
  return std::nullopt;
}


// Currency signs written as character references in the visible text
// ("&#8364; 3,95", "&euro;", "&#x24;") decoded in place, so that they count
// as the signs they show; every other reference stays as it is. A sign's
// UTF-8 form is never longer than its reference. Returns the new length.
size_t decode_sign_references(char* text, size_t len) {
  static constexpr std::pair<std::string_view, UChar32> NAMED[] = {
      {"euro;", 0x20AC}, {"pound;", 0xA3}, {"yen;", 0xA5}, {"cent;", 0xA2}, {"dollar;", 0x24},
  };
  const std::string_view all(text, len);
  size_t w = 0, r = 0;
  while (r < len) {
    const void* hit = std::memchr(text + r, '&', len - r);
    const size_t amp = hit == nullptr ? len : static_cast<size_t>(static_cast<const char*>(hit) - text);
    std::memmove(text + w, text + r, amp - r);
    w += amp - r;
    r = amp;
    if (r == len) break;
    UChar32 c = -1;
    size_t end = r + 1;
    if (end < len && text[end] == '#') {
      ++end;
      const bool hex = end < len && (text[end] == 'x' || text[end] == 'X');
      if (hex) ++end;
      const size_t digits = end;
      uint32_t v = 0;
      while (end < len && end - digits < 7) {
        const char d = text[end];
        int k = -1;
        if (d >= '0' && d <= '9') k = d - '0';
        else if (hex && d >= 'a' && d <= 'f') k = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F') k = d - 'A' + 10;
        if (k < 0) break;
        v = v * (hex ? 16 : 10) + static_cast<uint32_t>(k);
        ++end;
      }
      if (end > digits && (v == 0x24 || is_currency_sign(static_cast<UChar32>(v)))) {
        c = static_cast<UChar32>(v);
        if (end < len && text[end] == ';') ++end;
      }
    } else {
      for (const auto& [name, sign] : NAMED)
        if (all.substr(r + 1).starts_with(name)) {
          c = sign;
          end = r + 1 + name.size();
          break;
        }
    }
    if (c < 0) {
      text[w++] = text[r++];
      continue;
    }
    uint8_t utf8[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(utf8, n, c);  // a sign's code point: valid, at most 3 bytes
    std::memcpy(text + w, utf8, static_cast<size_t>(n));
    w += static_cast<size_t>(n);
    r = end;
  }
  return w;
}

// The region of the page's language, two capital letters: from the html
// element's lang ("en-US"), else og:locale ("en_US"); empty when neither
// names one.
std::string page_region(std::string_view html) {
  auto region_of = [](std::string_view tag) -> std::string {
    for (std::string_view name : {std::string_view("lang="), std::string_view("content=")}) {
      size_t at = 0;
      while ((at = tag.find(name, at)) != std::string_view::npos) {
        // "lang=" must be the attribute's whole name, not "xml:lang=" or "hreflang=".
        const bool whole = at == 0 || tag[at - 1] == ' ' || tag[at - 1] == '\t' || tag[at - 1] == '\n';
        at += name.size();
        if (!whole) continue;
        const char q = at < tag.size() ? tag[at] : 0;
        const size_t open = q == '"' || q == '\'' ? at + 1 : at;
        size_t end = open;
        while (end < tag.size() && end - open < 16 && (std::isalnum(static_cast<unsigned char>(tag[end])) ||
                                                       tag[end] == '-' || tag[end] == '_'))
          ++end;
        const std::string_view value = tag.substr(open, end - open);
        const size_t sep = value.find_first_of("-_");
        if (sep == std::string_view::npos || value.size() - sep - 1 != 2) return {};
        std::string region(value.substr(sep + 1));
        for (char& ch : region) {
          if (!std::isalpha(static_cast<unsigned char>(ch))) return {};
          ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        return region;
      }
    }
    return {};
  };
  // The html element opens before the body: its tag is among the page's first bytes.
  const std::string_view head = html.substr(0, 8192);
  for (size_t at = 0; (at = head.find('<', at)) != std::string_view::npos; ++at) {
    if (!starts_with_ignore_case(head, at + 1, "html") || at + 5 >= head.size() ||
        std::isalnum(static_cast<unsigned char>(head[at + 5])))
      continue;
    const size_t gt = head.find('>', at);
    // Attribute names in any case: the tag is read lowered.
    std::string tag(head.substr(at, gt == std::string_view::npos ? std::string_view::npos : gt - at));
    for (char& ch : tag) ch = ascii_lower(ch);
    if (size_t lang = tag.find("lang="); lang != std::string_view::npos) {
      if (std::string region = region_of(std::string_view(tag).substr(lang > 0 ? lang - 1 : 0)); !region.empty())
        return region;
    }
    break;
  }
  for (size_t at = 0; (at = find_text(html, "og:locale", at)) != std::string_view::npos; at += 9) {
    if (at + 9 < html.size() && html[at + 9] == ':') continue;  // og:locale:alternate
    const size_t lt = html.rfind('<', at);
    const size_t gt = html.find('>', at);
    if (lt == std::string_view::npos || gt == std::string_view::npos) break;
    const std::string_view tag = html.substr(lt, gt - lt);
    const size_t content = tag.find("content=");
    if (content == std::string_view::npos) continue;
    if (std::string region = region_of(tag.substr(content - 1)); !region.empty()) return region;
  }
  return {};
}

// The currency a sign that several currencies share ("$", "kr", "Rs") means
// next to the page's first amount that has one, told by the page's region;
// nothing without a region, or for a region that uses another sign.
std::optional<Currency> currency_of_shared_sign(std::string_view text, std::string_view region) {
  if (region.size() != 2) return std::nullopt;
  struct Family {
    std::string_view signs[3];
    std::pair<std::string_view, std::string_view> by_region[13];
  };
  static constexpr Family FAMILIES[] = {
      {{"$"},
       {{"US", "USD"}, {"CA", "CAD"}, {"AU", "AUD"}, {"NZ", "NZD"}, {"SG", "SGD"}, {"HK", "HKD"}, {"MX", "MXN"},
        {"AR", "ARS"}, {"CL", "CLP"}, {"CO", "COP"}, {"UY", "UYU"}, {"TW", "TWD"}}},
      {{"kr.", "kr", "Kr"}, {{"SE", "SEK"}, {"NO", "NOK"}, {"DK", "DKK"}, {"IS", "ISK"}}},
      {{"Rs.", "Rs", "\u20A8"}, {{"IN", "INR"}, {"PK", "PKR"}, {"LK", "LKR"}, {"NP", "NPR"}}},
  };
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto decide = [&](const Family& f) -> std::optional<Currency> {
    for (const auto& [r, code] : f.by_region)
      if (r == region) return find_currency(code);
    return std::nullopt;
  };
  size_t j = 0;
  while (j < text.size()) {
    if (!is_ascii_digit(text[j])) {
      ++j;
      continue;
    }
    const size_t start = j;
    while (j < text.size() && is_amount_char(text[j])) ++j;
    size_t a = j;
    while (a < text.size() && is_space(text[a])) ++a;
    if (text.substr(a).starts_with("\u00A0")) a += 2;
    size_t b = start;
    while (b > 0 && is_space(text[b - 1])) --b;
    if (b >= 2 && text.substr(b - 2, 2) == "\u00A0") b -= 2;
    for (const Family& f : FAMILIES) {
      for (std::string_view sign : f.signs) {
        if (sign.empty()) continue;
        // After the amount: the sign ends where letters do ("12 kr", not "12 krone").
        const std::string_view after = text.substr(a);
        const bool follows = after.starts_with(sign) &&
                             (after.size() == sign.size() || !is_letter(after[sign.size()]));
        // Before it: no letter joins the sign ("$5", not "NT$5" or "R$5").
        const bool leads = b >= sign.size() && text.substr(b - sign.size(), sign.size()) == sign &&
                           (b == sign.size() || !is_letter(text[b - sign.size() - 1]));
        if (follows || leads) return decide(f);
      }
    }
  }
  return std::nullopt;
}

// The text of the quoted value that opens within `window`, right after a
// currency key: a JSON member's (`: "EUR"`) or a meta tag's (` content="EUR"`).
// Cut at the window's end when it closes beyond it; nothing when the value
// is no quoted text (a number, an object) or another key follows.
std::optional<std::string_view> value_after_key(std::string_view window) {
  size_t i = 0;
  auto skip_space = [&] {
    while (i < window.size() && (window[i] == ' ' || window[i] == '\t' || window[i] == '\n' || window[i] == '\r')) ++i;
  };
  skip_space();
  if (i < window.size() && window[i] == ':') {
    ++i;
    skip_space();
  } else if (starts_with_ignore_case(window, i, "content=")) {
    i += 8;
  } else {
    return std::nullopt;
  }
  if (i >= window.size() || (window[i] != '"' && window[i] != '\'')) return std::nullopt;
  const size_t open = i + 1;
  const size_t close = window.find(window[i], open);
  return window.substr(open, close == std::string_view::npos ? std::string_view::npos : close - open);
}

// The currency a key's value names: the whole value in any letter case
// ("usd"), or a code written in capitals inside a longer value ("xUSDx").
std::optional<Currency> currency_in_value(std::string_view value) {
  if (std::optional<Currency> whole = find_currency(value)) return whole;
  auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  for (size_t k = 0; k + 3 <= value.size(); ++k) {
    if (!is_upper(value[k]) || !is_upper(value[k + 1]) || !is_upper(value[k + 2])) continue;
    if (std::optional<Currency> code = find_currency(value.substr(k, 3))) return code;
  }
  return std::nullopt;
}

// The first currency key whose value, opening within 16 bytes of it, names
// an ISO 4217 code.
std::optional<Currency> currency_from_keys(std::string_view page) {
  // JSON keys first, then the Open Graph and product meta tags' property
  // names, whose content attribute follows. Only the value is read: a
  // window running past it would find "SCR" in a following "</script>".
  for (std::string_view key : {std::string_view("\"priceCurrency\""), std::string_view("\"currency_code\""),
                               std::string_view("\"currency\""), std::string_view(":price:currency\"")}) {
    const size_t at = find_text(page, key);
    if (at == std::string_view::npos) continue;
    if (std::optional<std::string_view> value = value_after_key(page.substr(at + key.size(), 16))) {
      if (std::optional<Currency> code = currency_in_value(*value)) return code;
    }
  }
  return std::nullopt;
}

// The currency of the first unambiguous sign in `page`, in the order below.
std::optional<Currency> currency_from_signs(std::string_view page) {
  // The signs in order of precedence: the first one found anywhere decides.
  // Each sign is also found written as a character reference ("&#8364;"),
  // which the page shows as the sign.
  static constexpr std::pair<std::string_view, std::string_view> SIGNS[] = {
      {"\u20AC", "EUR"}, {"&euro;", "EUR"}, {"&#8364;", "EUR"}, {"&#x20AC;", "EUR"}, {"&#x20ac;", "EUR"},
      {"\u00A3", "GBP"}, {"&pound;", "GBP"}, {"&#163;", "GBP"},  {"&#xA3;", "GBP"},   {"&#xa3;", "GBP"},
      {"\u20AA", "ILS"}, {"&#8362;", "ILS"}, {"\u20B9", "INR"},  {"&#8377;", "INR"},  {"\u20A9", "KRW"},
      {"&#8361;", "KRW"}, {"NT$", "TWD"},     {"NT\uFF04", "TWD"}, {"\u20BD", "RUB"},   {"&#8381;", "RUB"},
  };
  constexpr unsigned FIRST_CURRENCY = 0x1F;  // the euro's forms: nothing outranks them
  // One pass notes every sign present instead of one search per sign: each
  // begins with one of four bytes.
  unsigned seen = 0;
  static_assert(std::size(SIGNS) <= 32, "one bit per sign");
  for_each_byte_of(page, {'\xE2', '\xC2', 'N', '&'}, [&](size_t at) {
    const std::string_view rest = page.substr(at);
    for (size_t k = 0; k < std::size(SIGNS); ++k)
      if (rest.starts_with(SIGNS[k].first)) seen |= 1U << k;
    return (seen & FIRST_CURRENCY) == 0;
  });
  for (size_t k = 0; k < std::size(SIGNS); ++k)
    if ((seen & (1U << k)) != 0) return find_currency(SIGNS[k].second);
  return std::nullopt;
}

// Whether a minus sign ('-' or U+2212) stands before the text's first digit:
// the text reader takes the digits alone, and "-12" is not 12. A sign after
// a digit ("12,-", "10 - 20") says something else.
bool is_negative_text(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') return false;
    if (c == '-' || text.substr(i).starts_with("\xE2\x88\x92")) return true;
  }
  return false;
}

// The structured price as an exact decimal. Strings are read as a shopper
// reads them (read_price_text: "USD 1,299.00" is 1299.00, "349,95" is
// 349.95, a range "12.99-15.99" is its first amount). Numbers are read from
// their canonical text, so a float prints as it would in the graph ("12.0")
// and exponents fail.
// Nothing for a negative amount, which no shopper pays: a refund or a
// discount's own line, never the price.
std::optional<Decimal> parse_price(const json::Value& v, uint8_t minor_units) {
  std::optional<Decimal> p;
  if (v.is_string()) {
    if (is_negative_text(v.as_string())) return std::nullopt;
    p = read_price_text(v.as_string(), minor_units);
  } else if (v.is_number()) {
    p = Decimal::parse(json::to_text(v));
  }
  if (p && p->is_negative()) return std::nullopt;
  return p;
}

// Whole amounts print without decimals; others with the currency's minor
// unit's digits ("12.50", "1.250" for a three-decimal currency).
std::string format_price(const Decimal& major, uint8_t minor_units) {
  if (minor_units == 0) return major.to_string(0);
  const Decimal r = major.round_dp(minor_units);
  return r.is_integral() ? r.to_string(0) : r.to_string(minor_units);
}

uint64_t power_of_ten(uint8_t digits) {
  uint64_t p = 1;
  for (uint8_t i = 0; i < digits; ++i) p *= 10;
  return p;
}

}  // namespace

std::optional<size_t> skip_block(std::string_view page, size_t lt, std::string_view name) {
  if (lt >= page.size() || page[lt] != '<' || !starts_with_ignore_case(page, lt + 1, name)) return std::nullopt;
  const size_t gt = page.find('>', lt + 1 + name.size());
  if (gt == std::string_view::npos || gt + 1 == page.size()) return page.size();
  const size_t close = find_closing_tag(page, gt + 1, name);
  if (close == std::string_view::npos) return page.size();
  const size_t close_gt = page.find('>', close + 2 + name.size());
  return close_gt == std::string_view::npos ? page.size() : close_gt + 1;
}

std::string visible_text(std::string_view page) {
  std::string text(page.size(), '\0');
  text.resize(visible_text_into(page, text.data()));
  return text;
}

PriceScale PriceScale::from_html(std::string_view html) {
  PriceScale scale;
  // The text lives only while the page is scanned: pages up to a few
  // megabytes reuse this thread's buffer, so their text is written into
  // memory already at hand.
  constexpr size_t KEPT = size_t{4} << 20;
  thread_local std::unique_ptr<char[]> kept;
  std::unique_ptr<char[]> own;
  char* buffer;
  if (html.size() <= KEPT) {
    if (!kept) kept = std::make_unique_for_overwrite<char[]>(KEPT);
    buffer = kept.get();
  } else {
    own = std::make_unique_for_overwrite<char[]>(html.size());
    buffer = own.get();
  }
  const std::string_view text(buffer, decode_sign_references(buffer, visible_text_into(html, buffer)));
  // A well-formed text reads the same from either side of a sign, so the few
  // signs can lead to their neighbouring numbers; ill-formed bytes could
  // decode differently backwards and forwards, so such pages take every
  // number in turn and look at both its sides instead.
  if (is_valid_utf8(text)) {
    count_runs_near_signs(text, scale.counts_);
  } else {
    count_runs_by_scan(text, scale.counts_);
  }
  std::optional<Currency> page_currency = currency_from_keys(html);
  if (!page_currency) page_currency = currency_from_signs(html);
  // Words next to amounts are the weakest evidence: read only when neither
  // a currency key nor a sign named the currency, and a sign that several
  // currencies share only when the page's region tells which.
  if (!page_currency) page_currency = currency_next_to_amounts(text);
  if (!page_currency) page_currency = currency_of_shared_sign(text, page_region(html));
  if (const std::optional<Currency>& c = page_currency) {
    scale.currency_ = c->code;
    scale.minor_units_ = c->minor_units;
  }
  return scale;
}

bool PriceScale::is_repeated(uint64_t amount) const {
  const auto it = counts_.find(amount);
  return it != counts_.end() && it->second >= 2;
}

std::optional<PriceVerdict> PriceScale::verdict(const json::Value* price, const std::optional<Decimal>& reference,
                                                std::string_view own_currency, PriceUnit record_unit) const {
  if (price == nullptr) return std::nullopt;
  // The record's own currency outranks the page's.
  Currency currency{currency_, minor_units_};
  if (std::optional<Currency> own = find_currency(own_currency)) currency = *own;
  const std::optional<Decimal> p = parse_price(*price, currency.minor_units);
  // Shops write a price of 0 for "no price": out of stock, on request, or
  // not loaded yet. Nobody pays it, so it is no price at all; nor is a
  // negative amount (parse_price).
  if (!p || p->is_zero()) return std::nullopt;

  std::optional<Decimal> major;
  uint32_t score = 0;
  PriceUnit unit = PriceUnit::Unknown;
  // A reference amount in major units settles the unit on its own: the
  // price is in cents when it lies within half the reference of 100 times
  // it, in major units when within a hundredth of it. Overflow fails a test.
  if (reference && *reference > Decimal()) {
    const Decimal& h = *reference;
    if (auto hundred = h.mul(100)) {
      if (auto diff = p->sub(*hundred); diff && diff->abs() < h.div2()) {
        major = p->div100();
        score = 3;
        unit = PriceUnit::Minor;
      }
    }
    if (!major) {
      if (auto diff = p->sub(h); diff && diff->abs() < h.div100()) {
        major = *p;
        score = 3;
        unit = PriceUnit::Major;
      }
    }
  }
  // Page evidence: the price as shown (rounded, since the page shows whole
  // parts) or, for a whole number of major units, the price in cents.
  if (!major && has_amounts()) {
    if (auto k = decimal_to_u64_round(*p)) {
      if (has_amount(*k)) {
        major = *p;
        score = is_repeated(*k) ? 3 : 2;
        unit = PriceUnit::Major;
      } else if (*p >= Decimal::from_u64(100) && p->div100().is_integral()) {
        const Decimal hundredth = p->div100();
        if (auto k2 = decimal_to_u64_round(hundredth); k2 && has_amount(*k2)) {
          major = hundredth;
          score = is_repeated(*k2) ? 3 : 2;
          unit = PriceUnit::Minor;
        }
      }
    }
  }
  if (!major) {
    major = record_unit == PriceUnit::Minor && p->is_integral() ? p->div100() : *p;
    score = 0;
  }

  PriceVerdict v;
  v.price = format_price(*major, currency.minor_units);
  v.currency = currency.code;
  v.score = score;
  v.scale = currency.minor_units;
  v.unit = unit;
  if (auto minor = major->mul(power_of_ten(currency.minor_units))) v.cents = minor->round_dp(0).to_i64().value_or(0);
  return v;
}

void PriceVerdict::write_into(json::Object& props) const {
  // Set in key order, so that members usually go on at the end.
  props.reserve(props.size() + 6);
  if (!currency.empty()) props.set("currency", json::Value(currency));
  props.set("price", json::Value(price));
  props.set("price_cents", json::Value(cents));
  props.set("price_confident", json::Value(score > 1));
  props.set("price_scale", json::Value(static_cast<uint64_t>(scale)));
  props.set("price_score", json::Value(static_cast<uint64_t>(score)));
}

json::Object normalized_price_map(const json::Value& record, const json::Value* price, const PriceScale& scale,
                                  const std::optional<Decimal>& reference) {
  json::Object props = record.is_object() ? record.as_object() : json::Object();
  if (auto v = scale.verdict(price, reference)) v->write_into(props);
  return props;
}

std::string with_normalized_price(const json::Value& record, const json::Value* price, const PriceScale& scale,
                                  const std::optional<Decimal>& reference) {
  std::string out;
  write_with_normalized_price(record, price, scale, reference, out);
  return out;
}

void write_with_normalized_price(const json::Value& record, const json::Value* price, const PriceScale& scale,
                                 const std::optional<Decimal>& reference, std::string& out, PriceUnit record_unit) {
  json::Object verdict;
  if (auto v = scale.verdict(price, reference, {}, record_unit)) v->write_into(verdict);
  static const json::Object NO_MEMBERS;
  write_merged_json(record.is_object() ? record.as_object() : NO_MEMBERS, verdict, out);
}

}  // namespace vyr::extract

/*
 * Looks up an ISO 4217 code in a sorted constant table and returns its entry with the number of
 * decimal digits its prices carry. A compile-time check keeps the table in code order, which the
 * bisection in find_currency needs. Before searching, the lookup trims ASCII white space and folds
 * letters to upper case.
 */
#include "extract/currency.h"

#include <algorithm>
#include <array>

namespace vyr::extract {

namespace {

// ISO 4217 List One, sorted by code. TWD and IDR are listed by ISO with two
// decimals, but their prices are quoted in whole units in practice and the
// graph has always stored them with none; that is kept.
constexpr std::array<Currency, 169> CURRENCIES = {{
    {"AED", 2}, {"AFN", 2}, {"ALL", 2}, {"AMD", 2}, {"ANG", 2}, {"AOA", 2}, {"ARS", 2}, {"AUD", 2}, {"AWG", 2},
    {"AZN", 2}, {"BAM", 2}, {"BBD", 2}, {"BDT", 2}, {"BGN", 2}, {"BHD", 3}, {"BIF", 0}, {"BMD", 2}, {"BND", 2},
    {"BOB", 2}, {"BOV", 2}, {"BRL", 2}, {"BSD", 2}, {"BTN", 2}, {"BWP", 2}, {"BYN", 2}, {"BZD", 2}, {"CAD", 2},
    {"CDF", 2}, {"CHE", 2}, {"CHF", 2}, {"CHW", 2}, {"CLF", 4}, {"CLP", 0}, {"CNY", 2}, {"COP", 2}, {"COU", 2},
    {"CRC", 2}, {"CUC", 2}, {"CUP", 2}, {"CVE", 2}, {"CZK", 2}, {"DJF", 0}, {"DKK", 2}, {"DOP", 2}, {"DZD", 2},
    {"EGP", 2}, {"ERN", 2}, {"ETB", 2}, {"EUR", 2}, {"FJD", 2}, {"FKP", 2}, {"GBP", 2}, {"GEL", 2}, {"GHS", 2},
    {"GIP", 2}, {"GMD", 2}, {"GNF", 0}, {"GTQ", 2}, {"GYD", 2}, {"HKD", 2}, {"HNL", 2}, {"HTG", 2}, {"HUF", 2},
    {"IDR", 0}, {"ILS", 2}, {"INR", 2}, {"IQD", 3}, {"IRR", 2}, {"ISK", 0}, {"JMD", 2}, {"JOD", 3}, {"JPY", 0},
    {"KES", 2}, {"KGS", 2}, {"KHR", 2}, {"KMF", 0}, {"KPW", 2}, {"KRW", 0}, {"KWD", 3}, {"KYD", 2}, {"KZT", 2},
    {"LAK", 2}, {"LBP", 2}, {"LKR", 2}, {"LRD", 2}, {"LSL", 2}, {"LYD", 3}, {"MAD", 2}, {"MDL", 2}, {"MGA", 2},
    {"MKD", 2}, {"MMK", 2}, {"MNT", 2}, {"MOP", 2}, {"MRU", 2}, {"MUR", 2}, {"MVR", 2}, {"MWK", 2}, {"MXN", 2},
    {"MXV", 2}, {"MYR", 2}, {"MZN", 2}, {"NAD", 2}, {"NGN", 2}, {"NIO", 2}, {"NOK", 2}, {"NPR", 2}, {"NZD", 2},
    {"OMR", 3}, {"PAB", 2}, {"PEN", 2}, {"PGK", 2}, {"PHP", 2}, {"PKR", 2}, {"PLN", 2}, {"PYG", 0}, {"QAR", 2},
    {"RON", 2}, {"RSD", 2}, {"RUB", 2}, {"RWF", 0}, {"SAR", 2}, {"SBD", 2}, {"SCR", 2}, {"SDG", 2}, {"SEK", 2},
    {"SGD", 2}, {"SHP", 2}, {"SLE", 2}, {"SLL", 2}, {"SOS", 2}, {"SRD", 2}, {"SSP", 2}, {"STN", 2}, {"SVC", 2},
    {"SYP", 2}, {"SZL", 2}, {"THB", 2}, {"TJS", 2}, {"TMT", 2}, {"TND", 3}, {"TOP", 2}, {"TRY", 2}, {"TTD", 2},
    {"TWD", 0}, {"TZS", 2}, {"UAH", 2}, {"UGX", 0}, {"USD", 2}, {"USN", 2}, {"UYI", 0}, {"UYU", 2}, {"UYW", 4},
    {"UZS", 2}, {"VED", 2}, {"VES", 2}, {"VND", 0}, {"VUV", 0}, {"WST", 2}, {"XAF", 0}, {"XCD", 2}, {"XCG", 2},
    {"XOF", 0}, {"XPF", 0}, {"YER", 2}, {"ZAR", 2}, {"ZMW", 2}, {"ZWG", 2}, {"ZWL", 2},
}};

// Strict order also rejects duplicate codes. If the declared array size exceeds the entries
// listed, the trailing default entries have empty codes and fail this check. More entries than the
// size do not compile.
constexpr bool sorted_by_code() {
  for (size_t i = 1; i < CURRENCIES.size(); ++i)
    if (!(CURRENCIES[i - 1].code < CURRENCIES[i].code)) return false;
  return true;
}
static_assert(sorted_by_code(), "the table is searched by bisection");

// Vertical tab is not treated as space, so a code next to one is not found.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

std::optional<Currency> find_currency(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // Exactly three characters must remain after trimming. A digit, symbol or non-ASCII byte among
  // them ends the lookup, so "US$" finds nothing, while " chf\n" finds CHF with 2 digits.
  if (text.size() != 3) return std::nullopt;
  char upper[3];
  for (size_t i = 0; i < 3; ++i) {
    const char c = text[i];
    if (c >= 'a' && c <= 'z') {
      upper[i] = static_cast<char>(c - ('a' - 'A'));
    } else if (c >= 'A' && c <= 'Z') {
      upper[i] = c;
    } else {
      return std::nullopt;
    }
  }
  const std::string_view code(upper, 3);
  // lower_bound yields the first entry not below the key. An unlisted code such as "XAU" lands on
  // another entry or on the end, hence the equality check that follows.
  const auto it = std::lower_bound(CURRENCIES.begin(), CURRENCIES.end(), code,
                                   [](const Currency& c, std::string_view k) { return c.code < k; });
  if (it == CURRENCIES.end() || it->code != code) return std::nullopt;
  // The table's own entry is returned, so its code views static storage and not the local upper
  // buffer.
  return *it;
}

}  // namespace vyr::extract

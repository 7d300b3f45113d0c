/*
 * Checks find_currency on a table of strings. Codes match in any case after surrounding spaces,
 * and come back in upper case with their count of minor units. Anything else gives none: a wrong
 * length, non-letters, or codes the table marks as not currencies.
 */
#include "extract/currency.h"

#include <string_view>

#include <gtest/gtest.h>

namespace vyr::extract {
namespace {

TEST(Currency, FindsActiveIsoCodesInAnyCase) {
  const struct {
    std::string_view text, code;
    int minor_units;  // -1: not a currency
  } cases[] = {
      {"USD", "USD", 2}, {"pln", "PLN", 2}, {" Chf ", "CHF", 2}, {"CLP", "CLP", 0}, {"isk", "ISK", 0},
      {"KWD", "KWD", 3}, {"JPY", "JPY", 0}, {"TWD", "TWD", 0}, {"IDR", "IDR", 0},  {"ZAR", "ZAR", 2},
      {"AED", "AED", 2}, {"ZWL", "ZWL", 2}, {"XXX", "", -1},   {"XAU", "", -1},    {"ABC", "", -1},
      {"US", "", -1},    {"USDX", "", -1},  {"U$D", "", -1},   {"€", "", -1},      {"", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Currency> found = find_currency(c.text);
    ASSERT_EQ(found.has_value(), c.minor_units >= 0);
    if (!found) continue;
    EXPECT_EQ(found->code, c.code);
    EXPECT_EQ(found->minor_units, c.minor_units);
  }
}

}  // namespace
}  // namespace vyr::extract

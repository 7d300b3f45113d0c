#include "extract/price_text.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vyr::extract {
namespace {

TEST(PriceText, ReadsTheFirstAmountAsAShopperDoes) {
  const struct {
    std::string_view text;
    std::optional<std::string_view> amount;
  } cases[] = {
      {"349,95", "349.95"},
      {"1.299,00 €", "1299.00"},
      {"1,299", "1299"},
      {"$1,299.00", "1299.00"},
      {"10,75 € 11,95 €", "10.75"},  // two amounts never join
      {"12.99-15.99", "12.99"},
      {"109€109€109", "109"},
      {"123,456.789 OMR", "123456.789"},  // another mark before: the last is the point
      {"$ 1.144.000", "1144000"},
      {"34.992001", "34.992001"},  // more than three digits: a decimal fraction
      {"CHF 1'049,95", "1049.95"},
      {"Běžná cena 9 800 Kč", "9800"},
      {"399 167.00 руб 420 176.16 руб", "399167.00"},
      {"9\u00A0800,50 €", "9800.50"},
      {"2 x 4.99", "2"},  // a space joins only a three-digit group
      {"1250 000", "1250"},
      {"$.75", "0.75"},
      {"$1,299.", "1299"},  // a mark at the end belongs to the prose
      {"call us", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999999999999999", std::nullopt},  // beyond 96 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Decimal> got = read_price_text(c.text);
    ASSERT_EQ(got.has_value(), c.amount.has_value());
    if (got) {
      EXPECT_EQ(got->to_string(), *c.amount);
    }
  }
}

TEST(PriceText, ALoneMarkBeforeThreeDigitsIsTheDecimalPointOfAThreeDecimalCurrency) {
  const struct {
    std::string_view text;
    uint8_t minor_units;
    std::string_view amount;
  } cases[] = {
      {"423.923 KD", 3, "423.923"},
      {"423,923 KD", 3, "423.923"},
      {"423.923 KD", 2, "423923"},
      {"1,423.923 KD", 3, "1423.923"},
      {"1.423.923", 3, "1423923"},  // two like marks group thousands
      {"1 423,923", 3, "1423.923"},
      {"12.5", 3, "12.5"},
      {"30,000", 0, "30000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Decimal> got = read_price_text(c.text, c.minor_units);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->to_string(), c.amount);
  }
}

}  // namespace
}  // namespace vyr::extract

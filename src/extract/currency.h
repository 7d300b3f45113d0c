// ISO 4217 currency codes: the active list, with each currency's minor unit.
// Pure lookups over a static table: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vyr::extract {

struct Currency {
  std::string_view code;  // upper case, static storage
  uint8_t minor_units;    // digits after the decimal point: 0, 2, 3 or 4
};

// The active ISO 4217 currency named by `text`: exactly three ASCII letters
// in any case, white space around them ignored ("usd", " CHF "). Codes
// without a minor unit (precious metals, test and fund units such as XAU,
// XTS, XXX) are not prices' currencies and are not found.
std::optional<Currency> find_currency(std::string_view text);

}  // namespace vyr::extract

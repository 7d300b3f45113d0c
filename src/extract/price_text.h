// Reading a price text the way a shopper reads it: "349,95 €" is 349.95,
// "1.299,00" is 1299.00, "$1,299" is 1299, "12.99-15.99" is 12.99.
//
// The first amount of the text counts, and nothing ever joins two amounts:
// an amount is one run of digits whose groups are separated by single
// separators (",", ".", an apostrophe, or a space before a group of exactly
// three digits). Which separator is the decimal point:
// - the last "," or "." when one, two, or more than three digits follow it;
// - with exactly three digits after it, the last one when a separator of the
//   other kind came before it ("123,456.789"), and a thousands separator
//   otherwise ("1,299", "1.144.000");
// - apostrophes and spaces only ever group thousands.
// In a currency with three minor-unit digits (KWD, BHD, OMR, JOD, TND, LYD,
// IQD) a lone "," or "." before exactly three digits is the decimal point:
// "423.923 KD" is 423.923. Elsewhere it stays a thousands separator, also in
// structured data: none of the 804 structured price strings of the corpus
// and the product benchmark reads otherwise ("30,000원" is thirty thousand).
// Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "extract/decimal.h"

namespace vyr::extract {

// The first amount in `text`, or nothing when the text holds no digit or the
// amount does not fit a Decimal. `minor_units` are the currency's (ISO 4217).
std::optional<Decimal> read_price_text(std::string_view text, uint8_t minor_units = 2);

}  // namespace vyr::extract

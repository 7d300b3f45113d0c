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
// Pure functions: safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "extract/decimal.h"

namespace vyr::extract {

// The first amount in `text`, or nothing when the text holds no digit or the
// amount does not fit a Decimal.
std::optional<Decimal> read_price_text(std::string_view text);

}  // namespace vyr::extract

// price_text < texts > amounts
//
// Reads one price text per line (as a shop page writes it: "1.299,00 €",
// "US$ 12.99") and prints, one line each, the amount vyr stores for it when
// the text is a record's price field, or an empty line when no amount is
// read. The texts are read as they would be on a page with no visible
// evidence, so the reading of the text alone decides.
#include <iostream>
#include <string>

#include "core/json.h"
#include "extract/price.h"

int main() {
  std::ios::sync_with_stdio(false);
  const vyr::extract::PriceScale scale = vyr::extract::PriceScale::empty();
  std::string line;
  while (std::getline(std::cin, line)) {
    const vyr::json::Value text(line);
    if (auto verdict = scale.verdict(&text)) std::cout << verdict->price;
    std::cout << '\n';
  }
  return 0;
}

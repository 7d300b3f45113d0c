// price_text < texts > amounts
//
// Reads one price text per line (as a shop page writes it: "1.299,00 €",
// "US$ 12.99") and prints, one line each, the amount read from it, or an
// empty line when the text holds none. This is the reading every string
// price field goes through before its unit and currency are decided.
#include <iostream>
#include <string>

#include "extract/price_text.h"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (auto amount = vyr::extract::read_price_text(line)) std::cout << amount->to_string();
    std::cout << '\n';
  }
  return 0;
}

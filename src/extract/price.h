// Price-scale detection. A structured price field says 1299 or 12.99 and
// never which unit it means; the page's visible text shows the price the way
// the shopper sees it, next to a currency sign. A PriceScale gathers that
// evidence once per page; each extractor then asks it for a verdict on every
// structured price it reads from the same page and writes the verdict into
// the record's properties.
//
// A PriceScale is built on the extraction thread, then only read: it is safe
// to share between threads once built, and owns all its data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json.h"
#include "extract/decimal.h"

namespace vyr::extract {

// What a price field is written in: cents-like minor units (read as a
// hundredth) or major units; Unknown when nothing on the page decided it.
// One record writes all its prices in one unit, so the unit one of them
// shows stands for those that show none.
enum class PriceUnit : uint8_t { Unknown, Major, Minor };

// The decision for one price field.
struct PriceVerdict {
  std::string price;           // major units: "12.99", "12", "1300"
  std::string_view currency;   // ISO 4217 code (static text): the record's own, else the page's; may be empty
  int64_t cents = 0;           // minor units; 0 when they do not fit
  uint32_t score = 0;          // 0 (a guess), 2 (seen on the page) or 3 (seen twice, or matched a reference)
  uint8_t scale = 2;           // minor-unit digits of the currency (ISO 4217): 0, 2 or 3
  PriceUnit unit = PriceUnit::Unknown;  // how the field was read, when evidence decided it

  // Inserts or replaces "price", "price_cents", "price_scale", "currency"
  // (only when known), "price_confident" and "price_score".
  void write_into(json::Object& props) const;
};

class PriceScale {
 public:
  // No evidence: verdicts score 0 unless a reference amount decides.
  static PriceScale empty() { return PriceScale(); }

  // Amounts shown next to a currency sign in the page's visible text (script
  // and style contents, tags and attribute values excluded), and the page
  // currency read from the raw text. Never fails; any bytes are accepted.
  static PriceScale from_html(std::string_view html);

  // The verdict on `price` (the record's price field; nullptr when absent).
  // `reference` is an amount in major units known to belong to the same
  // record; only the storefront extractor has one. Nothing when the value is
  // absent, neither a string nor a number, holds no exact decimal, or is
  // zero or negative.
  // `own_currency` is the record's own currency text (priceCurrency); when it
  // names an ISO 4217 code, it outranks the page currency. `record_unit` is
  // the unit another price of the same record showed: a whole amount with no
  // evidence of its own is read in it (score 0 all the same).
  std::optional<PriceVerdict> verdict(const json::Value* price,
                                      const std::optional<Decimal>& reference = std::nullopt,
                                      std::string_view own_currency = {},
                                      PriceUnit record_unit = PriceUnit::Unknown) const;

  bool has_amounts() const { return !counts_.empty(); }
  bool has_amount(uint64_t amount) const { return counts_.contains(amount); }
  bool is_repeated(uint64_t amount) const;
  size_t amount_count() const { return counts_.size(); }
  // An ISO 4217 code ("USD", "CHF", ...), or empty.
  std::string_view currency() const { return currency_; }

 private:
  // Occurrences per amount: the keys are the page's amounts, those counted
  // twice or more its repeated amounts.
  std::unordered_map<uint64_t, uint32_t> counts_;
  std::string_view currency_;
  uint8_t minor_units_ = 2;
};

// Whether an element named `name` (ASCII case-insensitive, a prefix match on
// the tag name) opens at page[lt] == '<', and if so the position just after
// its end: its closing tag's ">", or the end of the page when it is never
// closed.
std::optional<size_t> skip_block(std::string_view page, size_t lt, std::string_view name);

// The characters of `page` a shopper could see, as the price scale reads
// them: script and style elements dropped whole, any other tag one space.
std::string visible_text(std::string_view page);

// A copy of `record`'s members (an empty object when it is not an object)
// with the verdict on `price` written in when there is one. The record's own
// price member survives unless its key is "price".
json::Object normalized_price_map(const json::Value& record, const json::Value* price, const PriceScale& scale,
                                  const std::optional<Decimal>& reference = std::nullopt);

// The compact JSON text of normalized_price_map.
std::string with_normalized_price(const json::Value& record, const json::Value* price, const PriceScale& scale,
                                  const std::optional<Decimal>& reference = std::nullopt);
// The same text, appended to `out`.
void write_with_normalized_price(const json::Value& record, const json::Value* price, const PriceScale& scale,
                                 const std::optional<Decimal>& reference, std::string& out,
                                 PriceUnit record_unit = PriceUnit::Unknown);

}  // namespace vyr::extract

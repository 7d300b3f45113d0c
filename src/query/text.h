// Text as string predicates see it: full Unicode lower-casing, and the
// characters FUZZY pairs up. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vyr::query {

// Whether the text shares a pair of consecutive characters (Unicode scalar
// values) with the needle; a needle of fewer than two characters must occur
// whole (the empty needle always does).
bool fuzzy_contains(std::string_view haystack, std::string_view needle);

// The byte length of the character at `at`, as FUZZY splits texts: a byte
// that does not start a well-formed UTF-8 sequence counts as one character.
// (Stored texts are well-formed; only a query's own bytes may not be.)
size_t fuzzy_char_len(std::string_view s, size_t at);

// The full Unicode lower-case form (root locale, context-sensitive final
// sigma included) of UTF-8 text, written over `out`.
void to_lower(std::string_view text, std::string& out);
// The full Unicode upper-case form (root locale), written over `out`.
void to_upper(std::string_view text, std::string& out);

}  // namespace vyr::query

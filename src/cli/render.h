// Query results as a shell user sees them: an aligned table for a terminal,
// CSV and JSON Lines for pipes. Pure functions of the result; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "query/value.h"

namespace vyr::cli {

// Terminal columns the UTF-8 text takes, a user-perceived character
// (grapheme cluster) at a time: an emoji shown as a picture counts two
// however many code points make it (ZWJ sequences, flags, keycaps, VS16,
// skin tones); in any other cluster East Asian wide and fullwidth
// characters count two, combining marks and format characters none, every
// other character one. Bytes that are not UTF-8 count one each.
size_t display_width(std::string_view text);

// The longest prefix of `text` (whole clusters) that fits in `width`
// columns together with a trailing "…", followed by "…"; `text` itself when
// it fits. A cut value never passes for a whole one.
std::string fit_to_width(std::string_view text, size_t width);

// `text` with nothing left that could drive a terminal: tabs and line
// breaks become spaces, ESC "\e", other C0 controls and DEL "\x07", C1
// controls and the bidirectional marks "\u009b", "\u202e", and each byte
// that is not UTF-8 "\xff".
std::string visible_text(std::string_view text);

// Cells wider than this are cut.
inline constexpr size_t MAX_CELL_WIDTH = 40;

// Columns separated by " | " under a header line and a "-+-" rule, every
// column padded to its widest cell by display width; numbers right-aligned
// (and the header of a column holding only numbers), nulls empty, texts as
// visible_text shows them. A `max_cell_width` of 0 cuts nothing.
// Without `header`, the rows alone.
std::string render_table(const query::QueryResult& result, size_t max_cell_width = MAX_CELL_WIDTH,
                         bool header = true);

// RFC 4180: a header row, then one row per result row, "\r\n" after each;
// fields quoted when they hold a comma, quote or line break. Nulls are empty;
// lists and node references are written as their JSON text.
std::string render_csv(const query::QueryResult& result, bool header = true);

// Tab-separated values: a header row, then one row per result row, "\n"
// after each; a tab, line break or backslash inside a value written as
// "\t", "\n", "\r", "\\". Nulls are empty; lists and node references are
// written as their JSON text.
std::string render_tsv(const query::QueryResult& result, bool header = true);

// One JSON object per row, keys in column order, "\n" after each. A node
// reference is {"idx", "kind", "name"}, as the Python module returns it;
// NaN and infinities become null.
std::string render_json_lines(const query::QueryResult& result);

}  // namespace vyr::cli

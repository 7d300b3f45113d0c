/*
 * Renders query results as an aligned table, CSV, TSV or JSON Lines, and measures text in terminal
 * columns for the table. Text is split into grapheme clusters by a per-thread ICU break iterator,
 * or into code points when ICU fails, and each cluster is sized from its code points' categories
 * and East Asian width, with emoji sequences fixed at two. The table passes every cell through
 * visible_text and fit_to_width before measuring it, so the padding matches what is printed.
 */
#include "cli/render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "core/json.h"
#include "query/format.h"

namespace vyr::cli {
namespace {

// Zero for combining and format characters, which draw on or between their neighbours; two for
// wide and fullwidth ones; one for all others, ambiguous-width characters included.
size_t char_width(UChar32 c) {
  const int8_t category = u_charType(c);
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) return 0;
  // Hangul medial vowels and final consonants join the preceding syllable.
  if (c >= 0x1160 && c <= 0x11FF) return 0;
  const int eaw = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  return eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH ? 2 : 1;
}

// Steps over one character at `pos`: its width and byte length.
std::pair<size_t, size_t> next_char(std::string_view text, size_t pos) {
  int32_t i = static_cast<int32_t>(pos);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  const size_t len = static_cast<size_t>(i) - pos;
  // U8_NEXT leaves c negative on an ill-formed sequence, and such a sequence is counted as one
  // column.
  return {c < 0 ? 1 : char_width(c), len};
}

bool is_regional_indicator(UChar32 c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// The columns one user-perceived character (a grapheme cluster) takes. An
// emoji shown as a picture takes two, however many code points make it (a
// family joined by ZWJ, a flag's two regional indicators, a keycap or a
// text symbol asked for as a picture with VS16, a skin tone); any other
// cluster takes what its code points take one by one, which is what
// terminals do with halfwidth sound marks and conjoining jamo.
size_t cluster_width(std::string_view cluster) {
  UChar32 first = -1;
  bool joined = false, picture = false;
  size_t sum = 0;
  for (size_t pos = 0; pos < cluster.size();) {
    int32_t i = static_cast<int32_t>(pos);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(cluster.data()), i, static_cast<int32_t>(cluster.size()), c);
    // first stays negative only when the cluster starts with an ill-formed byte, and the emoji
    // checks below are then skipped.
    if (pos == 0) first = c;
    joined = joined || c == 0x200D;
    picture = picture || c == 0xFE0F;
    sum += c < 0 ? 1 : char_width(c);
    pos = static_cast<size_t>(i);
  }
  if (first < 0) return sum;
  // A flag is two regional indicators and a family is several emoji joined together; summing their
  // parts would give more, but either returns 2.
  if (picture || is_regional_indicator(first) || u_hasBinaryProperty(first, UCHAR_EMOJI_PRESENTATION) ||
      (joined && u_hasBinaryProperty(first, UCHAR_EXTENDED_PICTOGRAPHIC)))
    return 2;
  return sum;
}

struct BreakIteratorClose {
  void operator()(UBreakIterator* b) const noexcept { ubrk_close(b); }
};

// Calls f(cluster) for each grapheme cluster of `text`, in order. Bytes that
// are not UTF-8 are clusters of their own, one byte each.
template <class F>
void for_each_cluster(std::string_view text, F f) {
  // One iterator per thread, kept: opening one loads its rules.
  thread_local std::unique_ptr<UBreakIterator, BreakIteratorClose> breaks = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, BreakIteratorClose> b(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    // If ICU cannot open the iterator it stays null for this thread, and every call then takes the
    // code-point fallback below.
    if (U_FAILURE(status)) b.reset();
    return b;
  }();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = breaks ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status) : nullptr;
  if (ut && U_SUCCESS(status)) ubrk_setUText(breaks.get(), ut, &status);
  if (!ut || U_FAILURE(status)) {
    // No break rules: a code point at a time.
    for (size_t pos = 0; pos < text.size();) {
      const size_t len = next_char(text, pos).second;
      f(text.substr(pos, len));
      pos += len;
    }
  } else {
    // Native indexes of a UTF-8 UText are byte offsets.
    for (int32_t start = ubrk_first(breaks.get()), end = ubrk_next(breaks.get()); end != UBRK_DONE;
         start = end, end = ubrk_next(breaks.get()))
      f(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  }
  // The text object is closed on every call, whichever branch ran; only the iterator is kept.
  if (ut) utext_close(ut);
}

bool is_plain_ascii(std::string_view text) {
  // Tab and other control characters fail this test, so only text in which every byte is one
  // printable column takes the fast path.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";

void append_json(const query::Value& value, std::string& out);

void append_json_list(const query::List& list, std::string& out) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    append_json(list[i], out);
  }
  out += ']';
}

void append_json(const query::Value& value, std::string& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no infinity or NaN, so those are written as null.
          if (std::isfinite(v)) {
            json::write_double(v, out);
          } else {
            out += "null";
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          json::write_string(v, out);
        } else if constexpr (std::is_same_v<T, query::List>) {
          append_json_list(v, out);
        } else if constexpr (std::is_same_v<T, query::Map>) {
          out += '{';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            json::write_string(v[i].key, out);
            out += ':';
            append_json(v[i].value, out);
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, query::RelRef>) {
          out += "{\"type\":";
          json::write_string(v.type, out);
          out += ",\"start\":" + std::to_string(v.start) + ",\"end\":" + std::to_string(v.end) + '}';
        } else {
          // The one alternative left is written with its idx, kind and name.
          out += "{\"idx\":" + std::to_string(v.idx) + ",\"kind\":";
          json::write_string(v.kind, out);
          out += ",\"name\":";
          json::write_string(v.name, out);
          out += '}';
        }
      },
      value.v);
}

// A value as one line of plain text: what a table or CSV cell shows.
std::string plain_text(const query::Value& value) {
  // Strings come back as they are, and numbers and booleans as their text; null becomes an empty
  // cell, and lists, maps and references fall through to their JSON form.
  if (const auto* s = std::get_if<std::string>(&value.v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&value.v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value.v)) return query::float_text(*d);
  if (const auto* b = std::get_if<bool>(&value.v)) return *b ? "true" : "false";
  if (value.is_null()) return {};
  std::string out;
  append_json(value, out);
  return out;
}

bool is_number(const query::Value& value) {
  return std::holds_alternative<int64_t>(value.v) || std::holds_alternative<double>(value.v);
}

void pad(std::string& out, size_t columns) { out.append(columns, ' '); }

void append_csv_field(std::string_view field, std::string& out) {
  // A field is quoted only when it has to be: one without comma, quote or line break is copied
  // bare, while a"b becomes "a""b".
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

size_t display_width(std::string_view text) {
  if (is_plain_ascii(text)) return text.size();
  size_t width = 0;
  for_each_cluster(text, [&](std::string_view cluster) { width += cluster_width(cluster); });
  return width;
}

std::string fit_to_width(std::string_view text, size_t width) {
  // Text that already fits comes back unchanged, with no ellipsis.
  if (display_width(text) <= width) return std::string(text);
  if (width == 0) return {};
  size_t used = 0;
  size_t kept = 0;
  bool full = false;
  for_each_cluster(text, [&](std::string_view cluster) {
    const size_t w = cluster_width(cluster);
    // One column is held back for the ellipsis, and once one cluster does not fit no later one is
    // kept, so the result is a prefix. At width 5, "abcdefg" keeps "abcd" plus the ellipsis; "a"
    // followed by wide characters keeps "a" and one wide character (3 columns), because the next
    // would need 3+2+1 = 6.
    if (full || used + w + 1 > width) {
      full = true;
      return;
    }
    used += w;
    kept += cluster.size();
  });
  return std::string(text.substr(0, kept)).append(ELLIPSIS);
}

std::string visible_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[16];
  // Walks the text by code points so the result stays on one line and no byte can act on the
  // terminal: tabs and line or paragraph breaks become spaces, control characters and invalid
  // bytes become escapes, and everything else is copied.
  for (size_t pos = 0; pos < text.size();) {
    int32_t i = static_cast<int32_t>(pos);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    const size_t len = static_cast<size_t>(i) - pos;
    if (c < 0) {
      // A byte that is not UTF-8 may still be a C1 control to a terminal.
      for (size_t k = 0; k < len; ++k) {
        // Each byte of an ill-formed sequence is escaped on its own, as \x and two hex digits.
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[pos + k]));
        out += buf;
      }
    } else if (c == '\n' || c == '\r' || c == '\t' || c == 0x2028 || c == 0x2029) {
      out += ' ';
    } else if (c == 0x1B) {
      out += "\\e";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else if ((c >= 0x80 && c < 0xA0) || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
               (c >= 0x2066 && c <= 0x2069)) {
      // C1 controls, and the marks that reorder the text around them.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

// Every cell is built first, with the header as row 0, so column widths are known before any line
// is written.
std::string render_table(const query::QueryResult& result, size_t max_cell_width, bool header) {
  const size_t ncols = result.columns.size();
  struct Cell {
    std::string text;
    size_t width = 0;
    bool right = false;
  };
  std::vector<std::vector<Cell>> rows;
  rows.reserve(result.rows.size() + 1);
  std::vector<size_t> widths(ncols, 0);
  const auto add = [&](std::vector<Cell>& row, size_t col, std::string text, bool right) {
    text = visible_text(text);
    if (max_cell_width != 0) text = fit_to_width(text, max_cell_width);
    const size_t w = display_width(text);
    widths[col] = std::max(widths[col], w);
    row.push_back({std::move(text), w, right});
  };
  // A column of numbers (nulls aside) has its header over the digits too.
  std::vector<bool> numeric(ncols, false), mixed(ncols, false);
  for (const auto& values : result.rows) {
    // A column is right-aligned in its header only if it holds a number and nothing else but
    // nulls; cells past the end of a short row are not judged.
    for (size_t c = 0; c < ncols && c < values.size(); ++c) {
      if (is_number(values[c])) {
        numeric[c] = true;
      } else if (!values[c].is_null()) {
        mixed[c] = true;
      }
    }
  }
  rows.emplace_back();
  // Header cells are measured like data cells, so a long column name widens its column.
  for (size_t c = 0; c < ncols; ++c) add(rows.back(), c, result.columns[c], numeric[c] && !mixed[c]);
  if (!header) std::fill(widths.begin(), widths.end(), 0);  // the rows alone set the widths
  for (const auto& values : result.rows) {
    rows.emplace_back();
    for (size_t c = 0; c < ncols; ++c) {
      if (c < values.size()) {
        add(rows.back(), c, plain_text(values[c]), is_number(values[c]));
      } else {
        // Missing trailing values become empty, left-aligned cells.
        add(rows.back(), c, {}, false);
      }
    }
  }
  std::string out;
  const auto emit = [&](const std::vector<Cell>& row) {
    for (size_t c = 0; c < ncols; ++c) {
      if (c) out += " | ";
      // Never negative: widths[c] is the largest width added for the column, and row 0, whose
      // widths were cleared with no header, is printed only with one.
      const size_t gap = widths[c] - row[c].width;
      // Numbers are padded on the left so their digits line up on the right edge.
      if (row[c].right) pad(out, gap);
      out += row[c].text;
      // The last column is not padded: no trailing blanks.
      if (!row[c].right && c + 1 < ncols) pad(out, gap);
    }
    out += '\n';
  };
  if (header) {
    emit(rows[0]);
    // The rule under the header joins with -+- so its joints fall under the | separators.
    for (size_t c = 0; c < ncols; ++c) {
      if (c) out += "-+-";
      out.append(widths[c], '-');
    }
    out += '\n';
  }
  for (size_t r = 1; r < rows.size(); ++r) emit(rows[r]);
  return out;
}

// Rows end in CR LF; a missing value is an empty field, just like a null.
std::string render_csv(const query::QueryResult& result, bool header) {
  std::string out;
  if (header) {
    for (size_t c = 0; c < result.columns.size(); ++c) {
      if (c) out += ',';
      append_csv_field(result.columns[c], out);
    }
    out += "\r\n";
  }
  for (const auto& values : result.rows) {
    for (size_t c = 0; c < result.columns.size(); ++c) {
      if (c) out += ',';
      if (c < values.size()) append_csv_field(plain_text(values[c]), out);
    }
    out += "\r\n";
  }
  return out;
}

std::string render_tsv(const query::QueryResult& result, bool header) {
  std::string out;
  // Tab, line breaks and backslash are written as backslash escapes, so each row stays on one
  // line: a tab inside a value becomes the two characters \t, and a backslash becomes two.
  const auto field = [&](std::string_view text) {
    for (char c : text) {
      switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
      }
    }
  };
  if (header) {
    for (size_t c = 0; c < result.columns.size(); ++c) {
      if (c) out += '\t';
      field(result.columns[c]);
    }
    out += '\n';
  }
  for (const auto& values : result.rows) {
    for (size_t c = 0; c < result.columns.size(); ++c) {
      if (c) out += '\t';
      if (c < values.size()) field(plain_text(values[c]));
    }
    out += '\n';
  }
  return out;
}

// One JSON object per row, with keys in column order; a missing value is written as null.
std::string render_json_lines(const query::QueryResult& result) {
  std::string out;
  for (const auto& values : result.rows) {
    out += '{';
    for (size_t c = 0; c < result.columns.size(); ++c) {
      if (c) out += ',';
      json::write_string(result.columns[c], out);
      out += ':';
      if (c < values.size()) {
        append_json(values[c], out);
      } else {
        out += "null";
      }
    }
    out += "}\n";
  }
  return out;
}

}  // namespace vyr::cli

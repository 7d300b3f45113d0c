#include "cli/render.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/json.h"
#include "query/format.h"

namespace vyr::cli {
namespace {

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
  return {c < 0 ? 1 : char_width(c), len};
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
          if (std::isfinite(v)) {
            json::write_double(v, out);
          } else {
            out += "null";
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          json::write_string(v, out);
        } else if constexpr (std::is_same_v<T, query::List>) {
          append_json_list(v, out);
        } else {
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

std::string one_line(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  return text;
}

void pad(std::string& out, size_t columns) { out.append(columns, ' '); }

void append_csv_field(std::string_view field, std::string& out) {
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
  size_t width = 0;
  for (size_t pos = 0; pos < text.size();) {
    const auto [w, len] = next_char(text, pos);
    width += w;
    pos += len;
  }
  return width;
}

std::string fit_to_width(std::string_view text, size_t width) {
  if (display_width(text) <= width) return std::string(text);
  if (width == 0) return {};
  size_t used = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const auto [w, len] = next_char(text, pos);
    if (used + w + 1 > width) break;
    used += w;
    pos += len;
  }
  return std::string(text.substr(0, pos)).append(ELLIPSIS);
}

std::string render_table(const query::QueryResult& result, size_t max_cell_width) {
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
    text = fit_to_width(one_line(std::move(text)), max_cell_width);
    const size_t w = display_width(text);
    widths[col] = std::max(widths[col], w);
    row.push_back({std::move(text), w, right});
  };
  // A column of numbers (nulls aside) has its header over the digits too.
  std::vector<bool> numeric(ncols, false), mixed(ncols, false);
  for (const auto& values : result.rows) {
    for (size_t c = 0; c < ncols && c < values.size(); ++c) {
      if (is_number(values[c])) {
        numeric[c] = true;
      } else if (!values[c].is_null()) {
        mixed[c] = true;
      }
    }
  }
  rows.emplace_back();
  for (size_t c = 0; c < ncols; ++c) add(rows.back(), c, result.columns[c], numeric[c] && !mixed[c]);
  for (const auto& values : result.rows) {
    rows.emplace_back();
    for (size_t c = 0; c < ncols; ++c) {
      if (c < values.size()) {
        add(rows.back(), c, plain_text(values[c]), is_number(values[c]));
      } else {
        add(rows.back(), c, {}, false);
      }
    }
  }
  std::string out;
  const auto emit = [&](const std::vector<Cell>& row) {
    for (size_t c = 0; c < ncols; ++c) {
      if (c) out += " | ";
      const size_t gap = widths[c] - row[c].width;
      if (row[c].right) pad(out, gap);
      out += row[c].text;
      // The last column is not padded: no trailing blanks.
      if (!row[c].right && c + 1 < ncols) pad(out, gap);
    }
    out += '\n';
  };
  emit(rows[0]);
  for (size_t c = 0; c < ncols; ++c) {
    if (c) out += "-+-";
    out.append(widths[c], '-');
  }
  out += '\n';
  for (size_t r = 1; r < rows.size(); ++r) emit(rows[r]);
  return out;
}

std::string render_csv(const query::QueryResult& result) {
  std::string out;
  for (size_t c = 0; c < result.columns.size(); ++c) {
    if (c) out += ',';
    append_csv_field(result.columns[c], out);
  }
  out += "\r\n";
  for (const auto& values : result.rows) {
    for (size_t c = 0; c < result.columns.size(); ++c) {
      if (c) out += ',';
      if (c < values.size()) append_csv_field(plain_text(values[c]), out);
    }
    out += "\r\n";
  }
  return out;
}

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

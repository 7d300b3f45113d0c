/*
 * Turns page URLs and JSON image values into usable URL text. url_origin and absolutize_url work
 * on raw URL bytes, and from_image_node digs one image URL out of a nested JSON value.
 * extract_image returns a record's first image as found. extract_images gathers all images through
 * admit_each and admit_image, which drop duplicates and, through is_product_image, paths that look
 * like site furniture.
 */
#include "extract/normalize.h"

#include "core/url.h"

#include <algorithm>
#include <array>

namespace vyr::extract {

namespace {

bool starts_with_http(std::string_view url) { return url.size() > 3 && url.starts_with("http"); }

// Paths that name site furniture rather than the product.
constexpr std::array<std::string_view, 10> NON_PRODUCT_IMAGE_MARKS = {
    "/logo", "/banner", "/icon", "favicon", "/sprite", "placeholder", "/theme_src/", "/default_img/", "no-image", "noimage",
};

// The bytes a mark can begin with.
constexpr auto MARK_STARTS = [] {
  std::array<bool, 256> starts{};
  // Indexed by each mark's first byte, which is always '/' or a lower-case letter, so the lowered
  // path byte can be looked up directly.
  for (std::string_view mark : NON_PRODUCT_IMAGE_MARKS) starts[static_cast<unsigned char>(mark[0])] = true;
  return starts;
}();

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `s` holds `lower` from `at` on, ASCII letters in any case.
bool has_at_nocase(std::string_view s, size_t at, std::string_view lower) {
  // Requires at <= s.size(), which both callers keep; otherwise the unsigned subtraction would
  // wrap.
  if (s.size() - at < lower.size()) return false;
  for (size_t k = 0; k < lower.size(); ++k)
    if (ascii_lower(s[at + k]) != lower[k]) return false;
  return true;
}

bool is_product_image(std::string_view url) {
  // The query is cut off first, so a mark or ".svg" appearing only in the query string is ignored.
  const std::string_view path = url.substr(0, url.find('?'));
  if (path.size() >= 4 && has_at_nocase(path, path.size() - 4, ".svg")) return false;
  // One pass over the path, trying the marks only where one could begin:
  // pages carry many images and each would otherwise be searched ten times.
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = ascii_lower(path[i]);
    // For "/img/Logo.png", the first '/' fails every mark, but the second '/' matches "/logo"
    // case-insensitively, so the image is rejected.
    if (!MARK_STARTS[static_cast<unsigned char>(c)]) continue;
    for (std::string_view mark : NON_PRODUCT_IMAGE_MARKS)
      if (mark[0] == c && has_at_nocase(path, i, mark)) return false;
  }
  return true;
}

void admit_image(std::optional<std::string> candidate, std::vector<std::string>& out) {
  if (!candidate) return;
  // Duplicates are checked before the filter, and images keep the order in which they first
  // appear.
  if (std::find(out.begin(), out.end(), *candidate) != out.end()) return;
  if (!is_product_image(*candidate)) return;
  out.push_back(std::move(*candidate));
}

void admit_each(const json::Value* value, std::vector<std::string>& out) {
  if (value == nullptr) return;
  if (value->is_array()) {
    for (const json::Value& v : value->as_array()) admit_image(from_image_node(v), out);
  } else {
    admit_image(from_image_node(*value), out);
  }
}

bool is_non_empty_object(const json::Value& v) { return v.is_object() && !v.as_object().empty(); }

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find('/'));
  if (host.empty()) return std::nullopt;
  std::string out;
  out.reserve(scheme.size() + 3 + host.size());
  out.append(scheme).append("://").append(host);
  return out;
}

std::string absolutize_url(std::string_view url, std::optional<std::string_view> base) {
  if (starts_with_http(url) || !base) return std::string(url);
  if (std::optional<std::string> resolved = resolve_url(*base, url)) return std::move(*resolved);
  return std::string(url);
}

std::optional<std::string> from_image_node(const json::Value& value) {
  // Image values nest (arrays of objects of arrays...); walk them with an
  // explicit stack so that no page can make this recurse without bound.
  std::vector<std::pair<const json::Value*, size_t>> arrays;
  const json::Value* v = &value;
  for (;;) {
    if (v != nullptr) {
      if (v->is_string()) {
        // An empty string yields nothing, so the search moves on to the next element of the
        // innermost open array.
        if (!v->as_string().empty()) return v->as_string();
      } else if (v->is_array()) {
        arrays.emplace_back(v, 0);
      } else if (v->is_object()) {
        for (std::string_view key : {"img_url", "src", "url"}) {
          if (const json::Value* m = v->get(key)) {
            if (m->is_string() && !m->as_string().empty()) return m->as_string();
            // The first key present decides alone: {"src":"","url":"x"} yields nothing from this
            // object.
            break;
          }
        }
      }
      // Cleared so that the next pass takes the next element of the innermost open array.
      v = nullptr;
    }
    if (arrays.empty()) return std::nullopt;
    auto& [array, next] = arrays.back();
    if (next == array->as_array().size()) {
      arrays.pop_back();
      continue;
    }
    // Elements are visited depth-first in order, so [["a"],"b"] yields "a".
    v = &array->as_array()[next++];
  }
}

std::optional<std::string> extract_image(const json::Value& record) {
  if (!is_non_empty_object(record)) return std::nullopt;
  for (std::string_view key : {"featured_image", "image"}) {
    if (const json::Value* v = record.get(key)) {
      // When "featured_image" yields no URL, "image" is tried next, then the "images" array.
      if (auto image = from_image_node(*v)) return image;
    }
  }
  if (const json::Value* images = record.get("images"); images != nullptr && images->is_array()) {
    for (const json::Value& v : images->as_array()) {
      if (auto image = from_image_node(v)) return image;
    }
  }
  return std::nullopt;
}

std::vector<std::string> extract_images(const json::Value& record) {
  std::vector<std::string> out;
  if (!is_non_empty_object(record)) return out;
  if (const json::Value* featured = record.get("featured_image")) admit_image(from_image_node(*featured), out);
  admit_each(record.get("images"), out);
  admit_each(record.get("image"), out);
  return out;
}

}  // namespace vyr::extract

/*
 * Resolves link text against a base URL and derives comparison keys from URLs. resolve_url first
 * normalizes both strings with cleaned(), returns a reference that has its own scheme as it is,
 * and otherwise splits the base with split_absolute() and rebuilds the result from the base's
 * scheme, authority and path, passing merged paths through remove_dot_segments(). Parts holds
 * views into the string it was split from, so that string must outlive it. url_match_key and
 * url_site work on their own input without cleaning it.
 */
#include "core/url.h"

#include <algorithm>
#include <vector>

namespace vyr {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of `s`'s scheme (the text before its ':'), or 0 without one.
size_t scheme_length(std::string_view s) {
  // The first character must be a letter, so "mailto:x" gives 6 while "1a:x" gives 0; text with no
  // ':' also gives 0.
  if (s.empty() || !is_alpha(s[0])) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return i;
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// An absolute URL with a host, split at its parts' boundaries; the fragment
// is dropped.
struct Parts {
  std::string_view scheme, authority, path, query;  // query with its '?'
};

std::optional<Parts> split_absolute(std::string_view url) {
  const size_t scheme = scheme_length(url);
  if (scheme == 0 || url.substr(scheme, 3) != "://") return std::nullopt;
  Parts p;
  p.scheme = url.substr(0, scheme);
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find('#'));
  // find_first_of gives npos when there is no '/' or '?', so min() makes the authority run to the
  // end.
  const size_t authority_end = std::min(rest.find_first_of("/?"), rest.size());
  p.authority = rest.substr(0, authority_end);
  if (p.authority.empty()) return std::nullopt;
  rest = rest.substr(authority_end);
  const size_t query = std::min(rest.find('?'), rest.size());
  p.path = rest.substr(0, query);
  p.query = rest.substr(query);
  return p;
}

// RFC 3986's remove_dot_segments over a path that starts with '/' (or is
// empty).
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  bool trailing_slash = false;
  size_t at = path.starts_with('/') ? 1 : 0;
  // Using <= runs the loop once more after a trailing '/', so the empty last segment is seen:
  // "/a/" keeps "a" and "" and comes out as "/a/".
  while (at <= path.size()) {
    size_t end = std::min(path.find('/', at), path.size());
    const std::string_view segment = path.substr(at, end - at);
    const bool last = end == path.size();
    if (segment == ".") {
      trailing_slash = last;
    } else if (segment == "..") {
      // A ".." at the root is dropped: "/../a" becomes "/a", and "/a/b/../c/." becomes "/a/c/".
      if (!kept.empty()) kept.pop_back();
      trailing_slash = last;
    } else {
      kept.push_back(segment);
      trailing_slash = false;
    }
    at = end + 1;
  }
  std::string out;
  for (std::string_view segment : kept) out.append("/").append(segment);
  // The result is empty only when every segment was removed, as with "/..", which becomes "/".
  if (trailing_slash || out.empty()) out.push_back('/');
  return out;
}

// `ref` as a browser reads a link in an attribute: trimmed of spaces and
// controls, without tabs and line breaks, backslashes read as slashes
// (before any query, as for http(s) links).
std::string cleaned(std::string_view ref) {
  // The cast keeps bytes 0x80 and above from counting as blank.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!ref.empty() && blank(ref.front())) ref.remove_prefix(1);
  while (!ref.empty() && blank(ref.back())) ref.remove_suffix(1);
  std::string out;
  out.reserve(ref.size());
  bool in_query = false;
  for (char c : ref) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // From the first '?' or '#' on, backslashes are kept: "a\b?x\y" becomes "a/b?x\y".
    if (c == '?' || c == '#') in_query = true;
    out.push_back(c == '\\' && !in_query ? '/' : c);
  }
  return out;
}

}  // namespace

std::string url_match_key(std::string_view url) {
  url = url.substr(0, url.find('#'));
  std::string key(url);
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return key;
  size_t host_end = url.find_first_of("/?", scheme_end + 3);
  if (host_end == std::string_view::npos) host_end = url.size();
  for (size_t i = 0; i < host_end; ++i) key[i] = lower(key[i]);
  return key;
}

std::optional<std::string> resolve_url(std::string_view base_url, std::string_view ref_text) {
  const std::string ref = cleaned(ref_text);
  if (ref.empty()) return std::nullopt;
  // A reference with its own scheme is returned without resolving dot segments.
  if (scheme_length(ref) != 0) return ref;
  const std::string base_text = cleaned(base_url);
  const std::optional<Parts> base = split_absolute(base_text);  // views base_text
  if (!base) return std::nullopt;
  const Parts& b = *base;

  std::string out(b.scheme);
  out.append("://");
  // A network-path reference keeps only the base's scheme. Its path is normalized only when it is
  // non-empty, and its query or fragment is copied as written.
  if (ref.starts_with("//")) {
    const std::string_view rest = std::string_view(ref).substr(2);
    const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    out.append(rest.substr(0, authority_end));
    const std::string_view tail = rest.substr(authority_end);
    const size_t path_end = std::min(tail.find_first_of("?#"), tail.size());
    if (path_end > 0) out.append(remove_dot_segments(tail.substr(0, path_end)));
    out.append(tail.substr(path_end));
    return out;
  }
  out.append(b.authority);
  if (ref.starts_with('#')) {
    // A fragment-only reference keeps the base's path and query, with an empty base path written
    // as "/".
    out.append(b.path.empty() ? "/" : b.path).append(b.query).append(ref);
    return out;
  }
  if (ref.starts_with('?')) {
    // A query-only reference replaces the base's query and fragment.
    out.append(b.path.empty() ? "/" : b.path).append(ref);
    return out;
  }
  const size_t path_end = std::min(ref.find_first_of("?#"), ref.size());
  const std::string_view path = std::string_view(ref).substr(0, path_end);
  if (path.starts_with('/')) {
    out.append(remove_dot_segments(path));
  } else {
    // The base's path up to its last '/', then the reference's.
    const size_t slash = b.path.rfind('/');
    // With base path "/a/b" and reference "c" the merged path is "/a/c". An empty base path gives
    // "/c".
    std::string merged(slash == std::string_view::npos ? "/" : b.path.substr(0, slash + 1));
    merged.append(path);
    out.append(remove_dot_segments(merged));
  }
  out.append(std::string_view(ref).substr(path_end));
  return out;
}

std::optional<std::string> url_site(std::string_view url) {
  const std::optional<Parts> p = split_absolute(url);
  if (!p) return std::nullopt;
  std::string scheme(p->scheme);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), lower);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view host = p->authority;
  // Userinfo is removed up to the last '@'.
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  // A port follows the last ':' unless that ':' is inside an IPv6 literal.
  const size_t colon = host.rfind(':');
  // "[::1]:8080" loses ":8080", but "[::1]" keeps its colons because a ']' follows the last one.
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) host = host.substr(0, colon);
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string site(host);
  std::transform(site.begin(), site.end(), site.begin(), lower);
  if (site.starts_with("www.")) site.erase(0, 4);
  if (site.empty()) return std::nullopt;
  return site;
}

}  // namespace vyr

// How a URL a caller holds meets the URL a product stores, and how a link a
// page gives becomes an address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyr {

// The form in which two URLs that name one page compare equal: scheme and
// host in lower case (they name the same place in any case) and no
// "#fragment" (a place within the page); the path and query exactly as
// given, since a server may tell their cases apart.
std::string url_match_key(std::string_view url);

// `ref` resolved against the absolute URL `base` ("scheme://authority..."),
// as a browser resolves a link: "//host/x" takes the base's scheme, "/x" its
// authority, "x" and "../x" its path (dot segments removed), "?q" its path,
// "#f" all but its fragment, "" the base itself. Leading and trailing spaces
// and control characters, and tabs and line breaks inside, are dropped, and
// a backslash reads as "/", as browsers read http(s) links. A `ref` with a
// scheme of its own ("https:", "mailto:") comes back as found (trimmed).
// Nothing when `base` is not absolute or `ref` is blank. Bytes are kept as
// they are: pages give links that are not valid URIs (spaces, non-ASCII
// text), and a lenient resolution keeps them where a strict parser would
// refuse the whole link.
std::optional<std::string> resolve_url(std::string_view base, std::string_view ref);

// The shop an absolute http(s) URL belongs to: its host in lower case,
// without user info, port or a leading "www.". Nothing for anything else.
std::optional<std::string> url_site(std::string_view url);

}  // namespace vyr

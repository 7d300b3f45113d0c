// How a URL a caller holds meets the URL a product stores.
#pragma once

#include <string>
#include <string_view>

namespace vyr {

// The form in which two URLs that name one page compare equal: scheme and
// host in lower case (they name the same place in any case) and no
// "#fragment" (a place within the page); the path and query exactly as
// given, since a server may tell their cases apart.
std::string url_match_key(std::string_view url);

}  // namespace vyr

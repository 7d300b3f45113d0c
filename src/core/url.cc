#include "core/url.h"

namespace vyr {

std::string url_match_key(std::string_view url) {
  url = url.substr(0, url.find('#'));
  std::string key(url);
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return key;
  size_t host_end = url.find_first_of("/?", scheme_end + 3);
  if (host_end == std::string_view::npos) host_end = url.size();
  for (size_t i = 0; i < host_end; ++i)
    if (key[i] >= 'A' && key[i] <= 'Z') key[i] = static_cast<char>(key[i] - 'A' + 'a');
  return key;
}

}  // namespace vyr

/*
 * Checks resolve_url, which joins a reference to a base page URL, and url_site, which reduces a
 * URL to a comparable host; each test walks a table of inputs and expected outputs.
 */
#include "core/url.h"

#include <gtest/gtest.h>

namespace vyr {
namespace {

std::string opt(const std::optional<std::string>& s) { return s ? *s : "<none>"; }

TEST(Url, ResolvesLinksAsBrowsersDo) {
  const std::string_view page = "https://shop.example/c/d/page?x=1#top";
  // Dot segments resolve but never climb above the root. Whitespace at the ends is trimmed and
  // tabs or newlines inside are removed. Backslashes become slashes in the path but not in the
  // query, and spaces and non-ASCII stay unescaped. A base with no scheme or no host gives none.
  const struct {
    std::string_view base, ref, out;
  } cases[] = {
      {page, "item", "https://shop.example/c/d/item"},
      {page, "./item/", "https://shop.example/c/d/item/"},
      {page, "../item", "https://shop.example/c/item"},
      {page, "../../../../item", "https://shop.example/item"},
      {page, "a/./b/../c", "https://shop.example/c/d/a/c"},
      {page, "/item?q=1#f", "https://shop.example/item?q=1#f"},
      {page, "/a/b/..", "https://shop.example/a/"},
      {page, "//cdn.example/x/../i.jpg", "https://cdn.example/i.jpg"},
      {page, "//cdn.example", "https://cdn.example"},
      {page, "?y=2", "https://shop.example/c/d/page?y=2"},
      {page, "#rev", "https://shop.example/c/d/page?x=1#rev"},
      {page, " \t/it\nem \r\n", "https://shop.example/item"},
      {page, "\\item\\x?a\\b", "https://shop.example/item/x?a\\b"},
      {page, "item with space/ü", "https://shop.example/c/d/item with space/ü"},
      {page, "HTTP://Other.example/X", "HTTP://Other.example/X"},
      {page, "mailto:a@b", "mailto:a@b"},
      {"https://shop.example", "item", "https://shop.example/item"},
      {"https://shop.example", "?q", "https://shop.example/?q"},
      {"https://shop.example:8080/a/b", "c", "https://shop.example:8080/a/c"},
      {page, "", "<none>"},
      {page, " \n", "<none>"},
      {"/relative/base", "item", "<none>"},
      {"https:///no-host", "item", "<none>"},
      {"shop.example/p", "/item", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.ref));
    EXPECT_EQ(opt(resolve_url(c.base, c.ref)), c.out);
  }
}

TEST(Url, SiteIsTheHostWithoutWwwPortOrCase) {
  const struct {
    std::string_view url, site;
  } cases[] = {
      {"https://shop.example/p/1", "shop.example"},
      {"https://WWW.Shop.Example/p/1", "shop.example"},
      {"HTTP://www.shop.example:8080?q", "shop.example"},
      {"https://user:pw@www.shop.example/", "shop.example"},
      {"https://shop.example./", "shop.example"},
      {"https://www2.shop.example/", "www2.shop.example"},
      {"https://[::1]:80/x", "[::1]"},
      {"ftp://shop.example/x", "<none>"},
      {"/p/1", "<none>"},
      {"https://", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(opt(url_site(c.url)), c.site);
  }
}

}  // namespace
}  // namespace vyr

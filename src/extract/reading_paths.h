// For tests, fuzzers and benchmarks only: the switches that show the two
// roads a page can take agree. The product always reads a page through
// extract_page (pipeline.h), which takes the byte scan's road where it can.
#pragma once

#include <string>
#include <string_view>

namespace vyr::extract {

struct PageResult;
namespace html {
class Document;
}  // namespace html

// Where a page's JSON-LD blocks and the tree the readers walk come from.
// Scan reads the blocks from the bytes and walks the scan's tree (page_scan.h),
// so the parser's tree is built only for a source that needs it or a page
// the scan declines; Tree reads both from the parser's tree. Both give the
// same result.
enum class PageReading { Scan, Tree };

// extract_page along the given road. `built_tree`, when given, is set to
// whether the parser's tree was built: the tests and benchmarks that count
// the pages the byte scan served alone read it.
PageResult extract_page_reading(std::string_view html, std::string_view url, PageReading reading,
                                bool* built_tree = nullptr);

namespace html {

// The tree as text, to compare two trees of one page: each element's name
// and the attributes a scanned tree keeps, each run of adjacent text as one
// entry, nested as in the tree; other nodes (comments) are left out.
std::string outline(const Document& doc);

}  // namespace html
}  // namespace vyr::extract

// Python objects to owned native values and back. Each *_arg function returns
// false with a TypeError (naming the parameter) set when the object has the
// wrong type.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extract/pipeline.h"
#include "python/pyref.h"
#include "query/value.h"

namespace vyr::py {

// A str, as its UTF-8 bytes.
bool str_arg(PyObject* obj, const char* param, std::string& out);
// A str used as a file-system path: its bytes as the file system encodes them
// (UTF-8, with surrogate escapes turned back into the original bytes).
bool path_arg(PyObject* obj, const char* param, std::string& out);
// A sequence (not a str) of str.
bool str_list_arg(PyObject* obj, const char* param, std::vector<std::string>& out);
// A sequence (not a str) of str, each read as path_arg reads one.
bool path_list_arg(PyObject* obj, const char* param, std::vector<std::string>& out);
// A path's bytes as the str path_arg would read them from (a new reference).
PyObject* path_to_py(const std::string& path);
// HTML pages as UTF-8: views[i] is page i while its text is wanted, kept in
// one of `blocks`. Many pages share a block: large blocks take their memory
// in 2 MiB pages, where a buffer per page would take a page fault per 4 KiB
// of text. A block is written over once the extraction has released all its
// pages, so that a batch holds a window of texts, not all of them.
struct PageTexts {
  struct Free {
    void operator()(char* p) const;
  };
  struct Block {
    std::unique_ptr<char[], Free> bytes;
    size_t size = 0;
    size_t end = 0;  // its pages are at positions of the feed's order before this
  };
  std::deque<Block> blocks;  // oldest first; the last one is being filled
  std::vector<std::string_view> views;
};

// Ends a batch's use of `texts`: their blocks are kept for the next batches,
// up to a bound, and the rest freed.
void recycle_page_texts(PageTexts& texts);

// A sequence (not a str) of pages, checked and measured before any is
// converted: a strong reference to a str and the length in code points of
// each. A page is HTML as a str or as bytes, or a (url, html) tuple of a str
// and such HTML, whose url is the address the crawler fetched it from;
// `urls` is empty when no item is a pair, else holds one address per page
// ("" for plain items). Bytes are decoded here, with the charset a browser
// would choose (core/charset.h, no HTTP header), to the str they then stand
// for; a str is taken as it is.
struct PageList {
  std::vector<PyRef> items;
  std::vector<size_t> lengths;
  std::vector<std::string> urls;
};
bool page_list_arg(PyObject* obj, const char* param, PageList& out);

// Converts the pages to UTF-8 in `feed`'s order, publishing each to `feed`
// as it is done: text that cannot be encoded (lone surrogates) is replaced
// rather than refused, as a browser would. `texts` must hold a slot per page
// and is the storage the feed reads. When the window of texts is full, waits
// (without the interpreter lock) for the feed's releases; when `job_ended()`
// says the work reading the feed ended early, converts no further and
// returns true. False with a Python exception set, and the feed abandoned,
// on failure, or when a signal handler raised (Ctrl-C) while the pages were
// being converted.
bool convert_pages(const PageList& list, std::span<const size_t> order, PageTexts& texts, extract::PageFeed& feed,
                   const std::function<bool()>& job_ended);

// A list of dicts keyed by column name; nullptr with an exception set on failure.
PyObject* result_to_py(const query::QueryResult& result);
PyObject* value_to_py(const query::Value& value);

}  // namespace vyr::py

#include "python/convert.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <emmintrin.h>

#include "core/charset.h"
#include "core/error.h"
#include "core/huge_pages.h"
#include "core/utf8.h"
#include "python/signals.h"

namespace vyr::py {
namespace {

std::string type_name(PyObject* obj) {
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  std::string out;
  if (name) {
    PyRef bytes(PyUnicode_AsUTF8String(name.get()));
    char* data;
    Py_ssize_t len;
    if (bytes && PyBytes_AsStringAndSize(bytes.get(), &data, &len) == 0) out.assign(data, static_cast<size_t>(len));
  }
  PyErr_Clear();
  return out.empty() ? "object" : out;
}

bool type_error(const char* param, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %s", param, expected, type_name(got).c_str());
  return false;
}

bool bytes_into(PyObject* bytes, std::string& out) {
  char* data;
  Py_ssize_t len;
  if (PyBytes_AsStringAndSize(bytes, &data, &len) != 0) return false;
  out.assign(data, static_cast<size_t>(len));
  return true;
}

// UTF-8, refusing lone surrogates (UnicodeEncodeError).
bool encode_str(PyObject* obj, std::string& out) {
  PyRef bytes(PyUnicode_AsUTF8String(obj));
  return bytes && bytes_into(bytes.get(), out);
}

// Whether all 16 code points from s are ASCII. Code points are below 2^31,
// so the signed comparison is exact.
bool ascii16(const Py_UCS4* s) {
  const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4)));
  const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 12)));
  return _mm_movemask_epi8(_mm_cmpgt_epi32(_mm_or_si128(a, b), _mm_set1_epi32(0x7F))) == 0;
}

size_t utf8_extra(Py_UCS4 c) {
  return c < 0x80 ? 0 : c < 0x800 ? 1 : (c >= 0xD800 && c <= 0xDFFF) ? 0 : c < 0x10000 ? 2 : 3;
}

// The length of the UTF-8 form of `n` code points, as utf8_into writes it:
// a lone surrogate takes one byte ("?"). Runs of ASCII, most of any page,
// are passed over sixteen code points at a time.
size_t utf8_length(const Py_UCS4* s, size_t n) {
  size_t total = n;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    if (ascii16(s + i)) continue;
    for (size_t k = i; k < i + 16; ++k) total += utf8_extra(s[k]);
  }
  for (; i < n; ++i) total += utf8_extra(s[i]);
  return total;
}

// Writes the UTF-8 form of `n` code points to `d`, which has room for
// utf8_length(s, n) bytes, and returns the end of what it wrote. Python's
// UTF-8 encoder with the "replace" handler writes each lone surrogate as
// "?"; so does this.
char* utf8_into(const Py_UCS4* s, size_t n, char* d) {
  size_t i = 0;
  while (i < n) {
    for (; i + 16 <= n && ascii16(s + i); i += 16, d += 16) {
      const __m128i lo = _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 4)));
      const __m128i hi = _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 8)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 12)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(lo, hi));
    }
    // Then one character at a time up to the next block of sixteen.
    for (const size_t stop = std::min(n, i + 16); i < stop; ++i) d += encode_utf8(s[i], d);
  }
  return d;
}

constexpr size_t HUGE_PAGE = size_t{2} << 20;
// A block holds the text of the pages that fit; a larger page gets one of
// its own size.
constexpr size_t TEXT_BLOCK_BYTES = size_t{8} << 20;
// The text a batch holds at once, beyond a page larger than it. Past it the
// conversion waits for the extraction to release the oldest block's pages,
// and writes over it: the memory is then already at hand, and a batch of
// any size holds a few blocks, not a copy of every page.
constexpr size_t TEXT_WINDOW_BYTES = size_t{32} << 20;
// A wait that sees no release for this long takes a new block instead: a
// page that takes the extraction very long must not hold up the others.
constexpr std::chrono::milliseconds STALLED{1000};

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Fresh memory for at least `bytes`, not touched: from 2 MiB on, aligned to
// 2 MiB and advised to take huge pages; below, plain, since a huge page
// would zero far more memory than a small batch of pages writes.
PageTexts::Block text_block(size_t bytes) {
  bytes = std::max<size_t>(bytes, 1);
  char* p = nullptr;
  if (bytes >= HUGE_PAGE) {
    bytes = round_up(bytes, HUGE_PAGE);
    p = static_cast<char*>(std::aligned_alloc(HUGE_PAGE, bytes));
    if (p != nullptr) advise_huge_pages(p, bytes);
  } else {
    p = static_cast<char*>(std::malloc(bytes));
  }
  if (p == nullptr) throw std::bad_alloc();
  return PageTexts::Block{std::unique_ptr<char[], PageTexts::Free>(p), bytes, 0};
}

// Blocks a batch is done with, kept for the next batches: fresh memory takes
// a page fault per page and is zeroed by the system before it is written,
// some 5% of a call's time over the real pages, spent again on every call.
// Kept blocks stay resident, a bounded cost: marked lazily free instead
// (MADV_FREE), blocks backed by 2 MiB pages were taken back by the system
// between two calls, even with most of its memory free, and every call
// faulted and zeroed them again.
class SpareBlocks {
 public:
  // Keeps blocks of up to `most` bytes each, `most` in all: what a batch
  // takes at once for this use, beyond a page larger than it.
  explicit SpareBlocks(size_t most) : most_(most) {}

  // The smallest kept block of at least `bytes`, else a fresh one.
  PageTexts::Block take(size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      auto best = kept_.end();
      for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->size >= bytes && (best == kept_.end() || it->size < best->size)) best = it;
      if (best != kept_.end()) {
        PageTexts::Block block = std::move(*best);
        kept_.erase(best);
        held_ -= block.size;
        block.end = 0;
        return block;
      }
    }
    return text_block(bytes);
  }

  // Keeps `block`, dropping the smallest kept ones while they exceed the
  // bound; a block larger than the bound is freed.
  void give_back(PageTexts::Block block) {
    if (!block.bytes || block.size > most_) return;
    std::vector<PageTexts::Block> dropped;  // freed after the lock is let go
    std::lock_guard lock(mutex_);
    held_ += block.size;
    kept_.push_back(std::move(block));
    while (held_ > most_) {
      auto smallest = std::min_element(kept_.begin(), kept_.end(),
                                       [](const auto& a, const auto& b) { return a.size < b.size; });
      held_ -= smallest->size;
      dropped.push_back(std::move(*smallest));
      kept_.erase(smallest);
    }
  }

 private:
  const size_t most_;
  std::mutex mutex_;
  std::vector<PageTexts::Block> kept_;
  size_t held_ = 0;
};

// The code-point buffer is as large as the batch's largest page, whose
// conversion every worker waits for at the start; kept up to pages of 2M
// code points. Both pools live as long as the process: destroyed at exit,
// they could still be in use by a daemon thread giving its blocks back, which
// it does without the interpreter lock.
SpareBlocks& spare_code_points = *new SpareBlocks(size_t{8} << 20);
SpareBlocks& spare_text_blocks = *new SpareBlocks(TEXT_WINDOW_BYTES);

// The pages' UTF-8, made on the calling thread, which holds the interpreter
// lock: each page's code points are copied out of its str (a plain widening
// copy inside the interpreter, far faster than its UTF-8 encoder on the
// non-ASCII text most pages are) into one reused buffer, measured, and
// written into the current text block. All of it stays on one core on
// purpose: handing the code points to worker threads moved four bytes per
// character between the cores' caches, which cost more than the conversion
// saved (two cores converted slower than one). The other cores extract the
// pages already converted instead.
class PageConverter {
 public:
  enum class Step { Done, Failed, JobEnded };

  // `largest`: the most code points of any page to come; `total`: the code
  // points of all of them.
  PageConverter(PageTexts& texts, extract::PageFeed& feed, const std::function<bool()>& job_ended, size_t largest,
                size_t total)
      : texts_(texts), feed_(feed), job_ended_(job_ended), largest_(largest), pending_(total) {}
  ~PageConverter() { spare_code_points.give_back(std::move(code_points_)); }
  PageConverter(const PageConverter&) = delete;
  PageConverter& operator=(const PageConverter&) = delete;

  // Converts the page at position k of the feed's order. Failed with a
  // Python exception set when the str cannot be read, there is no memory
  // for it or a signal handler raised while waiting for room.
  Step convert(PyObject* str, size_t n, size_t k, std::string_view& view) {
    try {
      return convert_into(str, n, k, view);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, "vyr: internal fault while converting pages");
    }
    return Step::Failed;
  }

 private:
  Step convert_into(PyObject* str, size_t n, size_t k, std::string_view& view) {
    if (n == 0) return Step::Done;
    // Sized once for the largest page, so that it is faulted in once.
    if (!code_points_.bytes) code_points_ = spare_code_points.take(largest_ * sizeof(Py_UCS4));
    Py_UCS4* points = reinterpret_cast<Py_UCS4*>(code_points_.bytes.get());
    if (PyUnicode_AsUCS4(str, points, static_cast<Py_ssize_t>(n), 0) == nullptr) return Step::Failed;
    // Where the block surely has room (a code point takes at most 4 bytes),
    // the text is written at once, without first being measured: one pass
    // over the code points instead of two.
    size_t length;
    if (n <= free_ / 4) {
      length = static_cast<size_t>(utf8_into(points, n, next_) - next_);
    } else {
      length = utf8_length(points, n);
      if (free_ < length) {
        if (const Step room = make_room(length, k); room != Step::Done) return room;
      }
      VYR_CHECK(utf8_into(points, n, next_) == next_ + length, "page text: UTF-8 length differs from its measure");
    }
    pending_ -= n;
    view = std::string_view(next_, length);
    next_ += length;
    free_ -= length;
    texts_.blocks.back().end = k + 1;
    return Step::Done;
  }

  // Makes the current block one with room for `length` bytes, for the page
  // at position k: the oldest block once its pages are all released, else a
  // new one while the window has room, else the oldest once released.
  Step make_room(size_t length, size_t k) {
    std::deque<PageTexts::Block>& blocks = texts_.blocks;
    // No larger than the pages still to come could fill: a code point
    // takes at most 4 bytes of UTF-8.
    const size_t wanted = std::max(length, pending_ > TEXT_BLOCK_BYTES / 4 ? TEXT_BLOCK_BYTES : pending_ * 4);
    auto waiting_since = std::chrono::steady_clock::now();
    for (;;) {
      if (!blocks.empty() && feed_.wait_released(blocks.front().end, std::chrono::milliseconds(0))) {
        PageTexts::Block oldest = std::move(blocks.front());
        blocks.pop_front();
        held_ -= oldest.size;
        // One too small for this page is put aside, and the next looked at.
        if (oldest.size >= length) return use(std::move(oldest), k);
        spare_text_blocks.give_back(std::move(oldest));
        continue;
      }
      if (blocks.empty() || held_ + wanted <= TEXT_WINDOW_BYTES ||
          std::chrono::steady_clock::now() - waiting_since > STALLED)
        return use(spare_text_blocks.take(wanted), k);
      bool released;
      {
        ReleaseGil unlocked;
        released = feed_.wait_released(blocks.front().end, POLL_INTERVAL);
      }
      if (released) {
        waiting_since = std::chrono::steady_clock::now();
        continue;
      }
      if (job_ended_()) return Step::JobEnded;
      if (PyErr_CheckSignals() != 0) return Step::Failed;
    }
  }

  Step use(PageTexts::Block block, size_t k) {
    block.end = k;
    next_ = block.bytes.get();
    free_ = block.size;
    held_ += block.size;
    texts_.blocks.push_back(std::move(block));
    return Step::Done;
  }

  PageTexts& texts_;
  extract::PageFeed& feed_;
  const std::function<bool()>& job_ended_;
  size_t largest_;
  size_t pending_;  // code points of the pages not yet converted, this one included
  PageTexts::Block code_points_;
  char* next_ = nullptr;  // where the next page's text goes in the last block
  size_t free_ = 0;       // bytes left after it
  size_t held_ = 0;       // bytes of all blocks
};

}  // namespace

void PageTexts::Free::operator()(char* p) const { std::free(p); }

void recycle_page_texts(PageTexts& texts) {
  for (PageTexts::Block& block : texts.blocks) spare_text_blocks.give_back(std::move(block));
  texts = PageTexts{};
}

namespace {

// Whether `item` is a page as build_graph takes it: a str or bytes of HTML,
// or a (url, html) tuple of a str and a str or bytes.
bool is_page(PyObject* item) {
  if (PyUnicode_Check(item) || PyBytes_Check(item)) return true;
  if (!PyTuple_Check(item) || PyTuple_Size(item) != 2) return false;
  PyObject* html = PyTuple_GetItem(item, 1);
  return PyUnicode_Check(PyTuple_GetItem(item, 0)) && (PyUnicode_Check(html) || PyBytes_Check(html));
}

// Calls begin(n) with the number of items of a sequence of str, then
// each(item, index) for every item. With `pages`, an item may be any page
// is_page accepts.
template <class Begin, class Each>
bool for_each_str(PyObject* obj, const char* param, Begin begin, Each each, bool pages = false) {
  const char* expected = pages ? "a sequence of str, bytes or (url, html) pairs" : "a sequence of str";
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return type_error(param, expected, obj);
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return false;
  begin(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item(PySequence_GetItem(obj, i));
    if (!item) return false;
    if (pages ? !is_page(item.get()) : !PyUnicode_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, but item %zd is %s", param, expected, i,
                   type_name(item.get()).c_str());
      return false;
    }
    if (!each(item.get(), static_cast<size_t>(i))) return false;
  }
  return true;
}

// The str of a bytes page: decoded as a browser would decode it with no HTTP
// header (a byte-order mark, a <meta> charset, UTF-8, else windows-1252), so
// that from here on it takes the road of a str page. Null with ValueError
// when the decoder cannot be opened (ICU data missing).
PyObject* decoded_page(PyObject* bytes) {
  char* data;
  Py_ssize_t len;
  if (PyBytes_AsStringAndSize(bytes, &data, &len) != 0) return nullptr;
  std::optional<Result<std::string>> text;
  {
    // The bytes object is immutable and held by the caller while this runs.
    ReleaseGil unlocked;
    try {
      text.emplace(decode_page(std::string_view(data, static_cast<size_t>(len)), {}));
    } catch (const std::bad_alloc&) {
      throw;  // page_list_arg answers it with MemoryError
    } catch (...) {
    }
  }
  if (!text) {
    PyErr_SetString(PyExc_SystemError, "vyr: internal fault while decoding a bytes page");
    return nullptr;
  }
  if (!text->ok()) {
    PyErr_SetString(PyExc_ValueError, text->error().message().c_str());
    return nullptr;
  }
  const std::string& utf8 = text->value();
  return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
}

}  // namespace

bool str_arg(PyObject* obj, const char* param, std::string& out) {
  if (!PyUnicode_Check(obj)) return type_error(param, "str", obj);
  return encode_str(obj, out);
}

bool path_arg(PyObject* obj, const char* param, std::string& out) {
  if (!PyUnicode_Check(obj)) return type_error(param, "str", obj);
  PyRef bytes(PyUnicode_EncodeFSDefault(obj));
  return bytes && bytes_into(bytes.get(), out);
}

namespace {

// A sequence (not a str) of str, each converted by `encode(item, out)`.
template <class Encode>
bool list_arg(PyObject* obj, const char* param, std::vector<std::string>& out, Encode encode) {
  return for_each_str(
      obj, param,
      [&](size_t n) {
        out.clear();
        out.reserve(n);
      },
      [&](PyObject* item, size_t) {
        out.emplace_back();
        return encode(item, out.back());
      });
}

}  // namespace

bool str_list_arg(PyObject* obj, const char* param, std::vector<std::string>& out) {
  return list_arg(obj, param, out, encode_str);
}

bool path_list_arg(PyObject* obj, const char* param, std::vector<std::string>& out) {
  return list_arg(obj, param, out, [&](PyObject* item, std::string& path) { return path_arg(item, param, path); });
}

PyObject* path_to_py(const std::string& path) {
  return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
}

bool page_list_arg(PyObject* obj, const char* param, PageList& out) try {
  out.items.clear();
  out.lengths.clear();
  out.urls.clear();
  size_t count = 0;
  return for_each_str(
      obj, param,
      [&](size_t n) {
        count = n;
        out.items.reserve(n);
        out.lengths.reserve(n);
      },
      [&](PyObject* item, size_t i) {
        PyObject* html = item;
        if (PyTuple_Check(item)) {
          // for_each_str lets a (url, html) pair through.
          if (out.urls.empty()) out.urls.resize(count);
          if (!encode_str(PyTuple_GetItem(item, 0), out.urls[i])) return false;
          html = PyTuple_GetItem(item, 1);
        }
        PyRef text;
        if (PyBytes_Check(html)) {
          text = PyRef(decoded_page(html));
          if (!text) return false;
        } else {
          Py_INCREF(html);
          text = PyRef(html);
        }
        const Py_ssize_t n = PyUnicode_GetLength(text.get());
        if (n < 0) return false;
        out.items.push_back(std::move(text));
        out.lengths.push_back(static_cast<size_t>(n));
        return true;
      },
      /*pages=*/true);
} catch (const std::bad_alloc&) {
  PyErr_NoMemory();
  return false;
}

bool convert_pages(const PageList& list, std::span<const size_t> order, PageTexts& texts, extract::PageFeed& feed,
                   const std::function<bool()>& job_ended) {
  size_t largest = 0, total = 0;
  for (const size_t n : list.lengths) {
    largest = std::max(largest, n);
    total += n;
  }
  PageConverter converter(texts, feed, job_ended, largest, total);
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t i = order[k];
    // Converting a large batch holds the interpreter lock for a while: Ctrl-C
    // is looked at every few pages, not only once it is done.
    const bool interrupted = k % 16 == 15 && PyErr_CheckSignals() != 0;
    using Step = PageConverter::Step;
    const Step step = interrupted ? Step::Failed : converter.convert(list.items[i].get(), list.lengths[i], k, texts.views[i]);
    if (step == Step::JobEnded) return true;
    if (step == Step::Failed) {
      feed.abandon();
      return false;
    }
    feed.publish(k + 1);
  }
  return true;
}

PyObject* value_to_py(const query::Value& value) {
  return std::visit(
      [](const auto& v) -> PyObject* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          Py_INCREF(Py_None);
          return Py_None;
        } else if constexpr (std::is_same_v<T, bool>) {
          return PyBool_FromLong(v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return PyLong_FromLongLong(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return PyFloat_FromDouble(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
        } else if constexpr (std::is_same_v<T, query::List>) {
          PyRef list(PyList_New(static_cast<Py_ssize_t>(v.size())));
          if (!list) return nullptr;
          for (size_t i = 0; i < v.size(); ++i) {
            PyObject* item = value_to_py(v[i]);
            if (!item) return nullptr;
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
          }
          return list.release();
        } else if constexpr (std::is_same_v<T, query::Map>) {
          PyRef dict(PyDict_New());
          if (!dict) return nullptr;
          for (const query::MapEntry& e : v) {
            PyRef key(PyUnicode_DecodeUTF8(e.key.data(), static_cast<Py_ssize_t>(e.key.size()), "replace"));
            PyRef item(value_to_py(e.value));
            if (!key || !item || PyDict_SetItem(dict.get(), key.get(), item.get()) != 0) return nullptr;
          }
          return dict.release();
        } else if constexpr (std::is_same_v<T, query::RelRef>) {
          PyRef dict(PyDict_New());
          if (!dict) return nullptr;
          PyRef type(PyUnicode_DecodeUTF8(v.type.data(), static_cast<Py_ssize_t>(v.type.size()), "replace"));
          PyRef start(PyLong_FromUnsignedLong(v.start));
          PyRef end(PyLong_FromUnsignedLong(v.end));
          if (!type || !start || !end || PyDict_SetItemString(dict.get(), "type", type.get()) != 0 ||
              PyDict_SetItemString(dict.get(), "start", start.get()) != 0 ||
              PyDict_SetItemString(dict.get(), "end", end.get()) != 0)
            return nullptr;
          return dict.release();
        } else {
          PyRef dict(PyDict_New());
          if (!dict) return nullptr;
          PyRef idx(PyLong_FromUnsignedLong(v.idx));
          PyRef kind(PyUnicode_DecodeUTF8(v.kind.data(), static_cast<Py_ssize_t>(v.kind.size()), "replace"));
          PyRef name(PyUnicode_DecodeUTF8(v.name.data(), static_cast<Py_ssize_t>(v.name.size()), "replace"));
          if (!idx || !kind || !name || PyDict_SetItemString(dict.get(), "idx", idx.get()) != 0 ||
              PyDict_SetItemString(dict.get(), "kind", kind.get()) != 0 ||
              PyDict_SetItemString(dict.get(), "name", name.get()) != 0)
            return nullptr;
          return dict.release();
        }
      },
      value.v);
}

PyObject* result_to_py(const query::QueryResult& result) {
  std::vector<PyRef> keys;
  keys.reserve(result.columns.size());
  for (const std::string& c : result.columns) {
    keys.emplace_back(PyUnicode_DecodeUTF8(c.data(), static_cast<Py_ssize_t>(c.size()), "replace"));
    if (!keys.back()) return nullptr;
  }
  PyRef list(PyList_New(static_cast<Py_ssize_t>(result.rows.size())));
  if (!list) return nullptr;
  // Consecutive rows often repeat a text in a column (a node's name on each
  // of its edges): the row below shares the str object rather than decoding
  // the text again. Python texts are immutable, so nobody can tell.
  std::vector<PyRef> last_text(keys.size());
  std::vector<const std::string*> last_source(keys.size(), nullptr);
  for (size_t r = 0; r < result.rows.size(); ++r) {
    const auto& row = result.rows[r];
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (size_t i = 0; i < row.size() && i < keys.size(); ++i) {
      const std::string* text = std::get_if<std::string>(&row[i].v);
      PyRef v;
      if (text && last_source[i] && *last_source[i] == *text) {
        Py_INCREF(last_text[i].get());
        v = PyRef(last_text[i].get());
      } else {
        v = PyRef(value_to_py(row[i]));
        if (text && v) {
          Py_INCREF(v.get());
          last_text[i] = PyRef(v.get());
          last_source[i] = text;
        }
      }
      if (!v || PyDict_SetItem(dict.get(), keys[i].get(), v.get()) != 0) return nullptr;
    }
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(r), dict.release());
  }
  return list.release();
}

}  // namespace vyr::py

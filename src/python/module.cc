// The `vyr` module: argument conversion, the released-lock phase, and the one
// translation of core errors into Python exceptions. Every str argument is
// copied into owned memory before core code reads it; core code never
// touches a Python object.
#include <array>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "core/cancel.h"
#include "core/mapped_file.h"
#include "extract/pipeline.h"
#include "jobs/jobs.h"
#include "jobs/messages.h"
#include "python/archive_object.h"
#include "python/convert.h"
#include "python/describe.h"
#include "python/graph_object.h"
#include "python/outcome.h"
#include "python/pyref.h"
#include "python/signals.h"
#include "query/run.h"

namespace vyr::py {
namespace {

// Python allocates this state zero-filled because MODULE_DEF sets m_size; fault_type holds a
// reference that `clear` releases.
struct ModuleState {
  PyObject* fault_type;  // derives from BaseException
};

ModuleState* state_of(PyObject* module) { return static_cast<ModuleState*>(PyModule_GetState(module)); }

// Runs `work` with the lock released and stores its outcome. On the thread
// that handles signals it runs on a thread of its own so that Ctrl-C is seen
// (signals.h): then false with the handler's exception set, after `stop` has
// made the work give up. Elsewhere, and when no thread can be started, it
// runs here.
template <class T, class F, class Stop>
bool run_released(Outcome<T>& out, F work, Stop stop) {
  // On that thread the work runs elsewhere and writes `out` through the capture while this thread
  // waits; wait_interruptibly returns false once a Ctrl-C has called `stop`.
  if (handles_signals()) {
    Completion done;
    try {
      WorkThread thread(done, [&] { out = run_guarded<T>(work); });
      return wait_interruptibly(done, stop);
    } catch (const std::system_error&) {
    }
  }
  // Here no signal is watched; the lock is released for the whole run and is back when this
  // returns.
  ReleaseGil unlocked;
  out = run_guarded<T>(work);
  return true;
}

PyDoc_STRVAR(build_graph_doc,
             "build_graph(pages, out_path)\n--\n\n"
             "Build a graph from in-memory HTML strings and serialize it to `out_path`\n"
             "(archive `graph.bin`). Returns the byte size written. Suited to small batches\n"
             "where holding all HTML in memory is fine.");

// Runs `job(feed, cancel)` on a thread of its own while this thread, which
// holds the interpreter lock, converts the pages and hands each to the job as
// it is done; then waits for the job with the lock released, watching for
// Ctrl-C, which abandons the feed and cancels the job.
template <class T, class Job>
PyObject* with_pages(PyObject* module, const PageList& list, Job job) {
  std::vector<size_t> order;
  PageTexts texts;
  std::optional<extract::PageFeed> feed;
  try {
    // Every allocation sits inside the try, so bad_alloc becomes MemoryError before any thread
    // starts.
    order = extract::extraction_order(list.lengths);
    texts.views.resize(list.items.size());
    // The feed reads texts.views, which convert_pages fills in one page at a time in the order
    // given by `order`.
    feed.emplace(texts.views, order, list.urls);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  Outcome<T> out;
  CancelToken cancel;
  bool converted = false;
  bool finished = false;
  {
    Completion done;
    std::optional<WorkThread> work;
    try {
      // The job starts at once and takes pages from the feed while they are still being converted.
      work.emplace(done, [&] { out = run_guarded<T>([&] { return job(*feed, cancel); }); });
    } catch (const std::system_error&) {
      // A thread that cannot be started is reported as MemoryError; nothing has run yet.
      return PyErr_NoMemory();
    }
    // Nothing below throws: the job is waited for on every path.
    converted = convert_pages(list, order, texts, *feed, [&] { return done.wait_for(std::chrono::milliseconds(0)); });
    if (converted) {
      // The wait happens only after every page was converted; `stop` both cancels the job and
      // abandons the feed, so the job stops between pages.
      finished = wait_interruptibly(done, [&] {
        cancel.request();
        feed->abandon();
      });
    }
    // The job's thread and the page texts are released without the lock, which is taken again at
    // the closing brace before any Python object is made.
    ReleaseGil unlocked;
    work.reset();
    recycle_page_texts(texts);
  }
  // Either the conversion failed with its error set or the wait was interrupted with the handler's
  // exception set.
  if (!converted || !finished) return nullptr;
  if (out.kind != Outcome<T>::Kind::Ok) return raise(module, out);
  return PyLong_FromUnsignedLongLong(out.result->value());
}

PyObject* py_build_graph(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"pages", "out_path", nullptr};
  PyObject *pages_obj, *out_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:build_graph", const_cast<char**>(kw), &pages_obj, &out_obj))
    return nullptr;
  PageList pages;
  std::string out_path;
  if (!page_list_arg(pages_obj, "pages", pages) || !path_arg(out_obj, "out_path", out_path)) return nullptr;
  // The lambda captures out_path by reference; with_pages waits for the job, so the string
  // outlives every use.
  return with_pages<uint64_t>(module, pages, [&](const extract::PageFeed& feed, const CancelToken& cancel) {
    return jobs::build_graph(feed, out_path, &cancel);
  });
}

PyDoc_STRVAR(build_graph_from_dir_doc,
             "build_graph_from_dir(html_dir, out_path)\n--\n\n"
             "Memory-bounded build: scan `html_dir` for `*.html`/`*.htm`, mmap each file\n"
             "one at a time, fold into the graph, and serialize to `out_path`. Peak memory\n"
             "is ~one page + the growing graph \xE2\x80\x94 independent of page count. This is the\n"
             "torvane handoff path. Returns (page_count, bytes_written).\n"
             "\n"
             "Files are folded in byte order of their paths, whatever order the folder\n"
             "lists them in, so the graph equals `vyr build`'s of the same folder byte\n"
             "for byte (when two pages give one product different values, the later\n"
             "path's win) on every file system.");

// An empty graph from a folder is nearly always a wrong folder, or pages one
// level down; a UserWarning says so rather than hand back an empty graph
// silently. False with the warning raised as an exception (-W error).
// `note` follows the message when sub-folders were left out.
bool warn_if_no_pages(const std::string& where, const jobs::BuildSummary& s, const std::string& note) {
  // Only an empty selection warns; the message reads "no .html or .htm files in " plus `where`,
  // then `note` when sub-folders were passed over.
  if (s.files_found != 0) return true;
  std::string message = "no .html or .htm files in " + where + "; the graph is empty";
  if (s.subdirs_not_searched) message += note;
  // PyErr_WarnEx returns -1 when a warnings filter turns the warning into an exception.
  return PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) == 0;
}

// "vyr: skip {path:?}: {reason}" on standard error, between files: the
// folder functions that return a count, not a summary, show skips this way.
void print_skip(const jobs::SkippedFile& skip) {
  std::fprintf(stderr, "vyr: skip %s: %s\n", quoted_path(skip.path).c_str(), skip.reason.c_str());
}

PyObject* py_build_graph_from_dir(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"html_dir", "out_path", nullptr};
  PyObject *dir_obj, *out_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:build_graph_from_dir", const_cast<char**>(kw), &dir_obj,
                                   &out_obj))
    return nullptr;
  std::string dir, out_path;
  if (!path_arg(dir_obj, "html_dir", dir) || !path_arg(out_obj, "out_path", out_path)) return nullptr;
  // With a slash a file is refused as a folder ("Not a directory"), the
  // paths listed read as before, and one file at a time keeps the memory
  // bound this function promises.
  const std::string folder = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  Outcome<jobs::BuildSummary> out;
  CancelToken cancel;
  jobs::FileJobOptions options;
  // One job at a time keeps the memory bound; parent folders of out_path are created as needed.
  options.jobs = 1;
  options.create_parent_folders = true;
  options.cancel = &cancel;
  options.on_skip = print_skip;
  if (!run_released(
          out, [&] { return jobs::build_from_files(std::span(&folder, 1), out_path, options); },
          [&] { cancel.request(); }))
    return nullptr;
  if (out.kind == Outcome<jobs::BuildSummary>::Kind::Error) {
    // This function's messages as they were: the reason alone.
    const Error& e = out.result->error();
    // The cause's message when the error has one, otherwise the error's own.
    PyErr_SetString(PyExc_ValueError, (e.cause() ? *e.cause() : e).message().c_str());
    return nullptr;
  }
  // Any other outcome that is not Ok reaches Python through raise.
  if (out.kind != Outcome<jobs::BuildSummary>::Kind::Ok) return raise(module, out);
  const jobs::BuildSummary& s = out.result->value();
  // With 3 sub-folders left out, for example, the note reads " (sub-folders are not searched: 3
  // here)".
  const std::string note = " (sub-folders are not searched: " + std::to_string(s.subdirs_not_searched) + " here)";
  if (!warn_if_no_pages(quoted_path(dir), s, note)) return nullptr;
  // "(KK)" builds a tuple of two unsigned long long values.
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(s.files_found),
                       static_cast<unsigned long long>(s.bytes_written));
}

PyDoc_STRVAR(merge_graph_doc,
             "merge_graph(existing_path, pages, removed_urls, out_path)\n--\n\n"
             "INCREMENTAL rebuild: fold a small batch of re-crawled `pages` into the\n"
             "graph at `existing_path`, drop the products at `removed_urls`, and write the\n"
             "result to `out_path` (atomic). Returns the byte size written.\n"
             "\n"
             "This is what lets a store's graph stay current WITHOUT re-crawling every\n"
             "page: a change-detector (sitemap `lastmod` / content hash) feeds only the\n"
             "handful of changed product pages here, plus the URLs of any that went\n"
             "off-sale. A re-crawled product `upsert`s \xE2\x80\x94 its price/name overwrite in\n"
             "place rather than duplicating. `removed_urls` are matched against each\n"
             "product's `url` prop (the identity a caller actually holds \xE2\x80\x94 the internal\n"
             "node id is a source-dependent handle/sku the caller never sees).\n"
             "\n"
             "When `existing_path` is absent or empty, this behaves like a fresh\n"
             "`build_graph` from `pages` \xE2\x80\x94 so the caller needs no first-run/incremental\n"
             "branch. `existing_path` and `out_path` MAY be the same file (the load\n"
             "fully deserializes into memory before the atomic rewrite).");

PyObject* py_merge_graph(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"existing_path", "pages", "removed_urls", "out_path", nullptr};
  PyObject *existing_obj, *pages_obj, *removed_obj, *out_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:merge_graph", const_cast<char**>(kw), &existing_obj,
                                   &pages_obj, &removed_obj, &out_obj))
    return nullptr;
  std::string existing, out_path;
  PageList pages;
  std::vector<std::string> removed;
  // All four arguments are copied into C++ values before the job starts, so the job never touches
  // a Python object.
  if (!path_arg(existing_obj, "existing_path", existing) || !page_list_arg(pages_obj, "pages", pages) ||
      !str_list_arg(removed_obj, "removed_urls", removed) || !path_arg(out_obj, "out_path", out_path))
    return nullptr;
  return with_pages<uint64_t>(module, pages, [&](const extract::PageFeed& feed, const CancelToken& cancel) {
    return jobs::merge_graph(existing, feed, removed, out_path, &cancel);
  });
}

// The summary a build or merge from files returns: a struct sequence, so
// that it reads as attributes and unpacks as a tuple.
PyStructSequence_Field SUMMARY_FIELDS[] = {
    {"pages_found", "page files selected, the skipped ones included"},
    {"pages_read", "pages read and folded: one per .html file, each HTML response of an archive"},
    {"pages_with_products", "of those, the ones that gave the graph something"},
    {"products", "Product nodes in the graph written"},
    {"offers", "Offer nodes in the graph written"},
    {"skipped", "(path, reason) for every file or sub-folder that could not be read"},
    {"removed_matched", "distinct removed URLs that matched a product"},
    {"unmatched_urls", "removed URLs that matched none, in the order given"},
    {"bytes_written", "the size of the graph file written"},
    // Attributes only, after the nine a tuple unpacks to.
    {"archive_pages", "pages read from WARC and ARC files"},
    {"skipped_records", "{reason: count} for the archive records that were not pages"},
    {"damage", "(path, offset, reason) for every damage read past in an archive"},
    {nullptr, nullptr},
};
// Must equal the number of named entries in SUMMARY_FIELDS (twelve), because summary_to_py fills
// each index up to it.
constexpr Py_ssize_t SUMMARY_FIELD_COUNT = 12;
// The 9 is the sequence length: the first nine fields index and unpack as a tuple, the last three
// are attributes only.
PyStructSequence_Desc SUMMARY_DESC = {
    "vyr.BuildSummary", "What build_graph_from_files or merge_graph_from_files did.", SUMMARY_FIELDS, 9};

// The archive fields of a summary: pages, skipped records by reason, damage.
bool archive_summary_to_py(const jobs::FileBuildReport& r, PyObject** pages, PyObject** skipped, PyObject** damage) {
  // Pages and skip counts are summed over every archive file; `counts` is indexed by SkipReason.
  uint64_t page_count = 0;
  std::array<uint64_t, archive::SKIP_REASON_COUNT> counts{};
  PyRef damage_list(PyList_New(0));
  if (!damage_list) return false;
  for (const jobs::ArchiveFileReport& a : r.archives) {
    page_count += a.report.pages;
    for (size_t i = 0; i < counts.size(); ++i) counts[i] += a.report.skipped[i];
    for (const archive::ArchiveDamage& d : a.report.damage) {
      PyRef path(path_to_py(a.path));
      if (!path) return false;
      // Each damage entry is (path, offset as an unsigned long long, reason as a str).
      PyRef item(Py_BuildValue("(OKs)", path.get(), static_cast<unsigned long long>(d.offset), d.reason.c_str()));
      if (!item || PyList_Append(damage_list.get(), item.get()) != 0) return false;
    }
  }
  PyRef by_reason(PyDict_New());
  if (!by_reason) return false;
  // Only reasons with a nonzero count appear, so a run that skipped no records gives {}.
  for (size_t i = 0; i < counts.size(); ++i) {
    if (!counts[i]) continue;
    const std::string name(archive::skip_reason_name(static_cast<archive::SkipReason>(i)));
    PyRef n(PyLong_FromUnsignedLongLong(counts[i]));
    if (!n || PyDict_SetItemString(by_reason.get(), name.c_str(), n.get()) != 0) return false;
  }
  PyRef tuple(PyList_AsTuple(damage_list.get()));
  if (!tuple) return false;
  *pages = PyLong_FromUnsignedLongLong(page_count);
  if (!*pages) return false;
  *skipped = by_reason.release();
  *damage = tuple.release();
  return true;
}

PyObject* summary_to_py(PyObject* module, const jobs::BuildSummary& s) {
  PyRef type(PyObject_GetAttrString(module, "BuildSummary"));
  if (!type) return nullptr;
  PyRef out(PyStructSequence_New(reinterpret_cast<PyTypeObject*>(type.get())));
  if (!out) return nullptr;
  // The tuple has one slot per skipped file; every slot is filled below or the whole tuple is
  // dropped.
  PyRef skipped(PyTuple_New(static_cast<Py_ssize_t>(s.report.skipped.size())));
  if (!skipped) return nullptr;
  for (size_t i = 0; i < s.report.skipped.size(); ++i) {
    const jobs::SkippedFile& f = s.report.skipped[i];
    PyRef path(path_to_py(f.path));
    if (!path) return nullptr;
    PyObject* item = Py_BuildValue("(Os)", path.get(), f.reason.c_str());
    if (!item) return nullptr;
    PyTuple_SetItem(skipped.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  PyRef unmatched(PyList_New(0));
  if (!unmatched) return nullptr;
  for (const std::string& url : s.unmatched_urls) {
    // "replace" turns bytes that are not valid UTF-8 into U+FFFD rather than failing the whole
    // summary.
    PyRef u(PyUnicode_DecodeUTF8(url.data(), static_cast<Py_ssize_t>(url.size()), "replace"));
    if (!u || PyList_Append(unmatched.get(), u.get()) != 0) return nullptr;
  }
  PyObject *archive_pages = nullptr, *skipped_records = nullptr, *damage = nullptr;
  if (!archive_summary_to_py(s.report, &archive_pages, &skipped_records, &damage)) {
    // Py_XDECREF passes over the outputs left null by a failure.
    Py_XDECREF(archive_pages);
    Py_XDECREF(skipped_records);
    return nullptr;
  }
  // The order must match SUMMARY_FIELDS; each constructor here may return null, which the loop
  // below detects.
  PyObject* items[SUMMARY_FIELD_COUNT] = {
      PyLong_FromSize_t(s.files_found), PyLong_FromSize_t(s.report.pages),
      PyLong_FromSize_t(s.report.pages_with_records), PyLong_FromSize_t(s.products), PyLong_FromSize_t(s.offers),
      skipped.release(), PyLong_FromSize_t(s.removed_matched), unmatched.release(),
      PyLong_FromUnsignedLongLong(s.bytes_written), archive_pages, skipped_records, damage,
  };
  bool failed = false;
  // Every slot is set even after a failure, so `out` owns each object that was made and frees them
  // all when it is dropped.
  for (Py_ssize_t i = 0; i < SUMMARY_FIELD_COUNT; ++i) {
    if (!items[i]) failed = true;
    PyStructSequence_SetItem(out.get(), i, items[i]);  // steals; null is allowed until the object goes
  }
  if (failed) return nullptr;
  return out.release();
}

// jobs=None: one per core; otherwise an int from 1 to 1024, as the tool's --jobs.
bool jobs_arg(PyObject* obj, size_t& out) {
  // 0 stands for None, one job per core.
  out = 0;
  if (obj == nullptr || obj == Py_None) return true;
  // bool is refused although it subclasses int: jobs=True would otherwise mean one job.
  if (!PyLong_Check(obj) || PyBool_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "argument 'jobs' must be an int or None");
    return false;
  }
  const long n = PyLong_AsLong(obj);
  // An int too large for a C long fails here with the OverflowError PyLong_AsLong sets.
  if (n == -1 && PyErr_Occurred()) return false;
  if (n < 1 || n > 1024) {
    PyErr_SetString(PyExc_ValueError, "argument 'jobs' must be from 1 to 1024");
    return false;
  }
  out = static_cast<size_t>(n);
  return true;
}

// Runs a job on files with the lock released and Ctrl-C watched, and returns
// its summary; a build of no pages warns as build_graph_from_dir does.
template <class Job>
PyObject* run_file_job(PyObject* module, const std::vector<std::string>& paths, bool recursive, bool strict,
                       size_t jobs_wanted, bool warn_no_pages, Job job) {
  Outcome<jobs::BuildSummary> out;
  CancelToken cancel;
  jobs::FileJobOptions options;
  options.recursive = recursive;
  options.strict = strict;
  options.jobs = jobs_wanted;
  options.cancel = &cancel;
  // Both kinds of run go through run_released, so Ctrl-C is watched on the signal thread; the stop
  // function only requests cancellation.
  if (!run_released(out, [&] { return job(options); }, [&] { cancel.request(); })) return nullptr;
  if (out.kind == Outcome<jobs::BuildSummary>::Kind::Error) {
    // The full message here, unlike build_graph_from_dir, which shows the cause alone.
    PyErr_SetString(PyExc_ValueError, jobs::full_message(out.result->error()).c_str());
    return nullptr;
  }
  if (out.kind != Outcome<jobs::BuildSummary>::Kind::Ok) return raise(module, out);
  if (warn_no_pages) {
    std::string where;
    // Two paths, for example, give the first quoted path, ", ", then the second.
    for (size_t i = 0; i < paths.size(); ++i) where += (i ? ", " : "") + quoted_path(paths[i]);
    const std::string note = " (" + std::to_string(out.result->value().subdirs_not_searched) +
                             " sub-folders not searched; pass recursive=True)";
    // An empty list of paths is named "no paths" in the warning.
    if (!warn_if_no_pages(paths.empty() ? "no paths" : where, out.result->value(), note))
      return nullptr;
  }
  return summary_to_py(module, out.result->value());
}

PyDoc_STRVAR(build_graph_from_files_doc,
             "build_graph_from_files(paths, out_path, *, recursive=False, jobs=None, strict=False)\n--\n\n"
             "Build a graph from the pages among `paths` (folders, whose *.html/*.htm files\n"
             "and WARC/ARC files are read, with `recursive` in every sub-folder too, and such\n"
             "files; page bytes are decoded from the charset a browser would choose) and\n"
             "save it to `out_path`, as `vyr build` does: `jobs` pages extracted at once\n"
             "(None: one per core), at most two files per job held at a time, pages folded\n"
             "in byte order of their paths (a page reached twice is read once), Ctrl-C\n"
             "honoured with the old file kept. A page that cannot be read is skipped and\n"
             "listed; damage in an archive is read past and listed, or with `strict` raises\n"
             "ValueError with nothing written. Returns a vyr.BuildSummary.");

PyObject* py_build_graph_from_files(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"paths", "out_path", "recursive", "jobs", "strict", nullptr};
  PyObject *paths_obj, *out_obj, *jobs_obj = nullptr;
  int recursive = 0, strict = 0;
  // "|$" makes the last three optional and keyword-only; "p" stores each flag's truth value as an
  // int.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$pOp:build_graph_from_files", const_cast<char**>(kw), &paths_obj,
                                   &out_obj, &recursive, &jobs_obj, &strict))
    return nullptr;
  std::vector<std::string> paths;
  std::string out_path;
  size_t jobs_wanted = 0;
  if (!path_list_arg(paths_obj, "paths", paths) || !path_arg(out_obj, "out_path", out_path) ||
      !jobs_arg(jobs_obj, jobs_wanted))
    return nullptr;
  // Builds pass true, so a build that found no pages warns.
  return run_file_job(module, paths, recursive != 0, strict != 0, jobs_wanted, true,
                      [&](const jobs::FileJobOptions& options) {
    return jobs::build_from_files(paths, out_path, options);
  });
}

PyDoc_STRVAR(merge_graph_from_files_doc,
             "merge_graph_from_files(graph_path, paths, removed_urls, out_path, *, recursive=False, jobs=None, "
             "strict=False)\n--\n\n"
             "merge_graph with the re-crawled pages read from `paths` as build_graph_from_files\n"
             "reads them, as `vyr merge` does: the graph at `graph_path` (none there: an empty\n"
             "one) takes the pages, loses the products at `removed_urls` and is saved to\n"
             "`out_path`, which may be `graph_path`. Returns a vyr.BuildSummary, whose\n"
             "unmatched_urls lists the removed URLs no product had.");

PyObject* py_merge_graph_from_files(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"graph_path", "paths", "removed_urls", "out_path", "recursive", "jobs", "strict", nullptr};
  PyObject *graph_obj, *paths_obj, *removed_obj, *out_obj, *jobs_obj = nullptr;
  int recursive = 0, strict = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$pOp:merge_graph_from_files", const_cast<char**>(kw),
                                   &graph_obj, &paths_obj, &removed_obj, &out_obj, &recursive, &jobs_obj, &strict))
    return nullptr;
  std::string graph_path, out_path;
  std::vector<std::string> paths, removed;
  size_t jobs_wanted = 0;
  if (!path_arg(graph_obj, "graph_path", graph_path) || !path_list_arg(paths_obj, "paths", paths) ||
      !str_list_arg(removed_obj, "removed_urls", removed) || !path_arg(out_obj, "out_path", out_path) ||
      !jobs_arg(jobs_obj, jobs_wanted))
    return nullptr;
  // Merges pass false: a merge with no pages does not warn.
  return run_file_job(module, paths, recursive != 0, strict != 0, jobs_wanted, false,
                      [&](const jobs::FileJobOptions& options) {
    return jobs::merge_from_files(graph_path, paths, removed, out_path, options);
  });
}

PyDoc_STRVAR(query_doc,
             "query(graph_path, cypher_query)\n--\n\n"
             "Run a read-only Cypher query against a saved `graph.bin` (mmap'd zero-copy).\n"
             "Returns a list of row dicts keyed by the RETURN column names. A NodeRef\n"
             "value becomes a nested dict `{\"idx\", \"kind\", \"name\"}`.");

// Unlike the builds, the query runs on the calling thread with the lock released; only the token's
// poll watches for Ctrl-C.
PyObject* py_query(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"graph_path", "cypher_query", nullptr};
  PyObject *path_obj, *text_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:query", const_cast<char**>(kw), &path_obj, &text_obj))
    return nullptr;
  std::string path, text;
  if (!path_arg(path_obj, "graph_path", path) || !str_arg(text_obj, "cypher_query", text)) return nullptr;
  Outcome<query::QueryResult> out;
  // The query runs here; its scans poll for Ctrl-C through the token.
  bool interrupted = false;
  CancelToken cancel(handles_signals() ? poll_python_signals : nullptr, &interrupted, POLL_INTERVAL);
  {
    ReleaseGil unlocked;
    // Destroyed before `unlocked`, so the token is out of effect before the lock is taken again.
    CancelScope scope(&cancel);
    out = run_guarded<query::QueryResult>([&] { return query::run_query(path, text); });
  }
  // A Ctrl-C seen by the poll ends the call before the outcome is looked at.
  if (interrupted) return nullptr;
  if (out.kind != Outcome<query::QueryResult>::Kind::Ok) return raise(module, out);
  return result_to_py(out.result->value());
}

// These four, together with __version__, are the names put in __all__; the casts go through
// void(*)() because each takes keyword arguments.
PyMethodDef METHODS[] = {
    {"build_graph", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_build_graph)),
     METH_VARARGS | METH_KEYWORDS, build_graph_doc},
    {"build_graph_from_dir", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_build_graph_from_dir)),
     METH_VARARGS | METH_KEYWORDS, build_graph_from_dir_doc},
    {"merge_graph", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_merge_graph)),
     METH_VARARGS | METH_KEYWORDS, merge_graph_doc},
    {"query", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_query)), METH_VARARGS | METH_KEYWORDS,
     query_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Added as module attributes only, outside __all__.
PyMethodDef LATER_METHODS[] = {
    {"build_graph_from_files", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_build_graph_from_files)),
     METH_VARARGS | METH_KEYWORDS, build_graph_from_files_doc},
    {"merge_graph_from_files", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_merge_graph_from_files)),
     METH_VARARGS | METH_KEYWORDS, merge_graph_from_files_doc},
    {nullptr, nullptr, 0, nullptr},
};

int traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* st = state_of(module);
  // Visits the fault type held by the state so the garbage collector sees it.
  if (st) Py_VISIT(st->fault_type);
  return 0;
}

int clear(PyObject* module) {
  ModuleState* st = state_of(module);
  // Py_CLEAR also nulls the pointer, so clearing twice does nothing harmful.
  if (st) Py_CLEAR(st->fault_type);
  return 0;
}

// m_size reserves a ModuleState for the module; traverse and clear manage its reference, and no
// free function is set.
PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT, "vyr", "", sizeof(ModuleState), nullptr, nullptr, traverse, clear, nullptr,
};

// Appends `name` to __all__ (creating the list on first use), then adds
// `value` (a new reference, stolen) under it.
bool add_exported(PyObject* module, const char* name, PyObject* value) {
  // `value` is owned from here on, so it is released on every path, failures included.
  PyRef v(value);
  if (!v) return false;
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  // A module without __all__ gets an empty list once the lookup's error is cleared.
  if (!all) {
    PyErr_Clear();
    all = PyRef(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
  }
  PyRef n(PyUnicode_FromString(name));
  if (!n || PyList_Append(all.get(), n.get()) != 0) return false;
  // The name is in __all__ before the attribute exists, so a failure here leaves it listed without
  // a value.
  return PyObject_SetAttrString(module, name, v.get()) == 0;
}

// Process-wide, shared by every interpreter in the process.
bool initialized = false;

}  // namespace

// A borrowed reference owned by the module state.
PyObject* fault_type_of(PyObject* module) { return state_of(module)->fault_type; }
}  // namespace vyr::py

extern "C" PyMODINIT_FUNC PyInit_vyr(void) {
  using namespace vyr::py;
  // A second init in the same process, for example from another interpreter, fails with
  // ImportError.
  if (initialized) {
    PyErr_SetString(PyExc_ImportError, "vyr can only be initialized once per process");
    return nullptr;
  }
  PyRef module(PyModule_Create(&MODULE_DEF));
  if (!module) return nullptr;
  PyRef module_name(PyModule_GetNameObject(module.get()));
  if (!module_name) return nullptr;
  for (PyMethodDef* m = METHODS; m->ml_name; ++m) {
    // Each function is bound to the module, so it receives the module as its first argument.
    if (!add_exported(module.get(), m->ml_name, PyCFunction_NewEx(m, module.get(), module_name.get())))
      return nullptr;
  }
  // __version__ is added after the four functions, which makes it the fifth name in __all__.
  if (!add_exported(module.get(), "__version__", PyUnicode_FromString("0.8.6"))) return nullptr;
  // Later names stay out of __all__, whose five names callers rely on.
  for (PyMethodDef* m = LATER_METHODS; m->ml_name; ++m) {
    PyRef f(PyCFunction_NewEx(m, module.get(), module_name.get()));
    if (!f || PyObject_SetAttrString(module.get(), m->ml_name, f.get()) != 0) return nullptr;
  }
  PyTypeObject* summary_type = PyStructSequence_NewType(&SUMMARY_DESC);
  // The new type reference goes into summary_ref; the module attribute keeps its own, which
  // summary_to_py looks up by name.
  if (!summary_type) return nullptr;
  PyRef summary_ref(reinterpret_cast<PyObject*>(summary_type));
  if (PyObject_SetAttrString(module.get(), "BuildSummary", summary_ref.get()) != 0) return nullptr;
  // Deriving from BaseException means `except Exception` does not catch it.
  PyObject* fault = PyErr_NewExceptionWithDoc(
      "vyr.InternalFault", "A broken internal invariant inside vyr; not an ordinary error.", PyExc_BaseException,
      nullptr);
  if (!fault) return nullptr;
  // The state owns this reference; `clear` releases it.
  state_of(module.get())->fault_type = fault;
  // Public so that callers can catch it by name; it stays out of __all__,
  // whose five names callers already rely on.
  Py_INCREF(fault);
  // PyModule_AddObject steals the reference only on success, so on failure the extra reference is
  // dropped here and the state keeps its own.
  if (PyModule_AddObject(module.get(), "InternalFault", fault) != 0) {
    Py_DECREF(fault);
    return nullptr;
  }
  // Each of these fails with an exception set; dropping the module then releases the state through
  // `clear`.
  if (!add_graph_api(module.get())) return nullptr;
  if (!add_archive_api(module.get())) return nullptr;
  if (!add_describe(module.get())) return nullptr;
  // Set only after every step succeeded, so an import that failed part way can be tried again.
  initialized = true;
  return module.release();
}

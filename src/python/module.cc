// The `vyr` module: argument conversion, the released-lock phase, and the one
// translation of core errors into Python exceptions. Every str argument is
// copied into owned memory before core code reads it; core code never
// touches a Python object.
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/fs.h"
#include "core/mapped_file.h"
#include "extract/pipeline.h"
#include "python/convert.h"
#include "python/describe.h"
#include "python/graph_object.h"
#include "python/jobs.h"
#include "python/outcome.h"
#include "python/pyref.h"
#include "python/signals.h"
#include "query/run.h"

namespace vyr::py {
namespace {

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
  if (handles_signals()) {
    Completion done;
    try {
      WorkThread thread(done, [&] { out = run_guarded<T>(work); });
      return wait_interruptibly(done, stop);
    } catch (const std::system_error&) {
    }
  }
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
    order = extract::extraction_order(list.lengths);
    texts.views.resize(list.items.size());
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
      work.emplace(done, [&] { out = run_guarded<T>([&] { return job(*feed, cancel); }); });
    } catch (const std::system_error&) {
      return PyErr_NoMemory();
    }
    // Nothing below throws: the job is waited for on every path.
    converted = convert_pages(list, order, texts, *feed, [&] { return done.wait_for(std::chrono::milliseconds(0)); });
    if (converted) {
      finished = wait_interruptibly(done, [&] {
        cancel.request();
        feed->abandon();
      });
    }
    ReleaseGil unlocked;
    work.reset();
    recycle_page_texts(texts);
  }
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
  return with_pages<uint64_t>(module, pages, [&](const extract::PageFeed& feed, const CancelToken& cancel) {
    return jobs::build_graph(feed, out_path, &cancel);
  });
}

PyDoc_STRVAR(build_graph_from_dir_doc,
             "build_graph_from_dir(html_dir, out_path)\n--\n\n"
             "Memory-bounded build: scan `html_dir` for `*.html`/`*.htm`, mmap each file\n"
             "one at a time, fold into the graph, and serialize to `out_path`. Peak memory\n"
             "is ~one page + the growing graph \xE2\x80\x94 independent of page count. This is the\n"
             "torvane handoff path. Returns (page_count, bytes_written).");

PyObject* py_build_graph_from_dir(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"html_dir", "out_path", nullptr};
  PyObject *dir_obj, *out_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:build_graph_from_dir", const_cast<char**>(kw), &dir_obj,
                                   &out_obj))
    return nullptr;
  std::string dir, out_path;
  if (!path_arg(dir_obj, "html_dir", dir) || !path_arg(out_obj, "out_path", out_path)) return nullptr;
  using Counts = std::pair<uint64_t, uint64_t>;
  Outcome<Counts> out;
  CancelToken cancel;
  if (!run_released(
          out, [&] { return jobs::build_graph_from_dir(dir, out_path, &cancel); }, [&] { cancel.request(); }))
    return nullptr;
  if (out.kind != Outcome<Counts>::Kind::Ok) return raise(module, out);
  const Counts& c = out.result->value();
  // An empty graph from a folder is nearly always a wrong folder, or pages
  // one level down; say so rather than hand back (0, 64) silently.
  if (c.first == 0) {
    const size_t subdirs = count_subdirectories(dir);
    std::string message = "no .html or .htm files in " + quoted_path(dir) + "; the graph is empty";
    if (subdirs)
      message += " (sub-folders are not searched: " + std::to_string(subdirs) + " here)";
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) return nullptr;
  }
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(c.first), static_cast<unsigned long long>(c.second));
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
  if (!path_arg(existing_obj, "existing_path", existing) || !page_list_arg(pages_obj, "pages", pages) ||
      !str_list_arg(removed_obj, "removed_urls", removed) || !path_arg(out_obj, "out_path", out_path))
    return nullptr;
  return with_pages<uint64_t>(module, pages, [&](const extract::PageFeed& feed, const CancelToken& cancel) {
    return jobs::merge_graph(existing, feed, removed, out_path, &cancel);
  });
}

PyDoc_STRVAR(query_doc,
             "query(graph_path, cypher_query)\n--\n\n"
             "Run a read-only Cypher query against a saved `graph.bin` (mmap'd zero-copy).\n"
             "Returns a list of row dicts keyed by the RETURN column names. A NodeRef\n"
             "value becomes a nested dict `{\"idx\", \"kind\", \"name\"}`.");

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
    CancelScope scope(&cancel);
    out = run_guarded<query::QueryResult>([&] { return query::run_query(path, text); });
  }
  if (interrupted) return nullptr;
  if (out.kind != Outcome<query::QueryResult>::Kind::Ok) return raise(module, out);
  return result_to_py(out.result->value());
}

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

int traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* st = state_of(module);
  if (st) Py_VISIT(st->fault_type);
  return 0;
}

int clear(PyObject* module) {
  ModuleState* st = state_of(module);
  if (st) Py_CLEAR(st->fault_type);
  return 0;
}

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT, "vyr", "", sizeof(ModuleState), nullptr, nullptr, traverse, clear, nullptr,
};

// Appends `name` to __all__ (creating the list on first use), then adds
// `value` (a new reference, stolen) under it.
bool add_exported(PyObject* module, const char* name, PyObject* value) {
  PyRef v(value);
  if (!v) return false;
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all = PyRef(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
  }
  PyRef n(PyUnicode_FromString(name));
  if (!n || PyList_Append(all.get(), n.get()) != 0) return false;
  return PyObject_SetAttrString(module, name, v.get()) == 0;
}

bool initialized = false;

}  // namespace

PyObject* fault_type_of(PyObject* module) { return state_of(module)->fault_type; }
}  // namespace vyr::py

extern "C" PyMODINIT_FUNC PyInit_vyr(void) {
  using namespace vyr::py;
  if (initialized) {
    PyErr_SetString(PyExc_ImportError, "vyr can only be initialized once per process");
    return nullptr;
  }
  PyRef module(PyModule_Create(&MODULE_DEF));
  if (!module) return nullptr;
  PyRef module_name(PyModule_GetNameObject(module.get()));
  if (!module_name) return nullptr;
  for (PyMethodDef* m = METHODS; m->ml_name; ++m) {
    if (!add_exported(module.get(), m->ml_name, PyCFunction_NewEx(m, module.get(), module_name.get())))
      return nullptr;
  }
  if (!add_exported(module.get(), "__version__", PyUnicode_FromString("0.8.6"))) return nullptr;
  PyObject* fault = PyErr_NewExceptionWithDoc(
      "vyr.InternalFault", "A broken internal invariant inside vyr; not an ordinary error.", PyExc_BaseException,
      nullptr);
  if (!fault) return nullptr;
  state_of(module.get())->fault_type = fault;
  // Public so that callers can catch it by name; it stays out of __all__,
  // whose five names callers already rely on.
  Py_INCREF(fault);
  if (PyModule_AddObject(module.get(), "InternalFault", fault) != 0) {
    Py_DECREF(fault);
    return nullptr;
  }
  if (!add_graph_api(module.get())) return nullptr;
  if (!add_describe(module.get())) return nullptr;
  initialized = true;
  return module.release();
}

// vyr.ArchivePages: a heap type, created at import (the limited API has no
// static types). Each object owns one archive::ArchiveReader; a page is read
// with the interpreter lock released, so the object is marked busy meanwhile
// and a second thread asking it for a page gets ValueError rather than a
// reader used by two threads at once.
#include "python/archive_object.h"

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "archive/archive.h"
#include "core/mapped_file.h"
#include "jobs/messages.h"
#include "python/convert.h"
#include "python/outcome.h"

namespace vyr::py {
namespace {

struct ArchivePagesObject {
  PyObject_HEAD
  // Null once the archive has ended or failed. Only touched with the
  // interpreter lock held, and not while `busy`.
  archive::ArchiveReader* reader;
  std::string* path;  // the file's bytes as the system names it, for messages
  PyObject* module;   // strong: its state holds the fault type
  bool busy;
};

ArchivePagesObject* as_pages(PyObject* self) { return reinterpret_cast<ArchivePagesObject*>(self); }

// The reader's error with the file it concerns, so that a caller reading
// several archives knows which one failed.
void raise_archive_error(const std::string& path, const Error& error) {
  const std::string message = quoted_path(path) + ": " + jobs::full_message(error);
  PyErr_SetString(PyExc_ValueError, message.c_str());
}

void drop_reader(ArchivePagesObject* p) {
  archive::ArchiveReader* reader = p->reader;
  p->reader = nullptr;
  if (!reader) return;
  ReleaseGil unlocked;  // closes the file and frees its buffers
  delete reader;
}

PyObject* pages_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyObject* pages_next(PyObject* self) {
  ArchivePagesObject* p = as_pages(self);
  if (p->busy) {
    PyErr_SetString(PyExc_ValueError, "vyr.archive_pages iterator already reading in another thread");
    return nullptr;
  }
  if (!p->reader) return nullptr;  // StopIteration
  using Page = std::optional<archive::ArchivePage>;
  Outcome<Page> out;
  p->busy = true;
  {
    ReleaseGil unlocked;
    out = run_guarded<Page>([&] { return p->reader->next(); });
  }
  p->busy = false;
  if (out.kind == Outcome<Page>::Kind::Error) {
    drop_reader(p);
    raise_archive_error(*p->path, out.result->error());
    return nullptr;
  }
  if (out.kind != Outcome<Page>::Kind::Ok) {
    drop_reader(p);
    return raise(p->module, out);
  }
  const Page& page = out.result->value();
  if (!page) {
    drop_reader(p);
    return nullptr;
  }
  PyRef url(PyUnicode_DecodeUTF8(page->url.data(), static_cast<Py_ssize_t>(page->url.size()), "replace"));
  PyRef html(PyUnicode_DecodeUTF8(page->html.data(), static_cast<Py_ssize_t>(page->html.size()), "replace"));
  if (!url || !html) return nullptr;
  return PyTuple_Pack(2, url.get(), html.get());
}

PyObject* pages_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "vyr.ArchivePages cannot be created directly; use vyr.archive_pages(path)");
  return nullptr;
}

void pages_dealloc(PyObject* self) {
  ArchivePagesObject* p = as_pages(self);
  PyTypeObject* type = Py_TYPE(self);
  drop_reader(p);
  delete p->path;
  Py_XDECREF(p->module);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);  // instances of a heap type own a reference to it
}

PyDoc_STRVAR(pages_doc,
             "An iterator of (url, html) over the HTML pages of one archive, from vyr.archive_pages.");

PyType_Slot PAGES_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(pages_doc)},
    {Py_tp_new, reinterpret_cast<void*>(pages_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pages_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(pages_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(pages_next)},
    {0, nullptr},
};

PyType_Spec PAGES_SPEC = {"vyr.ArchivePages", sizeof(ArchivePagesObject), 0, Py_TPFLAGS_DEFAULT, PAGES_SLOTS};

PyDoc_STRVAR(archive_pages_doc,
             "archive_pages(path, *, strict=False)\n--\n\n"
             "The HTML pages of the WARC or ARC file at `path` (plain or gzip), lazily, in\n"
             "file order, as (url, html) pairs: each 2xx HTML response, its body decoded\n"
             "from the charset a browser would choose, as build_graph_from_files reads\n"
             "them. For callers who choose the pages themselves and pass them on to\n"
             "build_graph or merge_graph. Damage is read past, or with `strict` raises\n"
             "ValueError naming the file; so does a file that cannot be opened (at once)\n"
             "or is not an archive (at the first page).");

PyObject* py_archive_pages(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"path", "strict", nullptr};
  PyObject* path_obj;
  int strict = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$p:archive_pages", const_cast<char**>(kw), &path_obj, &strict))
    return nullptr;
  std::string path;
  if (!path_arg(path_obj, "path", path)) return nullptr;
  archive::ArchiveOptions options;
  options.strict = strict != 0;
  Outcome<archive::ArchiveReader> out;
  {
    ReleaseGil unlocked;
    out = run_guarded<archive::ArchiveReader>([&] { return archive::ArchiveReader::open(path, options); });
  }
  if (out.kind == Outcome<archive::ArchiveReader>::Kind::Error) {
    raise_archive_error(path, out.result->error());
    return nullptr;
  }
  if (out.kind != Outcome<archive::ArchiveReader>::Kind::Ok) return raise(module, out);
  PyRef type(PyObject_GetAttrString(module, "ArchivePages"));
  if (!type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyRef self(alloc(tp, 0));
  if (!self) return nullptr;
  ArchivePagesObject* p = as_pages(self.get());
  p->reader = nullptr;
  p->path = nullptr;
  p->busy = false;
  Py_INCREF(module);
  p->module = module;
  try {
    p->path = new std::string(path);
    p->reader = new archive::ArchiveReader(std::move(out.result->value()));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return self.release();
}

PyMethodDef ARCHIVE_PAGES_DEF = {"archive_pages",
                                 reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_archive_pages)),
                                 METH_VARARGS | METH_KEYWORDS, archive_pages_doc};

}  // namespace

bool add_archive_api(PyObject* module) {
  PyRef name(PyModule_GetNameObject(module));
  if (!name) return false;
  PyRef fn(PyCFunction_NewEx(&ARCHIVE_PAGES_DEF, module, name.get()));
  if (!fn || PyObject_SetAttrString(module, "archive_pages", fn.get()) != 0) return false;
  PyRef type(PyType_FromSpec(&PAGES_SPEC));
  return type && PyObject_SetAttrString(module, "ArchivePages", type.get()) == 0;
}

}  // namespace vyr::py

// vyr.Graph: a heap type, created at import (the limited API has no static
// types). The object holds one owner of the core OpenGraph; every query
// takes its own owner while the interpreter lock is held and keeps it until
// its rows are built, so close() (which drops the object's owner) never
// unmaps a file under a running query: the mapping goes with the last owner.
#include "python/graph_object.h"

#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "core/cancel.h"
#include "core/graph.h"
#include "core/graph_summary.h"
#include "python/convert.h"
#include "python/outcome.h"
#include "python/signals.h"
#include "query/open_graph.h"

namespace vyr::py {
namespace {

struct GraphObject {
  PyObject_HEAD
  // Null once closed. Only touched with the interpreter lock held.
  std::shared_ptr<const query::OpenGraph>* graph;
  PyObject* module;  // strong: its state holds the fault type
  PyObject* path;    // the str given to open()
};

// Valid because GraphObject begins with PyObject_HEAD and only objects of this type reach these
// slots.
GraphObject* as_graph(PyObject* self) { return reinterpret_cast<GraphObject*>(self); }

// `work` run with the lock released, as an outcome.
template <class T, class F>
Outcome<T> run_released(F&& work) {
  ReleaseGil unlocked;
  // The outcome is built while the lock is still released; `unlocked` is destroyed only after the
  // return value exists, so the caller holds the lock again when it reads it.
  return run_guarded<T>(std::forward<F>(work));
}

// The value, or nullptr with the matching exception set.
template <class T>
const T* settle(PyObject* module, const Outcome<T>& out) {
  // The pointer points into `out`, so it is only valid while `out` lives.
  if (out.kind == Outcome<T>::Kind::Ok) return &out.result->value();
  raise(module, out);
  return nullptr;
}

// The object's owner of the graph, or nullptr with ValueError when closed.
const std::shared_ptr<const query::OpenGraph>* open_graph(GraphObject* g) {
  // The same pointer is returned either way, so the caller tests one value: null means the error
  // is already set.
  if (g->graph == nullptr) PyErr_SetString(PyExc_ValueError, "operation on a closed vyr.Graph");
  return g->graph;
}

// The name of obj's type, as a str (a new reference; never null).
PyObject* type_name_of(PyObject* obj) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
  if (name) return name;
  // Falling back to "object" means the error messages below can always be formatted, even when
  // __name__ cannot be read.
  PyErr_Clear();
  return PyUnicode_FromString("object");
}

// One parameter value: a scalar, or (when `list_allowed`) a list or tuple of
// scalars. Values are copied; nothing of them is ever read as query text.
bool param_value(const std::string& name, PyObject* obj, bool list_allowed, query::Value& out) {
  if (obj == Py_None) {
    out = query::Value();
    return true;
  }
  // Tested before PyLong_Check because bool is a subclass of int: without this order True would
  // arrive as the integer 1.
  if (PyBool_Check(obj)) {
    out = query::Value(obj == Py_True);
    return true;
  }
  if (PyLong_Check(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // Any int beyond the signed 64-bit range sets `overflow`; 2**63, for example, gives ValueError
    // here instead of a wrapped value.
    if (overflow != 0) {
      PyErr_Format(PyExc_ValueError, "parameter $%s: int out of the 64-bit range", name.c_str());
      return false;
    }
    // -1 is a valid result, so only -1 together with a set error means failure.
    if (v == -1 && PyErr_Occurred()) return false;
    out = query::Value(static_cast<int64_t>(v));
    return true;
  }
  if (PyFloat_Check(obj)) {
    const double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) return false;
    out = query::Value(d);
    return true;
  }
  if (PyUnicode_Check(obj)) {
    std::string text;
    const std::string param = "$" + name;
    // str_arg names the parameter as "$name" in its own errors.
    if (!str_arg(obj, param.c_str(), text)) return false;
    out = query::Value(std::move(text));
    return true;
  }
  if (list_allowed && (PyList_Check(obj) || PyTuple_Check(obj))) {
    PyRef items(PySequence_List(obj));  // a copy: the caller's list may change while we read
    if (!items) return false;
    // Read from the copy, so the length cannot change during the loop.
    const Py_ssize_t n = PyList_Size(items.get());
    query::List list;
    list.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      query::Value item;
      PyObject* element = PyList_GetItem(items.get(), i);  // borrowed
      // Items are checked with lists refused, so a nested list such as {"ids": [1, [2]]} fails
      // with the second message, naming the outer parameter.
      if (!param_value(name, element, false, item)) return false;
      list.push_back(std::move(item));
    }
    out = query::Value(std::move(list));
    return true;
  }
  PyRef type(type_name_of(obj));
  // The message depends on where the value was found: top level or inside a list.
  PyErr_Format(PyExc_TypeError,
               list_allowed ? "parameter $%s: expected str, int, float, bool, None or a list of them, got %S"
                            : "parameter $%s: list items must be str, int, float, bool or None, got %S",
               name.c_str(), type.get());
  return false;
}

// An absent or None argument means no parameters and leaves `out` untouched; anything but a dict
// is a TypeError naming its type.
bool params_arg(PyObject* obj, query::Params& out) {
  if (obj == nullptr || obj == Py_None) return true;
  if (!PyDict_Check(obj)) {
    PyRef type(type_name_of(obj));
    PyErr_Format(PyExc_TypeError, "parameters must be a dict, got %S", type.get());
    return false;
  }
  PyObject *key, *value;  // borrowed
  Py_ssize_t pos = 0;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    std::string name;
    // Keys that are not str fail here, with str_arg's error, before their value is looked at.
    if (!str_arg(key, "parameter name", name)) return false;
    query::Value v;
    if (!param_value(name, value, true, v)) return false;
    // A name already in `out` takes the new value.
    out.insert_or_assign(std::move(name), std::move(v));
  }
  return true;
}

PyDoc_STRVAR(graph_doc,
             "A graph file opened once with vyr.open(graph_path) and queried many times.\n"
             "\n"
             "The file is mapped and validated once. Graph.query(cypher_query, parameters)\n"
             "answers exactly as vyr.query(graph_path, cypher_query) does, and may be called\n"
             "from many threads at once (the interpreter lock is released while it runs).\n"
             "\n"
             "A Graph is a snapshot: when merge_graph or build_graph replaces the file, the\n"
             "Graph and its running queries keep reading the file as it was when opened;\n"
             "open it again to see the new one. close() (or leaving a `with` block) gives\n"
             "the file up once running queries have finished; any later use raises ValueError.\n"
             "\n"
             "What queries learn is kept for the next ones within a budget of 256 MiB:\n"
             "per-label node lists, typed columns of the properties WHERE and ORDER BY\n"
             "read and the lower-cased names (once a second query asks for them), and\n"
             "the summary; stats() reports them.");

PyDoc_STRVAR(graph_query_doc,
             "query($self, cypher_query, parameters=None)\n--\n\n"
             "Run a read-only Cypher query. Returns a list of row dicts keyed by the RETURN\n"
             "column names, exactly as vyr.query does. `$name` in the query stands for\n"
             "parameters[\"name\"] (str, int, float, bool, None, or a list of them for IN)\n"
             "wherever a literal may stand, and in SKIP and LIMIT (a non-negative int).\n"
             "A parameter's value is only ever data, never query text.");

// The flow is: parse the arguments, take an owner of the graph, copy the text and parameters into
// C++ values, run the query with the lock released, then build the row dicts with the lock held.
PyObject* graph_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"cypher_query", "parameters", nullptr};
  PyObject* text_obj;
  PyObject* params_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:query", const_cast<char**>(kw), &text_obj, &params_obj))
    return nullptr;
  GraphObject* g = as_graph(self);
  const std::shared_ptr<const query::OpenGraph>* held = open_graph(g);
  if (!held) return nullptr;
  // This call's own owner, taken before anything can let another thread
  // run: a close() meanwhile leaves the mapping to it.
  std::shared_ptr<const query::OpenGraph> graph = *held;
  std::string text;
  query::Params params;
  try {
    // Copying into std::string and Params may throw bad_alloc, which becomes MemoryError here
    // instead of escaping into the interpreter.
    if (!str_arg(text_obj, "cypher_query", text) || !params_arg(params_obj, params)) return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  // As vyr.query: the scans poll for Ctrl-C through the token.
  bool interrupted = false;
  // Polling is given only on the thread that handles signals; elsewhere the token is made without
  // a poll function.
  CancelToken cancel(handles_signals() ? poll_python_signals : nullptr, &interrupted, POLL_INTERVAL);
  Outcome<query::QueryResult> out = run_released<query::QueryResult>([&] {
    // The scope is set up inside the lambda, so the token is in effect on the thread that runs the
    // query, for exactly as long as it runs.
    CancelScope scope(&cancel);
    return graph->query(text, params);
  });
  // A Ctrl-C seen by the poll ends the call here, before the outcome is looked at.
  if (interrupted) return nullptr;
  const query::QueryResult* result = settle(g->module, out);
  if (!result) return nullptr;
  // `rows` may be null with an error set; it is returned as it is once the cleanup below is done.
  PyObject* rows = result_to_py(*result);
  {
    // Rows and graph are released without the lock: a big result frees
    // many strings.
    ReleaseGil unlocked;
    out.result.reset();
    graph.reset();
  }
  return rows;
}

// A std::map iterates in key order, so the dict's keys come out sorted by name; null with an error
// set on failure.
PyObject* count_dict(const std::map<std::string, uint64_t>& counts) {
  PyRef d(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [name, n] : counts) {
    PyRef v(PyLong_FromUnsignedLongLong(n));
    if (!v || PyDict_SetItemString(d.get(), name.c_str(), v.get()) != 0) return nullptr;
  }
  return d.release();
}

bool set_item(PyObject* d, const char* key, PyObject* value) {
  PyRef v(value);
  return v && PyDict_SetItemString(d, key, v.get()) == 0;
}

PyDoc_STRVAR(graph_summary_doc,
             "summary($self)\n--\n\n"
             "What the graph holds: {\"file_bytes\", \"format_version\", \"nodes\": {label: count},\n"
             "\"edges\": {type: count}, \"properties\": {label: {key: nodes carrying it}}}.\n"
             "The first call reads every node's properties; the answer is then kept.");

PyObject* graph_summary(PyObject* self, PyObject*) {
  GraphObject* g = as_graph(self);
  const std::shared_ptr<const query::OpenGraph>* held = open_graph(g);
  if (!held) return nullptr;
  std::shared_ptr<const query::OpenGraph> graph = *held;
  // Taken as this call's own owner, like graph_query, so a close() while the lock is released
  // leaves the mapping alive until this returns.
  Outcome<GraphSummary> out = run_released<GraphSummary>([&] { return graph->summary(); });
  const GraphSummary* s = settle(g->module, out);
  if (!s) return nullptr;
  // Labels and types with at least one node or edge.
  std::map<std::string, uint64_t> nodes, edges;
  PyRef props(PyDict_New());
  if (!props) return nullptr;
  // A node kind with no nodes appears in neither "nodes" nor "properties"; "properties" is keyed
  // by label in kind order, while "nodes" is sorted by name.
  for (size_t k = 0; k < NODE_KIND_COUNT; ++k) {
    if (s->nodes[k] == 0) continue;
    const std::string name(label(static_cast<NodeKind>(k)));
    nodes[name] = s->nodes[k];
    // set_item steals count_dict's result, and a null result from it counts as failure.
    if (!set_item(props.get(), name.c_str(), count_dict(s->keys[k]))) return nullptr;
  }
  for (size_t t = 0; t < REL_TYPE_COUNT; ++t)
    if (s->edges[t] != 0) edges[std::string(label(static_cast<RelType>(t)))] = s->edges[t];
  PyRef d(PyDict_New());
  if (!d || !set_item(d.get(), "file_bytes", PyLong_FromUnsignedLongLong(s->file_bytes)) ||
      !set_item(d.get(), "format_version", PyLong_FromUnsignedLong(s->format_version)) ||
      !set_item(d.get(), "nodes", count_dict(nodes)) || !set_item(d.get(), "edges", count_dict(edges)) ||
      PyDict_SetItemString(d.get(), "properties", props.get()) != 0)
    return nullptr;
  return d.release();
}

PyDoc_STRVAR(graph_stats_doc,
             "stats($self)\n--\n\n"
             "What this Graph keeps between queries: {\"budget_bytes\", \"used_bytes\",\n"
             "\"caches\": {name: bytes}}: \"nodes:Product\" (the Product nodes, built by the\n"
             "first query that starts from that label), \"column:Product.price\" (a typed\n"
             "column), \"lowered names\", \"summary\".");

PyObject* graph_stats(PyObject* self, PyObject*) {
  GraphObject* g = as_graph(self);
  const std::shared_ptr<const query::OpenGraph>* held = open_graph(g);
  if (!held) return nullptr;
  // Read with the lock held and without taking an owner: drop_graph clears the pointer while
  // holding the lock, so it cannot go away before this line finishes.
  const query::CacheStats st = (*held)->stats();
  PyRef d(PyDict_New());
  if (!d || !set_item(d.get(), "budget_bytes", PyLong_FromUnsignedLongLong(st.budget_bytes)) ||
      !set_item(d.get(), "used_bytes", PyLong_FromUnsignedLongLong(st.used_bytes)))
    return nullptr;
  std::map<std::string, uint64_t> caches;
  // Two entries with one name keep the later entry's bytes.
  for (const query::CacheEntry& e : st.entries) caches[e.name] = e.bytes;
  if (!set_item(d.get(), "caches", count_dict(caches))) return nullptr;
  return d.release();
}

PyDoc_STRVAR(graph_close_doc,
             "close($self)\n--\n\n"
             "Give the file up. Queries running in other threads finish on it first; any\n"
             "later use of this Graph raises ValueError. Closing twice is allowed.");

void drop_graph(GraphObject* g) {
  // The pointer is cleared before the lock is released, so any thread that runs meanwhile already
  // sees a closed Graph, and a second close returns at the null test.
  std::shared_ptr<const query::OpenGraph>* held = g->graph;
  g->graph = nullptr;
  if (!held) return;
  // The last owner unmaps, which may take a while for a large file.
  ReleaseGil unlocked;
  // Only this object's owner is deleted; queries holding their own copies keep the mapping until
  // the last of them lets it go.
  delete held;
}

PyObject* graph_close(PyObject* self, PyObject*) {
  drop_graph(as_graph(self));
  Py_RETURN_NONE;
}

PyObject* graph_enter(PyObject* self, PyObject*) {
  // Entering a closed Graph raises ValueError; otherwise `with` binds the Graph itself, as a new
  // reference.
  if (!open_graph(as_graph(self))) return nullptr;
  Py_INCREF(self);
  return self;
}

PyObject* graph_exit(PyObject* self, PyObject*) {
  drop_graph(as_graph(self));
  // Returning False lets an exception raised in the `with` block propagate.
  Py_RETURN_FALSE;
}

PyObject* graph_path(PyObject* self, void*) {
  PyObject* p = as_graph(self)->path;
  // A getter must return a new reference, hence the increment of the stored str.
  Py_INCREF(p);
  return p;
}

PyObject* graph_closed(PyObject* self, void*) { return PyBool_FromLong(as_graph(self)->graph == nullptr); }

PyObject* graph_repr(PyObject* self) {
  GraphObject* g = as_graph(self);
  // %R shows the path's repr, and " (closed)" is added once the graph is dropped.
  return PyUnicode_FromFormat(g->graph ? "<vyr.Graph %R>" : "<vyr.Graph %R (closed)>", g->path);
}

// Construction from Python is refused; py_open makes instances by calling the type's tp_alloc slot
// directly.
PyObject* graph_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "vyr.Graph cannot be created directly; use vyr.open(graph_path)");
  return nullptr;
}

// The graph is dropped first (this may release the lock), then the object's references; the type
// is released last because its tp_free slot is looked up before the memory goes.
void graph_dealloc(PyObject* self) {
  GraphObject* g = as_graph(self);
  PyTypeObject* type = Py_TYPE(self);
  drop_graph(g);
  Py_XDECREF(g->module);
  Py_XDECREF(g->path);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);  // instances of a heap type own a reference to it
}

PyMethodDef GRAPH_METHODS[] = {
    {"query", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(graph_query)), METH_VARARGS | METH_KEYWORDS,
     graph_query_doc},
    {"summary", graph_summary, METH_NOARGS, graph_summary_doc},
    {"stats", graph_stats, METH_NOARGS, graph_stats_doc},
    {"close", graph_close, METH_NOARGS, graph_close_doc},
    {"__enter__", graph_enter, METH_NOARGS, nullptr},
    {"__exit__", graph_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef GRAPH_GETSET[] = {
    {"path", graph_path, nullptr, "The path given to vyr.open.", nullptr},
    {"closed", graph_closed, nullptr, "Whether close() has been called.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot GRAPH_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(graph_doc)},
    {Py_tp_new, reinterpret_cast<void*>(graph_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(graph_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(graph_repr)},
    {Py_tp_methods, GRAPH_METHODS},
    {Py_tp_getset, GRAPH_GETSET},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed; the item size of 0 means fixed-size
// instances.
PyType_Spec GRAPH_SPEC = {"vyr.Graph", sizeof(GraphObject), 0, Py_TPFLAGS_DEFAULT, GRAPH_SLOTS};

PyDoc_STRVAR(open_doc,
             "open(graph_path)\n--\n\n"
             "Map and validate a saved `graph.bin` once and return a vyr.Graph to query it\n"
             "many times (same checks and messages as vyr.query). Use it as a context\n"
             "manager, or call close() when done.");

PyObject* py_open(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"graph_path", nullptr};
  PyObject* path_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:open", const_cast<char**>(kw), &path_obj)) return nullptr;
  std::string path;
  // path_arg converts the path object into a std::string before any core code runs.
  if (!path_arg(path_obj, "graph_path", path)) return nullptr;
  using Opened = std::shared_ptr<const query::OpenGraph>;
  // Mapping and validating run with the lock released; a failure becomes the matching exception
  // through settle.
  Outcome<Opened> out = run_released<Opened>([&] { return query::OpenGraph::open(path); });
  const Opened* opened = settle(module, out);
  if (!opened) return nullptr;
  // The type is fetched from the module's "Graph" attribute, set by add_graph_api.
  PyRef type(PyObject_GetAttrString(module, "Graph"));
  if (!type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyRef self(alloc(tp, 0));
  if (!self) return nullptr;
  GraphObject* g = as_graph(self.get());
  // The fields are set at once so that if a later step drops `self`, graph_dealloc finds a null
  // graph and owned module and path.
  g->graph = nullptr;
  Py_INCREF(module);
  g->module = module;
  Py_INCREF(path_obj);
  g->path = path_obj;
  try {
    // A second owner next to the one in `out`, which goes away when this function returns.
    g->graph = new std::shared_ptr<const query::OpenGraph>(*opened);
  } catch (const std::bad_alloc&) {
    // Returning drops `self`, whose dealloc finds the graph still null.
    return PyErr_NoMemory();
  }
  return self.release();
}

PyMethodDef OPEN_DEF = {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_open)),
                        METH_VARARGS | METH_KEYWORDS, open_doc};

}  // namespace

bool add_graph_api(PyObject* module) {
  // The type is made from the spec at each init; the module attribute keeps it alive after the
  // PyRef drops its reference.
  PyRef type(PyType_FromSpec(&GRAPH_SPEC));
  if (!type || PyObject_SetAttrString(module, "Graph", type.get()) != 0) return false;
  PyRef name(PyModule_GetNameObject(module));
  if (!name) return false;
  // Bound to the module, so py_open receives the module as its first argument and can find the
  // fault type and Graph through it.
  PyRef open(PyCFunction_NewEx(&OPEN_DEF, module, name.get()));
  return open && PyObject_SetAttrString(module, "open", open.get()) == 0;
}

}  // namespace vyr::py

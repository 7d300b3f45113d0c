/*
 * Converts the engine's parsed reading of a query (query::describe) into plain Python dicts,
 * lists, str, int, bool and None, and installs it on the module as `_describe`, which takes one
 * str. Absent optional values become None throughout, so the Python side sees the same keys for
 * every query. Each step that fails drops every partly built object through PyRef and returns null
 * with Python's error set, so a caller never receives half a dict.
 */
#include "python/describe.h"

#include <optional>
#include <string>

#include "python/convert.h"
#include "python/pyref.h"
#include "query/describe.h"

namespace vyr::py {
namespace {

// The str is built from the exact bytes, so embedded NUL bytes are kept and bytes that are not
// valid UTF-8 make it return null with UnicodeDecodeError set.
PyObject* str_or_none(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(s->data(), static_cast<Py_ssize_t>(s->size()));
}

// A query with no SKIP or LIMIT, for example, gives None here rather than 0.
PyObject* count_or_none(const std::optional<uint64_t>& n) {
  if (!n) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*n);
}

// Sets d[key] = value, stealing the reference; false on failure.
bool put(PyObject* d, const char* key, PyObject* value) {
  PyRef v(value);
  // A null `value` (a failed constructor) short-circuits to false and leaves that constructor's
  // error set.
  return v && PyDict_SetItemString(d, key, v.get()) == 0;
}

// Each list is finished in full before it goes into the dict, so on any failure nothing partial is
// returned.
PyObject* shape_to_py(const query::QueryShape& s) {
  PyRef d(PyDict_New());
  if (!d) return nullptr;
  PyRef vars(PyList_New(0));
  if (!vars) return nullptr;
  for (const std::optional<std::string>& v : s.pattern_vars) {
    PyRef item(str_or_none(v));
    if (!item || PyList_Append(vars.get(), item.get()) != 0) return nullptr;
  }
  PyRef returns(PyList_New(0));
  if (!returns) return nullptr;
  for (const query::ReturnItem& r : s.returns) {
    PyRef item(PyDict_New());
    // `agg` holds the aggregate's name or None, and `count_star` is always a bool, so every return
    // item has the same five keys.
    if (!item || !put(item.get(), "var", str_or_none(r.var)) || !put(item.get(), "prop", str_or_none(r.prop)) ||
        !put(item.get(), "alias", str_or_none(r.alias)) ||
        !put(item.get(), "agg", r.agg ? str_or_none(std::string(query::agg_name(*r.agg))) : str_or_none({})) ||
        !put(item.get(), "count_star", PyBool_FromLong(r.count_star)) || PyList_Append(returns.get(), item.get()) != 0)
      return nullptr;
  }
  PyRef order(PyList_New(0));
  if (!order) return nullptr;
  for (const query::OrderItem& o : s.order_by) {
    PyRef item(PyDict_New());
    if (!item || !put(item.get(), "var", str_or_none(o.var)) || !put(item.get(), "prop", str_or_none(o.prop)) ||
        !put(item.get(), "desc", PyBool_FromLong(o.desc)) || PyList_Append(order.get(), item.get()) != 0)
      return nullptr;
  }
  // release() hands each list's reference to put, which steals it, so the local PyRef no longer
  // drops the list.
  if (!put(d.get(), "pattern", str_or_none(s.pattern)) || !put(d.get(), "where", str_or_none(s.where)) ||
      !put(d.get(), "pattern_vars", vars.release()) || !put(d.get(), "where_ranks", PyBool_FromLong(s.where_ranks)) ||
      !put(d.get(), "distinct", PyBool_FromLong(s.distinct)) || !put(d.get(), "returns", returns.release()) ||
      !put(d.get(), "order_by", order.release()) || !put(d.get(), "skip", count_or_none(s.skip)) ||
      !put(d.get(), "limit", count_or_none(s.limit)) || !put(d.get(), "general", str_or_none(s.general)))
    return nullptr;
  return d.release();
}

PyObject* py_describe(PyObject*, PyObject* arg) {
  std::string text;
  if (!str_arg(arg, "query", text)) return nullptr;
  // Parsing is quick and touches no file: the interpreter lock stays held.
  Result<query::QueryShape> shape = query::describe(text);
  // Parse errors reach Python as ValueError carrying the engine's own message.
  if (!shape.ok()) {
    PyErr_SetString(PyExc_ValueError, shape.error().message().c_str());
    return nullptr;
  }
  return shape_to_py(*shape);
}

PyMethodDef DESCRIBE = {"_describe", py_describe, METH_O,
                        "_describe(query)\n--\n\nThe engine's reading of a query, for vyr_shards (private)."};

}  // namespace

bool add_describe(PyObject* module) {
  // The module's name becomes the function's __module__.
  PyRef name(PyModule_GetNameObject(module));
  if (!name) return false;
  PyRef f(PyCFunction_NewEx(&DESCRIBE, module, name.get()));
  return f && PyObject_SetAttrString(module, "_describe", f.get()) == 0;
}

}  // namespace vyr::py

// vyr._describe(query): the engine's own reading of a query, for the shard
// layer (python/vyr_shards), which must not parse the dialect a second way.
// Private: outside __all__, and free to change with the shard layer.
#pragma once

#include <Python.h>

namespace vyr::py {

// Adds `_describe` to the module; false with a Python error set on failure.
bool add_describe(PyObject* module);

}  // namespace vyr::py

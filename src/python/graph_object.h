// vyr.open and the vyr.Graph type it returns: a graph file mapped and
// validated once, then queried many times (query/open_graph.h).
#pragma once

#include "python/pyref.h"

namespace vyr::py {

// Adds `Graph` (the type) and `open` to the module; false with an exception
// set on failure. Neither joins __all__.
bool add_graph_api(PyObject* module);

}  // namespace vyr::py

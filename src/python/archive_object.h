// vyr.archive_pages: the HTML pages of a WARC or ARC file as a lazy iterator
// of (url, html) pairs (archive/archive.h), for callers who choose the pages
// themselves before building.
#pragma once

#include "python/pyref.h"

namespace vyr::py {

// Adds `archive_pages` and its iterator type `ArchivePages` to the module;
// false with an exception set on failure. Neither joins __all__.
bool add_archive_api(PyObject* module);

}  // namespace vyr::py

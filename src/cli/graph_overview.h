// What `vyr inspect` prints about a graph file: its summary
// (core/graph_summary.h) as aligned text.
#pragma once

#include <string>

#include "core/graph_summary.h"

namespace vyr::cli {

// The report, labels and types in their code order, empty ones left out.
std::string render_summary(const GraphSummary& summary);

}  // namespace vyr::cli

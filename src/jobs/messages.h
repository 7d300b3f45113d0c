// The wordings every road shows users: an error with its causes, and an
// internal fault.
#pragma once

#include <string>

#include "core/error.h"

namespace vyr::jobs {

// The message with its causes, "write tmp graph.bin: No space left on
// device (os error 28)": a user needs the reason, not only the step.
std::string full_message(const Error& e);

// "internal fault: {what}" for the exception being handled ("internal
// fault: unknown" for one that is not a std::exception). Call it only
// inside a catch block.
std::string internal_fault_text();

// A graph file's open error as a shell user needs it, naming the file and
// what is wrong with it: "{path:?} is empty, not a vyr graph file", "{path:?}
// is not a vyr graph file, or one cut short", "{path:?} is a damaged vyr
// graph file: {detail}"; any other error (a missing file, a changed one) as
// it is. Reads the file's length and last bytes to tell these apart.
Error graph_open_error(const std::string& path, const Error& error);

}  // namespace vyr::jobs

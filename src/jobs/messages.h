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

}  // namespace vyr::jobs

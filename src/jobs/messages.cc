#include "jobs/messages.h"

#include <exception>

namespace vyr::jobs {

std::string full_message(const Error& e) {
  std::string text = e.message();
  for (const Error* c = e.cause(); c; c = c->cause()) text += ": " + c->message();
  return text;
}

std::string internal_fault_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string("internal fault: ") + e.what();
  } catch (...) {
    return "internal fault: unknown";
  }
}

}  // namespace vyr::jobs

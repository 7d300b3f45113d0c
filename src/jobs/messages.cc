#include "jobs/messages.h"

#include <cstring>
#include <exception>
#include <fstream>

#include "core/graph.h"
#include "core/mapped_file.h"
#include "core/store.h"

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

Error graph_open_error(const std::string& path, const Error& error) {
  // The store's one word for a file whose layout it cannot follow.
  if (error.message() != "archive access (corrupt graph.bin?)" && error.message().rfind("graph.bin magic", 0) != 0)
    return error;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size == 0) return Error(quoted_path(path) + " is empty, not a vyr graph file");
  char magic[4] = {};
  if (size >= static_cast<std::streamoff>(ROOT_RECORD_SIZE)) {
    in.seekg(size - static_cast<std::streamoff>(ROOT_RECORD_SIZE));
    in.read(magic, sizeof magic);
  }
  // A graph's last record starts with the magic; a file cut short has lost
  // that record, so the two cannot be told apart from the bytes alone.
  if (!in || std::memcmp(magic, MAGIC, sizeof magic) != 0)
    return Error(quoted_path(path) + " is not a vyr graph file, or one cut short (it does not end in a graph record)");
  return Error(quoted_path(path) + " is a damaged vyr graph file: " + full_message(error));
}

}  // namespace vyr::jobs

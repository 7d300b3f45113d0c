// graph.bin: writing it atomically, mapping it read-only, checking it.
//
// A LoadedGraph owns its mapping: every view it hands out (view(), strings,
// spans) stays valid exactly as long as the LoadedGraph does. Nothing is
// copied on open; the records are read in place.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/graph.h"
#include "core/mapped_file.h"

namespace vyr {

inline constexpr size_t ROOT_RECORD_SIZE = 56;

// Writes `graph` to `path` through a temporary file of this call's own in
// the same directory (temp_path_for(path) with a random part before its
// ".bin.tmp"; created exclusively, never through a link): it is written with
// the mode of the file it replaces (when there is one), flushed to stable
// storage, renamed over `path`, and the directory is flushed. When `path` is
// a symbolic link the file it points to is replaced and the link stays. Saves
// running at once each leave a whole file; the last rename wins. Returns the
// file length.
// Errors (top-level messages): "archive serialize graph" when the graph
// exceeds the format's limits (nothing is written), "write tmp graph.bin",
// "atomic rename graph.bin". On failure `path` keeps its previous content and
// no temporary file is left behind.
Result<uint64_t> save(const Graph& graph, const std::string& path);
// The same for a graph whose string pool is the bytes of `pool`, in order,
// and not graph.string_pool, which is not read: a pool left in pieces where
// it lies is written without being gathered first.
Result<uint64_t> save(const Graph& graph, std::span<const std::string_view> pool, const std::string& path);

// Where each vector and the root record go in a file with these element
// counts (pool bytes, nodes, edges, out_offsets, in_edges, in_offsets);
// nothing when the file would exceed the format's 32-bit fields.
struct FileLayout {
  uint64_t starts[6];
  uint64_t root;
  uint64_t size;
};
std::optional<FileLayout> plan_layout(const std::array<uint64_t, 6>& counts);

// The bytes save() writes; fails with "archive serialize graph".
Result<std::string> encode(const Graph& graph);

// The temporary name save() makes unique: `path` with its extension replaced
// by "bin.tmp".
std::string temp_path_for(const std::string& path);

// What a reader reports when the file it mapped was changed in place.
inline constexpr const char* FILE_CHANGED = "graph file changed while it was read; replace graph files by rename";

// A mapped, validated graph file. The checks at open hold for the bytes as
// they were then; the readers of view() (GraphView's accessors, the query
// executor) stay within the mapping whatever the bytes become, and a caller
// that read through view() calls unchanged() once done to learn whether what
// it read can be trusted.
class LoadedGraph {
 public:
  // Maps and validates. Errors: "open {path:?}", OS errors, "archive access
  // (corrupt graph.bin?)" for a bad layout, the first invariant violation,
  // or FILE_CHANGED when the file changed while it was being checked.
  static Result<LoadedGraph> open(const std::string& path);

  // Fails with FILE_CHANGED when the file was truncated or rewritten in place
  // since open (MappedFile::changed). Thread-safe.
  Status unchanged() const;

  // Validates bytes already in memory (not copied: they must outlive the
  // result of view()). Used by open() and by the fuzz target.
  static Result<GraphView> check(std::string_view bytes);

  const GraphView& view() const { return view_; }
  uint64_t file_size() const { return file_.size(); }

 private:
  LoadedGraph(MappedFile file, GraphView view) : file_(std::move(file)), view_(view) {}
  MappedFile file_;
  GraphView view_;
};

// Semantic checks of a structurally sound file, first violation reported.
Status validate_invariants(const char magic[4], uint32_t version, const GraphView& g);

// open(), then a copy of every field into an owned Graph; the mapping is
// released before returning, so `path` may be rewritten afterwards. Fails
// with FILE_CHANGED when the file changed in place during the copy.
Result<Graph> load_owned(const std::string& path);

}  // namespace vyr

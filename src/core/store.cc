// File layout (little-endian; no header; the root record is last because the
// writer emits each vector in turn and only then knows where they went):
//
//   0            string_pool bytes, zero-padded to a multiple of 4
//   aligned      nodes        28 bytes each  (kind u8, 3 pad, id/name/props Str)
//                edges         8 bytes each  (rel u8, 3 pad, node u32)
//                out_offsets   4 bytes each  (node count + 1)
//                in_edges      8 bytes each
//                in_offsets    4 bytes each  (node count + 1)
//   size - 56    root record: magic "VYR1", version u32, then for each of the
//                six vectors an i32 position relative to that field and a u32
//                element count.
//
// Readers start from size - 56 and address every record in place.
#include "core/store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <span>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xxhash.h>

#include "core/fs.h"

namespace vyr {
namespace {

constexpr size_t VECTOR_COUNT = 6;
constexpr size_t ELEMENT_SIZE[VECTOR_COUNT] = {1, sizeof(Node), sizeof(Edge), 4, sizeof(Edge), 4};

uint64_t align4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

void put_u32(std::string& buf, size_t at, uint32_t v) { std::memcpy(buf.data() + at, &v, 4); }

uint32_t get_u32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

template <class T>
void put_vector(std::string& buf, size_t at, const std::vector<T>& v) {
  if (!v.empty()) std::memcpy(buf.data() + at, v.data(), v.size() * sizeof(T));
}

std::string parent_dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void sync_dir(const std::string& dir) {
  // Makes the rename itself durable. Best effort: some file systems refuse
  // fsync on directories, and the data is already safe under one name.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The file a save replaces: `path` with every symbolic link on its last
// component followed, so that a link keeps pointing where it did and the
// file it names gets the new content.
Result<std::string> save_target(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return Error::os(errno);
    if (static_cast<size_t>(n) >= link.size()) return Error::os(ENAMETOOLONG);
    link.resize(static_cast<size_t>(n));
    if (link.empty()) return Error::os(ENOENT);
    path = link.front() == '/' || path.find('/') == std::string::npos ? link : parent_dir(path) + "/" + link;
  }
  return Error::os(ELOOP);
}

uint64_t random_token() {
  uint64_t token = 0;
  if (::getrandom(&token, sizeof token, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof token)) return token;
  // Without the kernel's generator a clock, the process and a counter still
  // differ between concurrent saves; O_EXCL settles any collision.
  static std::atomic<uint64_t> counter{0};
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return XXH3_64bits_withSeed(&ts, sizeof ts, (uint64_t{static_cast<uint32_t>(::getpid())} << 32) + counter++);
}

// A temporary file of this save's own beside `target`, named like
// temp_path_for(target) with a random part before ".bin.tmp". It is created
// exclusively and never through a link: two saves to one target never share
// a file, and a name planted in the directory can neither be written through
// nor truncated. Returns the descriptor; `tmp` receives the name.
Result<int> create_temp_file(const std::string& target, std::string& tmp) {
  const std::string base = temp_path_for(target);
  const std::string stem = base.substr(0, base.size() - std::strlen(".bin.tmp"));
  for (int attempt = 0; attempt < 100; ++attempt) {
    char token[20];
    std::snprintf(token, sizeof token, ".%016llx", static_cast<unsigned long long>(random_token()));
    tmp = stem + token + ".bin.tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return Error::os(errno);
  }
  return Error::os(EEXIST);
}

// Writes the temporary file through `write(fd)`, which returns a Status,
// with the mode `target` has (when it exists), and flushes it. On failure
// the temporary file is gone again: a partial file left by a full disk
// would keep the disk full.
template <class Write>
Status write_durably(const std::string& target, std::string& tmp, Write write) {
  Result<int> opened = create_temp_file(target, tmp);
  if (!opened.ok()) return opened.error();
  const int fd = *opened;
  Status s;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, st.st_mode & 07777) != 0)
    s = Error::os(errno);
  if (s.ok()) s = write(fd);
  // Flush before the rename: otherwise a crash right after it can leave an
  // empty or partial file under the target name.
  if (s.ok() && ::fsync(fd) != 0) s = Error::os(errno);
  if (::close(fd) != 0 && s.ok()) s = Error::os(errno);
  if (!s.ok()) ::unlink(tmp.c_str());
  return s;
}

Error corrupt() { return Error("archive access (corrupt graph.bin?)"); }

}  // namespace

std::string temp_path_for(const std::string& path) {
  // Like a path library's with_extension("bin.tmp"): the last component's
  // extension (after its last '.', unless that '.' is its first character)
  // is replaced.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t start = path.find_last_of('/', end == 0 ? 0 : end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  std::string_view name(path.data() + start, end - start);
  if (name.empty() || name == "." || name == "..") return path + ".bin.tmp";
  size_t dot = name.find_last_of('.');
  size_t stem_end = (dot == std::string::npos || dot == 0) ? end : start + dot;
  return path.substr(0, stem_end) + ".bin.tmp";
}

std::optional<FileLayout> plan_layout(const std::array<uint64_t, 6>& counts) {
  FileLayout l;
  uint64_t pos = 0;
  for (size_t k = 0; k < VECTOR_COUNT; ++k) {
    if (counts[k] > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    l.starts[k] = k == 0 ? 0 : align4(pos);
    pos = l.starts[k] + counts[k] * ELEMENT_SIZE[k];
  }
  l.root = align4(pos);
  // Every relative position must fit a signed 32-bit field; the pool, first
  // in the file and referenced from the root's first vector field, is the
  // furthest back.
  if (l.root + 8 > uint64_t{1} << 31) return std::nullopt;
  l.size = l.root + ROOT_RECORD_SIZE;
  return l;
}

namespace {

// Hands the file to `sink` piece by piece, in file order: the pool's
// pieces and each other vector's bytes straight from where they lie, the
// zero padding after each, then the root record, made in `root`; so a file
// is written without first being copied whole into memory. What the sink
// keeps of a piece stays valid while the graph, the pool and `root` do.
template <class Sink>
void emit_file(const Graph& g, std::span<const std::string_view> pool, const FileLayout& layout,
               const std::array<uint64_t, 6>& counts, std::string& root, Sink sink) {
  static constexpr char ZEROS[4] = {0, 0, 0, 0};
  const std::string_view bytes[VECTOR_COUNT] = {
      {},
      {reinterpret_cast<const char*>(g.nodes.data()), g.nodes.size() * sizeof(Node)},
      {reinterpret_cast<const char*>(g.edges.data()), g.edges.size() * sizeof(Edge)},
      {reinterpret_cast<const char*>(g.out_offsets.data()), g.out_offsets.size() * 4},
      {reinterpret_cast<const char*>(g.in_edges.data()), g.in_edges.size() * sizeof(Edge)},
      {reinterpret_cast<const char*>(g.in_offsets.data()), g.in_offsets.size() * 4},
  };
  for (std::string_view piece : pool)
    if (!piece.empty()) sink(piece);
  size_t at = counts[0];
  for (size_t k = 1; k < VECTOR_COUNT; ++k) {
    if (layout.starts[k] > at) sink(std::string_view(ZEROS, layout.starts[k] - at));
    if (!bytes[k].empty()) sink(bytes[k]);
    at = layout.starts[k] + bytes[k].size();
  }
  if (layout.root > at) sink(std::string_view(ZEROS, layout.root - at));

  root.assign(ROOT_RECORD_SIZE, '\0');
  std::memcpy(root.data(), g.magic, 4);
  put_u32(root, 4, g.version);
  for (size_t k = 0; k < VECTOR_COUNT; ++k) {
    const size_t field = layout.root + 8 + 8 * k;
    const auto rel = static_cast<int32_t>(static_cast<int64_t>(layout.starts[k]) - static_cast<int64_t>(field));
    put_u32(root, 8 + 8 * k, static_cast<uint32_t>(rel));
    put_u32(root, 8 + 8 * k + 4, static_cast<uint32_t>(counts[k]));
  }
  sink(std::string_view(root));
}

std::array<uint64_t, 6> vector_counts(const Graph& g, std::span<const std::string_view> pool) {
  uint64_t pool_size = 0;
  for (std::string_view piece : pool) pool_size += piece.size();
  return {pool_size, g.nodes.size(), g.edges.size(), g.out_offsets.size(), g.in_edges.size(), g.in_offsets.size()};
}

// Writes pieces to a descriptor with one writev per IOV_MAX of them (a pool
// left in pieces may have many small ones) or per STRETCH_BYTES, whichever
// comes first, and asks the system to start writing each stretch to disk
// once it is written: the disk then works while the rest is still copied in,
// and the flush that makes the file durable finds most of it under way. The
// pieces must stay valid until finish().
class GatherWriter {
 public:
  explicit GatherWriter(int fd) : fd_(fd) {}
  void add(std::string_view piece) {
    while (status_.ok() && !piece.empty()) {
      const size_t take = std::min(piece.size(), STRETCH_BYTES - pending_);
      iov_.push_back(iovec{const_cast<char*>(piece.data()), take});
      pending_ += take;
      piece.remove_prefix(take);
      if (iov_.size() == IOV_MAX || pending_ == STRETCH_BYTES) flush();
    }
  }
  Status finish() {
    flush();
    return status_;
  }

 private:
  static constexpr size_t STRETCH_BYTES = size_t{4} << 20;

  void flush() {
    size_t i = 0;
    while (status_.ok() && i < iov_.size()) {
      const ssize_t n = ::writev(fd_, iov_.data() + i, static_cast<int>(iov_.size() - i));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        status_ = Error::os(n < 0 ? errno : EIO);
        break;
      }
      // A short write leaves the rest of its piece and the pieces after it.
      auto done = static_cast<size_t>(n);
      for (; i < iov_.size() && done >= iov_[i].iov_len; ++i) done -= iov_[i].iov_len;
      if (done > 0) {
        iov_[i].iov_base = static_cast<char*>(iov_[i].iov_base) + done;
        iov_[i].iov_len -= done;
      }
    }
    iov_.clear();
    if (status_.ok() && pending_ > 0) {
      // Only a start: whether it succeeds, the flush at the end decides.
      (void)::sync_file_range(fd_, static_cast<off64_t>(written_), static_cast<off64_t>(pending_),
                              SYNC_FILE_RANGE_WRITE);
      written_ += pending_;
    }
    pending_ = 0;
  }

  int fd_;
  std::vector<iovec> iov_;
  size_t pending_ = 0;  // bytes in iov_
  size_t written_ = 0;  // bytes written before them
  Status status_;
};

}  // namespace

Result<std::string> encode(const Graph& g) {
  const std::string_view pool[] = {g.string_pool};
  const std::array<uint64_t, 6> counts = vector_counts(g, pool);
  const std::optional<FileLayout> layout = plan_layout(counts);
  if (!layout) return Error("archive serialize graph");
  std::string buf, root;
  buf.reserve(layout->size);
  emit_file(g, pool, *layout, counts, root, [&](std::string_view piece) { buf.append(piece); });
  return buf;
}

Result<uint64_t> save(const Graph& graph, const std::string& path) {
  const std::string_view pool[] = {graph.string_pool};
  return save(graph, pool, path);
}

Result<uint64_t> save(const Graph& graph, std::span<const std::string_view> pool, const std::string& path) {
  const std::array<uint64_t, 6> counts = vector_counts(graph, pool);
  const std::optional<FileLayout> layout = plan_layout(counts);
  if (!layout) return Error("archive serialize graph");
  if (has_nul(path)) return nul_in_path().context("write tmp graph.bin");
  Result<std::string> target = save_target(path);
  if (!target.ok()) return target.error().context("write tmp graph.bin");
  std::string tmp;
  Status written = write_durably(*target, tmp, [&](int fd) {
    GatherWriter out(fd);
    std::string root;
    emit_file(graph, pool, *layout, counts, root, [&](std::string_view piece) { out.add(piece); });
    return out.finish();
  });
  if (!written.ok()) return written.error().context("write tmp graph.bin");
  // The file replaced is freed when its last reference goes: in the rename,
  // unless something holds it open, and freeing a graph's blocks takes about
  // as long as flushing them. Held open here, it is freed after the save
  // returns, on a thread of its own.
  const int replaced = ::open(target->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (::rename(tmp.c_str(), target->c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    if (replaced >= 0) ::close(replaced);
    return Error::os(err).context("atomic rename graph.bin");
  }
  sync_dir(parent_dir(*target));
  if (replaced >= 0) close_in_background(replaced);
  return static_cast<uint64_t>(layout->size);
}

namespace {

bool offsets_sound(std::span<const uint32_t> offsets, size_t nodes, size_t count) {
  if (offsets.size() != nodes + 1 || offsets.back() != count) return false;
  uint32_t descents = 0;
  for (size_t i = 1; i < offsets.size(); ++i) descents |= offsets[i] < offsets[i - 1];
  return descents == 0;
}

bool edges_sound(std::span<const Edge> edges, size_t nodes) {
  uint32_t max_rel = 0, max_node = 0;
  for (const Edge& e : edges) {
    max_rel = std::max<uint32_t>(max_rel, static_cast<uint8_t>(e.rel));
    max_node = std::max(max_node, e.node);
  }
  return edges.empty() || (max_rel < REL_TYPE_COUNT && max_node < nodes);
}

// Everything check() and validate_invariants() test, as one yes or no.
bool records_sound(const char magic[4], uint32_t version, const GraphView& g) {
  if (std::memcmp(magic, MAGIC, 4) != 0 || version != VERSION) return false;
  const size_t n = g.nodes.size();
  if (!offsets_sound(g.out_offsets, n, g.edges.size()) || !offsets_sound(g.in_offsets, n, g.in_edges.size()))
    return false;
  if (!edges_sound(g.edges, n) || !edges_sound(g.in_edges, n)) return false;
  uint32_t max_kind = 0;
  uint64_t max_end = 0;
  for (const Node& node : g.nodes) {
    max_kind = std::max<uint32_t>(max_kind, static_cast<uint8_t>(node.kind));
    max_end = std::max(max_end, uint64_t{node.id.off} + node.id.len);
    max_end = std::max(max_end, uint64_t{node.name.off} + node.name.len);
    max_end = std::max(max_end, uint64_t{node.props.off} + node.props.len);
  }
  return max_kind < NODE_KIND_COUNT && max_end <= g.string_pool.size();
}

}  // namespace

Result<GraphView> LoadedGraph::check(std::string_view bytes) {
  const auto* base = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  if (size < ROOT_RECORD_SIZE || size % 4 != 0) return corrupt();
  const size_t root = size - ROOT_RECORD_SIZE;

  int64_t starts[VECTOR_COUNT];
  uint32_t counts[VECTOR_COUNT];
  int64_t prev_end = 0;
  for (size_t k = 0; k < VECTOR_COUNT; ++k) {
    const size_t field = root + 8 + 8 * k;
    const auto rel = static_cast<int32_t>(get_u32(base + field));
    counts[k] = get_u32(base + field + 4);
    const int64_t start = static_cast<int64_t>(field) + rel;  // both far below 2^62: no wrap
    const int64_t end = start + static_cast<int64_t>(counts[k]) * static_cast<int64_t>(ELEMENT_SIZE[k]);
    if (start < prev_end || end > static_cast<int64_t>(root)) return corrupt();
    if (k > 0 && start % 4 != 0) return corrupt();
    starts[k] = start;
    prev_end = end;
  }

  GraphView v;
  v.string_pool = bytes.substr(static_cast<size_t>(starts[0]), counts[0]);
  v.nodes = {reinterpret_cast<const Node*>(base + starts[1]), counts[1]};
  v.edges = {reinterpret_cast<const Edge*>(base + starts[2]), counts[2]};
  v.out_offsets = {reinterpret_cast<const uint32_t*>(base + starts[3]), counts[3]};
  v.in_edges = {reinterpret_cast<const Edge*>(base + starts[4]), counts[4]};
  v.in_offsets = {reinterpret_cast<const uint32_t*>(base + starts[5]), counts[5]};

  char magic[4];
  std::memcpy(magic, base + root, 4);
  const uint32_t version = get_u32(base + root + 4);
  // The common case, a sound file, is settled with one branch-free pass over
  // each record vector. Only a file that fails it is checked again step by
  // step, so that the first violation in check order is the one reported.
  if (records_sound(magic, version, v)) return v;

  for (const Node& n : v.nodes)
    if (static_cast<uint8_t>(n.kind) >= NODE_KIND_COUNT) return corrupt();
  for (const Edge& e : v.edges)
    if (static_cast<uint8_t>(e.rel) >= REL_TYPE_COUNT) return corrupt();
  for (const Edge& e : v.in_edges)
    if (static_cast<uint8_t>(e.rel) >= REL_TYPE_COUNT) return corrupt();
  if (Status s = validate_invariants(magic, version, v); !s.ok()) return s.error();
  return v;
}

namespace {

std::string byte_list(const unsigned char* b) {
  return "[" + std::to_string(b[0]) + ", " + std::to_string(b[1]) + ", " + std::to_string(b[2]) + ", " +
         std::to_string(b[3]) + "]";
}

Status check_offsets(const char* name, std::span<const uint32_t> offsets, size_t nodes, size_t count) {
  const std::string n(name);
  if (offsets.size() != nodes + 1)
    return Error(n + " length " + std::to_string(offsets.size()) + " != nodes+1 (" + std::to_string(nodes + 1) + ")");
  uint32_t prev = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] < prev)
      return Error(n + " not monotonic at " + std::to_string(i) + ": " + std::to_string(offsets[i]) + " < " +
                   std::to_string(prev));
    prev = offsets[i];
  }
  if (offsets.back() != count)
    return Error(n + " last entry " + std::to_string(offsets.back()) + " != edge count " + std::to_string(count));
  return {};
}

}  // namespace

Status validate_invariants(const char magic[4], uint32_t version, const GraphView& g) {
  if (std::memcmp(magic, MAGIC, 4) != 0)
    return Error("graph.bin magic mismatch: got " + byte_list(reinterpret_cast<const unsigned char*>(magic)) +
                 ", expected " + byte_list(reinterpret_cast<const unsigned char*>(MAGIC)));
  if (version != VERSION)
    return Error("graph.bin version mismatch: got " + std::to_string(version) + ", expected " +
                 std::to_string(VERSION) + " (rebuild the graph)");
  const size_t n = g.nodes.size();
  if (Status s = check_offsets("out_offsets", g.out_offsets, n, g.edges.size()); !s.ok()) return s;
  if (Status s = check_offsets("in_offsets", g.in_offsets, n, g.in_edges.size()); !s.ok()) return s;
  for (const Edge& e : g.edges)
    if (e.node >= n)
      return Error("edge dst " + std::to_string(e.node) + " out of range (nodes " + std::to_string(n) + ")");
  for (const Edge& e : g.in_edges)
    if (e.node >= n)
      return Error("in_edge src " + std::to_string(e.node) + " out of range (nodes " + std::to_string(n) + ")");
  const uint64_t pool = g.string_pool.size();
  for (size_t i = 0; i < n; ++i) {
    const Node& node = g.nodes[i];
    const std::pair<const char*, Str> fields[] = {{"id", node.id}, {"name", node.name}, {"props", node.props}};
    for (const auto& [field, s] : fields) {
      const uint64_t end = uint64_t{s.off} + s.len;
      if (end > pool)
        return Error("node " + std::to_string(i) + " " + field + " Str overruns string_pool (" +
                     std::to_string(end) + " > " + std::to_string(pool) + ")");
    }
  }
  return {};
}

Result<LoadedGraph> LoadedGraph::open(const std::string& path) {
  Result<MappedFile> file = MappedFile::open_readonly(path);
  if (!file.ok()) return file.error();
  Result<GraphView> view = check(file->bytes());
  // A file cut short during the checks reads as zeros: report the change,
  // not the damage it seemed to be.
  if (file->changed()) return Error(FILE_CHANGED);
  if (!view.ok()) return view.error();
  return LoadedGraph(std::move(file).value(), *view);
}

Status LoadedGraph::unchanged() const {
  if (file_.changed()) return Error(FILE_CHANGED);
  return {};
}

Result<Graph> load_owned(const std::string& path) {
  Result<LoadedGraph> loaded = LoadedGraph::open(path);
  if (!loaded.ok()) return loaded.error();
  const GraphView& v = loaded->view();
  // Magic and version were validated equal to the constants a new Graph
  // holds. Records are copied field by field so padding comes out zero.
  Graph g;
  g.string_pool.assign(v.string_pool);
  g.nodes.reserve(v.nodes.size());
  for (const Node& n : v.nodes) g.nodes.push_back(Node{n.kind, {0, 0, 0}, n.id, n.name, n.props});
  auto copy_edges = [](std::span<const Edge> from, std::vector<Edge>& to) {
    to.reserve(from.size());
    for (const Edge& e : from) to.push_back(Edge{e.rel, {0, 0, 0}, e.node});
  };
  copy_edges(v.edges, g.edges);
  copy_edges(v.in_edges, g.in_edges);
  g.out_offsets.assign(v.out_offsets.begin(), v.out_offsets.end());
  g.in_offsets.assign(v.in_offsets.begin(), v.in_offsets.end());
  if (Status s = loaded->unchanged(); !s.ok()) return s.error();
  return g;
}

}  // namespace vyr

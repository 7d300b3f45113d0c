/*
 * Tests saving a Graph to its binary file and opening it again, as a mapped LoadedGraph and as an
 * owned copy through load_owned. Each test gets a fresh directory from the fixture, writes with
 * save or encode, and then inspects raw bytes at fixed offsets. The file ends in a 56-byte root
 * whose position fields are relative to themselves, so the corrupt-file cases patch those fields
 * in place. Other tests cover how save replaces a file (temporary file, rename, links, modes, full
 * disks, concurrent writers) and how a reader reacts when the file changes beneath it.
 */
#include "core/store.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/builder.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name joins the process id and the test name, so concurrent test processes and separate
    // tests never share a directory; removing it first clears whatever an earlier crashed run left
    // there.
    dir_ = fs::temp_directory_path() / ("vyr_store_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(const std::string& p, std::string_view bytes) {
    // Truncates first, so a shorter payload never keeps the tail of an earlier file.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // The directory's entries, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

// Three nodes, a pool of 5+ bytes, edges both ways.
Graph three_nodes() {
  // Node 0 is the product and both edges start from it, so nodes 1 and 2 each get one incoming
  // row.
  GraphBuilder b;
  uint32_t p = b.upsert_node(NodeKind::Product, "p", "Phone", R"({"url":"https://s/p"})");
  b.upsert_node(NodeKind::Offer, "p#offer", "", R"({"price":"9"})");
  b.upsert_node(NodeKind::Brand, "Acme", "Acme", "\"Acme\"");
  b.add_edge(p, RelType::Offers, "p#offer");
  b.add_edge(p, RelType::Brand, "Acme");
  return std::move(b).build().value();
}

uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t v;
  // memcpy reads the four bytes in host order and does not need the offset to be aligned.
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}
void set_u32(std::string& bytes, size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }

TEST_F(StoreTest, EmptyGraphIs64Bytes) {
  const std::string p = path("graph.bin");
  Result<uint64_t> n = save(Graph{}, p);
  ASSERT_TRUE(n.ok());
  // The returned count is the number of bytes written: here the 8 zero bytes ahead of the 56-byte
  // root.
  EXPECT_EQ(*n, 64u);
  const std::string bytes = read(p);
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(u32_at(bytes, 0), 0u);
  EXPECT_EQ(u32_at(bytes, 4), 0u);
  // The root opens with the magic at offset 8, right after those zero bytes.
  EXPECT_EQ(bytes.substr(8, 4), "VYR1");
  EXPECT_EQ(static_cast<int32_t>(u32_at(bytes, 16)), -16);  // pool at 0, field at 16
  EXPECT_TRUE(LoadedGraph::open(p).ok());
  // A successful save leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(path("graph.bin.tmp")));
}

TEST_F(StoreTest, LayoutPadsPoolAndRoundTripsByteForByte) {
  Graph g;
  g.string_pool = "abcde";
  // Five pool bytes and one node whose three Str fields lie inside them; with no edges, both
  // offsets arrays hold nodes+1 zeros.
  g.nodes.push_back(Node{NodeKind::Variant, {}, Str{0, 2}, Str{2, 0}, Str{2, 3}});
  g.out_offsets = {0, 0};
  g.in_offsets = {0, 0};
  const std::string p = path("g.bin");
  ASSERT_TRUE(save(g, p).ok());
  const std::string bytes = read(p);
  // The 5-byte pool is padded to 8, then come the 28-byte node, two 4-byte out_offsets, two 4-byte
  // in_offsets and the root.
  EXPECT_EQ(bytes.size(), 8u + 28 + 8 + 8 + 56);
  // Padding bytes 5 to 7 are zero, and the node record starts at 8 with its kind byte.
  EXPECT_EQ(bytes.substr(5, 3), std::string(3, '\0'));
  EXPECT_EQ(static_cast<uint8_t>(bytes[8]), 8);

  Graph full = three_nodes();
  ASSERT_TRUE(save(full, p).ok());
  const std::string first = read(p);
  Result<Graph> loaded = load_owned(p);
  ASSERT_TRUE(loaded.ok());
  // Saving what load_owned returned must give the first file again, byte for byte.
  ASSERT_TRUE(save(*loaded, p).ok());
  EXPECT_EQ(read(p), first);
  // The pool is rounded up to 4, followed by three 28-byte nodes. Each of the two edges is stored
  // once outgoing and once incoming, at 8 bytes a row. Each offsets array holds four entries, and
  // the root comes last.
  EXPECT_EQ(first.size(), (full.string_pool.size() + 3) / 4 * 4 + 28 * 3 + 16 * 2 + 8 * 4 + 56);
}

// A pool given in pieces is written as the same file as the pool whole,
// whatever their number and sizes (empty ones, more than one vectored write
// takes).
TEST_F(StoreTest, PoolInPiecesWritesTheSameFile) {
  Graph g = three_nodes();
  std::vector<std::string_view> pieces;
  const std::string_view pool = g.string_pool;
  for (size_t at = 0; at < pool.size(); ++at) {
    pieces.push_back(pool.substr(at, 1));
    pieces.push_back({});
  }
  // Many small pieces, then one that the writer cuts at several of its
  // stretch boundaries.
  std::string padding(6000, 'x');
  padding.append((size_t{9} << 20) + 3, 'y');
  // Node 2's props is pointed into the padding, so the graph is valid against the longer pool;
  // g.string_pool itself keeps only the original bytes, and the rest reaches save only through the
  // pieces.
  g.nodes[2].props = Str{static_cast<uint32_t>(pool.size()), static_cast<uint32_t>(padding.size())};
  for (size_t i = 0; i < 6000; i += 2) pieces.push_back(std::string_view(padding).substr(i, 2));
  pieces.push_back(std::string_view(padding).substr(6000));
  // Guards the premise: over 3000 non-empty pieces reach the writer.
  ASSERT_GT(std::count_if(pieces.begin(), pieces.end(), [](std::string_view p) { return !p.empty(); }), 3000);
  const std::string whole = path("whole.bin"), split = path("split.bin");
  Graph gathered = g;
  gathered.string_pool += padding;
  ASSERT_TRUE(save(gathered, whole).ok());
  // This overload takes the pool from the pieces instead of g.string_pool.
  Result<uint64_t> n = save(g, pieces, split);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, read(whole).size());
  EXPECT_EQ(read(split), read(whole));
  // encode builds in memory the same bytes that save writes.
  EXPECT_EQ(read(split), encode(gathered).value());
}

TEST_F(StoreTest, LayoutRefusesGraphsBeyondTheFormat) {
  // The six counts are pool bytes, nodes, two edge counts and two offset counts: {5, 1, 0, 2, 0,
  // 2} is the one-node graph above, whose nodes start at 8, after its pool padded from 5.
  ASSERT_TRUE(plan_layout({0, 0, 0, 1, 0, 1}).has_value());
  EXPECT_EQ(plan_layout({0, 0, 0, 1, 0, 1})->size, 64u);
  EXPECT_EQ(plan_layout({5, 1, 0, 2, 0, 2})->starts[1], 8u);
  // Relative positions are signed 32-bit: the whole file stays under 2 GiB.
  // With no nodes the root starts at pool + 8; its pool field is 8 further.
  const uint64_t two_gib = uint64_t{1} << 31;
  // A pool of 2^31 - 16 bytes plus 8 bytes of offsets puts the root at 2^31 - 8 and its pool field
  // at 2^31. The distance back to offset 0 is then exactly -2^31, the smallest int32, and 4 more
  // pool bytes push it out of range.
  EXPECT_TRUE(plan_layout({two_gib - 16, 0, 0, 1, 0, 1}).has_value());
  EXPECT_FALSE(plan_layout({two_gib - 12, 0, 0, 1, 0, 1}).has_value());
  // A node count of 2^32 does not fit the 32-bit count field.
  EXPECT_FALSE(plan_layout({0, uint64_t{1} << 32, 0, 1, 0, 1}).has_value());
  // Every count fits here, but 80 million 28-byte nodes come to over 2.2 GB, past the 2 GiB limit.
  EXPECT_FALSE(plan_layout({0, 80'000'000, 0, 80'000'001, 0, 80'000'001}).has_value());
}

TEST_F(StoreTest, TempNameReplacesTheExtension) {
  // The last extension is replaced by .bin.tmp, or .bin.tmp is added when there is none; a dot in
  // a directory name or at the start of a hidden name does not count as one.
  EXPECT_EQ(temp_path_for("graph.bin"), "graph.bin.tmp");
  EXPECT_EQ(temp_path_for("/d/data.db"), "/d/data.bin.tmp");
  EXPECT_EQ(temp_path_for("/d/graph"), "/d/graph.bin.tmp");
  EXPECT_EQ(temp_path_for("/d.x/.hidden"), "/d.x/.hidden.bin.tmp");
  EXPECT_EQ(temp_path_for("a.b.c"), "a.b.bin.tmp");
}

TEST_F(StoreTest, FailedSavesLeaveTargetAloneAndNoTemporaryFile) {
  fs::create_directories(path("target.bin"));  // a directory cannot be replaced by a file
  Result<uint64_t> n = save(three_nodes(), path("target.bin"));
  ASSERT_FALSE(n.ok());
  // The message names graph.bin whatever the target is called, and the operating-system error is
  // kept as the cause.
  EXPECT_EQ(n.error().message(), "atomic rename graph.bin");
  ASSERT_NE(n.error().cause(), nullptr);
  EXPECT_TRUE(fs::is_directory(path("target.bin")));

  // With the parent directory missing, the save fails while writing the temporary file, before any
  // rename.
  Result<uint64_t> w = save(three_nodes(), path("missing/dir/g.bin"));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "write tmp graph.bin");

  // An empty path names no file: the temporary one, made in the working
  // directory, goes again.
  const fs::path cwd = fs::current_path();
  // Switching the working directory makes the temporary file land in dir_, where entries() can see
  // whether it was removed.
  fs::current_path(dir_);
  Result<uint64_t> e = save(three_nodes(), "");
  fs::current_path(cwd);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "atomic rename graph.bin");
  // Only the directory made at the start remains: none of the three failed saves left a file.
  EXPECT_EQ(entries(), (std::vector<std::string>{"target.bin"}));
}

// Each save writes a file of its own, created afresh: a name planted where
// the temporary file used to go, a link included, is never written through.
TEST_F(StoreTest, SaveWritesItsOwnTemporaryFile) {
  write(path("victim"), "keep");
  // A link to another file sits at the temporary name that this path gives.
  fs::create_symlink(path("victim"), path("graph.bin.tmp"));
  ASSERT_TRUE(save(three_nodes(), path("graph.bin")).ok());
  EXPECT_EQ(read(path("victim")), "keep");
  // The saved file is a regular file, not the planted link moved into place.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path("graph.bin"))));
  EXPECT_TRUE(LoadedGraph::open(path("graph.bin")).ok());
  // The planted link is still there, untouched.
  EXPECT_EQ(entries(), (std::vector<std::string>{"graph.bin", "graph.bin.tmp", "victim"}));
}

TEST_F(StoreTest, SaveKeepsModeAndLinks) {
  const std::string expected = encode(three_nodes()).value();
  const std::string p = path("g.bin");
  write(p, "old");
  // The 0600 mode of the old file must survive its replacement.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(save(three_nodes(), p).ok());
  EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A chain of links, relative and absolute, ends at the file replaced.
  fs::create_directories(path("real"));
  write(path("real/g.bin"), "old");
  // The file has no owner write bit, yet it can still be replaced, because a rename needs write
  // access to the directory rather than to the file.
  fs::permissions(path("real/g.bin"), fs::perms::owner_read | fs::perms::group_read);
  // rel.bin points relatively into real/, and abs.bin points at rel.bin by absolute path, so the
  // save must follow two links.
  fs::create_symlink("real/g.bin", path("rel.bin"));
  fs::create_symlink(path("rel.bin"), path("abs.bin"));
  ASSERT_TRUE(save(three_nodes(), path("abs.bin")).ok());
  // Both links stay links; only the file at the end of the chain is replaced.
  EXPECT_TRUE(fs::is_symlink(path("abs.bin")));
  EXPECT_TRUE(fs::is_symlink(path("rel.bin")));
  EXPECT_EQ(read(path("real/g.bin")), expected);
  EXPECT_EQ(fs::status(path("real/g.bin")).permissions(), fs::perms::owner_read | fs::perms::group_read);

  // A link to a file not there yet creates it.
  fs::create_symlink("real/new.bin", path("dangling.bin"));
  ASSERT_TRUE(save(three_nodes(), path("dangling.bin")).ok());
  EXPECT_TRUE(fs::is_symlink(path("dangling.bin")));
  EXPECT_EQ(read(path("real/new.bin")), expected);
  std::vector<std::string> real;
  for (const auto& e : fs::directory_iterator(path("real"))) real.push_back(e.path().filename().string());
  std::sort(real.begin(), real.end());
  // No temporary file stays in real, where the file was written.
  EXPECT_EQ(real, (std::vector<std::string>{"g.bin", "new.bin"}));
}

// The file a save replaces is let go after the save returns, not kept: no
// descriptor of this process still names it once its closing thread ran.
TEST_F(StoreTest, ReplacedFileIsLetGo) {
  const std::string p = path("g.bin");
  // Counts open descriptors that point into dir_ at files Linux marks as deleted, which is how a
  // replaced file still held open shows up in /proc.
  auto descriptors_on_replaced = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string to = fs::read_symlink(e.path(), ec).string();
      n += !ec && to.starts_with(dir_.string()) && to.ends_with("(deleted)");
    }
    return n;
  };
  // The second and third saves each replace the file the one before wrote.
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(save(three_nodes(), p).ok());
  // The descriptors close on another thread, so the check waits up to 2 seconds, in 200 polls of
  // 10 ms.
  for (int wait = 0; wait < 200 && descriptors_on_replaced() > 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(descriptors_on_replaced(), 0u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"g.bin"}));
  EXPECT_TRUE(LoadedGraph::open(p).ok());
}

// A full disk: the partial temporary file must not stay and keep it full.
// Needs a small file system of its own, which only root can mount.
TEST_F(StoreTest, FullDiskLeavesNoTemporaryFile) {
  const std::string mnt = path("small");
  fs::create_directories(mnt);
  // geteuid is checked first, so mount is never tried without root; a failed mount also skips.
  if (::geteuid() != 0 || ::mount("vyr_test", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string target = mnt + "/g.bin";
  // A small graph fits and leaves the file that the failed save must not touch.
  ASSERT_TRUE(save(three_nodes(), target).ok());
  const std::string before = read(target);
  Graph big = three_nodes();
  // 200,000 extra pool bytes exceed the 64 KiB file system.
  big.string_pool.append(200'000, 'x');
  Result<uint64_t> n = save(big, target);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(mnt)) left.push_back(e.path().filename().string());
  const std::string after = read(target);
  ::umount2(mnt.c_str(), MNT_DETACH);
  // The assertions come only after unmounting, because a failed ASSERT returns from the test at
  // once and would leave the tmpfs mounted inside dir_.
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "write tmp graph.bin");
  // The cause carries the operating-system error text together with its code.
  EXPECT_EQ(n.error().cause()->message(), "No space left on device (os error 28)");
  EXPECT_EQ(left, std::vector<std::string>{"g.bin"});
  EXPECT_EQ(after, before);
}

// Saves from several processes at once each leave a whole file; the last
// rename wins. (bench/save_race.py runs many more rounds.)
TEST_F(StoreTest, ConcurrentSavesLeaveAWholeFile) {
  const std::string p = path("g.bin");
  Graph small = three_nodes();
  Graph large = three_nodes();
  // The extra 1 MiB of pool makes the large graph's saves last longer, so they overlap the small
  // graph's.
  large.string_pool.append(1 << 20, 'y');
  // Each save writes exactly these bytes, so the file read back must equal one of them whole.
  const std::string expected[] = {encode(small).value(), encode(large).value()};
  for (int round = 0; round < 5; ++round) {
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
      children[c] = ::fork();
      ASSERT_GE(children[c], 0);
      // In the child: it makes four saves of its own graph and reports the result through its exit
      // code; _exit skips gtest's teardown and exit handlers, which belong to the parent.
      if (children[c] == 0) {
        bool ok = true;
        // Every save is made even after one fails, and ok stays false once any has failed.
        for (int k = 0; k < 4; ++k) ok = save(c == 0 ? small : large, p).ok() && ok;
        ::_exit(ok ? 0 : 1);
      }
    }
    for (pid_t child : children) {
      int status = 0;
      // Both children are reaped before the file is read, so no save is still running.
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string got = read(p);
    EXPECT_TRUE(got == expected[0] || got == expected[1]) << "round " << round << ": " << got.size() << " bytes";
  }
  // After all rounds, neither writer has left a temporary file.
  EXPECT_EQ(entries(), std::vector<std::string>{"g.bin"});
}

Graph many_products(char letter) {
  GraphBuilder b;
  for (int i = 0; i < 5000; ++i)
    b.upsert_node(NodeKind::Product, "p" + std::to_string(i), std::string(20, letter), "{}");
  return std::move(b).build().value();
}

// Reads every name and edge row, as a query would.
size_t read_everything(const GraphView& v) {
  size_t n = 0;
  for (uint32_t i = 0; i < v.node_count(); ++i)
    n += v.str(v.nodes[i].name).size() + v.out_edges_of(i).size() + v.in_edges_of(i).size();
  return n;
}

// A file truncated or rewritten in place under a reader: the reads stay
// within the mapping (zeros where the file is gone) and the reader learns
// of the change; a file replaced by rename leaves the reader's view whole.
TEST_F(StoreTest, ReaderLearnsOfChangesInPlace) {
  const std::string p = path("g.bin");
  const std::string a = encode(many_products('a')).value();
  const std::string b = encode(many_products('b')).value();
  // Equal sizes are what make the same-size rewrite case possible.
  ASSERT_EQ(a.size(), b.size());
  const struct {
    const char* what;
    std::function<void()> change;
    bool changed;
  } cases[] = {
      {"truncated to nothing", [&] { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }, true},
      {"cut to a page", [&] { ASSERT_EQ(::truncate(p.c_str(), 4096), 0); }, true},
      {"rewritten, same size", [&] {
         // File times may be as coarse as a clock tick.
         ::usleep(20'000);
         // Opened for both reading and writing, the stream does not truncate, so b overwrites a in
         // place.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.write(b.data(), static_cast<std::streamsize>(b.size()));
       }, true},
      {"replaced by rename", [&] { write(path("new.bin"), b); fs::rename(path("new.bin"), p); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy of a and a newly opened reader.
    write(p, a);
    Result<LoadedGraph> g = LoadedGraph::open(p);
    ASSERT_TRUE(g.ok());
    EXPECT_TRUE(g->unchanged().ok());
    // The reads after the change must not fault, whatever the change did to the file.
    c.change();
    (void)read_everything(g->view());
    Status s = g->unchanged();
    // A rename leaves the reader on the file it opened, so only the in-place changes are reported.
    EXPECT_EQ(s.ok(), !c.changed);
    if (!s.ok()) {
      EXPECT_EQ(s.error().message(), FILE_CHANGED);
    }
  }
  // The zero pages went with the mapping: the next open maps the file anew.
  write(p, a);
  Result<LoadedGraph> again = LoadedGraph::open(p);
  ASSERT_TRUE(again.ok());
  // The fresh reader sees a's names and edges, the same as a graph built in memory.
  EXPECT_EQ(read_everything(again->view()), read_everything(many_products('a').view()));
  EXPECT_TRUE(again->unchanged().ok());
}

// Records that disagree with the checks made at open never take a read
// outside the vectors.
TEST_F(StoreTest, ViewAccessorsStayInBounds) {
  Graph g = three_nodes();
  g.out_offsets = {0, 5, 1, 2};        // beyond the edges, then descending
  g.in_offsets = {7, 7, 0xFFFFFFFFu, 9};
  GraphView v = g.view();
  // g has two edges, so node 0's range [0, 5) is cut down to both edges, and node 1's descending
  // range [5, 1) gives none.
  EXPECT_EQ(v.out_edges_of(0).size(), 2u);
  EXPECT_EQ(v.out_edges_of(1).size(), 0u);
  // The in_offsets start of 7 already lies past the two edges, so node 1 gets no rows even with an
  // end of 0xFFFFFFFF.
  EXPECT_EQ(v.in_edges_of(1).size(), 0u);
  // A start past the pool gives an empty string, and a length that runs past the end is cut to the
  // bytes that remain, two here.
  EXPECT_EQ(v.str(Str{0xFFFFFFF0u, 100}), "");
  EXPECT_EQ(v.str(Str{static_cast<uint32_t>(g.string_pool.size()) - 2, 100}), g.string_pool.substr(g.string_pool.size() - 2));
}

TEST_F(StoreTest, OpenErrors) {
  Result<LoadedGraph> missing = LoadedGraph::open(path("nope.bin"));
  ASSERT_FALSE(missing.ok());
  // The message quotes the path, and the cause is the operating-system error.
  EXPECT_EQ(missing.error().message(), "open \"" + path("nope.bin") + "\"");
  EXPECT_EQ(missing.error().cause()->message(), "No such file or directory (os error 2)");
}

TEST_F(StoreTest, RejectsCorruptFiles) {
  const std::string p = path("g.bin");
  ASSERT_TRUE(save(three_nodes(), p).ok());
  const std::string good = read(p);
  // The root is the last 56 bytes. Each position field holds a signed offset from the field
  // itself, so an absolute position is the field's own offset plus its value.
  const size_t root = good.size() - 56;
  // Node records are 28 bytes, so node 1's props Str lies at nodes_at + 28 + 20, with its length 4
  // bytes later; the pool length sits at root + 12.
  const size_t nodes_at = root + 16 + static_cast<int32_t>(u32_at(good, root + 16));
  const size_t edges_at = root + 24 + static_cast<int32_t>(u32_at(good, root + 24));
  // In the good file out_offsets read 0, 2, 2, 2, since node 0 holds both edges. Setting entry 1
  // to 3 leaves entry 2 below it, which is reported at index 2 as 2 < 3.
  const size_t out_off_at = root + 32 + static_cast<int32_t>(u32_at(good, root + 32));

  // Damage to the file's basic structure gets this single message, while the later cases name the
  // field at fault.
  const std::string corrupt = "archive access (corrupt graph.bin?)";
  struct Case {
    const char* what;
    std::function<std::string(std::string)> damage;
    std::string message;
  };
  // 55 bytes is one short of a root. Dropping the first 8 bytes keeps the root at the end but
  // shifts every position 8 bytes early, which puts the pool before the start of the file.
  const Case cases[] = {
      {"empty", [](std::string) { return std::string(); }, corrupt},
      {"55 bytes", [](std::string b) { return b.substr(b.size() - 55); }, corrupt},
      {"length not a multiple of 4", [](std::string b) { return b + "x"; }, corrupt},
      {"truncated", [](std::string b) { return b.substr(8); }, corrupt},
      {"node kind 9", [&](std::string b) { b[nodes_at] = 9; return b; }, corrupt},
      {"edge rel 10", [&](std::string b) { b[edges_at] = 10; return b; }, corrupt},
      {"nodes count huge", [&](std::string b) { set_u32(b, root + 20, 0xFFFFFFFF); return b; }, corrupt},
      {"nodes misaligned", [&](std::string b) { set_u32(b, root + 16, u32_at(b, root + 16) + 1); return b; }, corrupt},
      {"pool before start", [&](std::string b) { set_u32(b, root + 8, u32_at(b, root + 8) - 4); return b; }, corrupt},
      {"zero magic", [&](std::string b) { set_u32(b, root, 0); return b; },
       "graph.bin magic mismatch: got [0, 0, 0, 0], expected [86, 89, 82, 49]"},
      {"version 5", [&](std::string b) { set_u32(b, root + 4, 5); return b; },
       "graph.bin version mismatch: got 5, expected 6 (rebuild the graph)"},
      {"edge dst", [&](std::string b) { set_u32(b, edges_at + 4, 7); return b; }, "edge dst 7 out of range (nodes 3)"},
      {"out_offsets not monotonic", [&](std::string b) { set_u32(b, out_off_at + 4, 3); return b; },
       "out_offsets not monotonic at 2: 2 < 3"},
      {"out_offsets last", [&](std::string b) { for (int i = 1; i <= 3; ++i) set_u32(b, out_off_at + 4 * i, 1); return b; },
       "out_offsets last entry 1 != edge count 2"},
      {"props overrun", [&](std::string b) { set_u32(b, nodes_at + 28 + 24, 999); return b; },
       "node 1 props Str overruns string_pool (" + std::to_string(u32_at(good, nodes_at + 28 + 20) + 999) + " > " +
           std::to_string(u32_at(good, root + 12)) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(p, c.damage(good));
    Result<LoadedGraph> g = LoadedGraph::open(p);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().message(), c.message);
    // load_owned applies the same checks.
    EXPECT_FALSE(load_owned(p).ok());
  }
}

TEST_F(StoreTest, OffsetMessagesForTwoNodes) {
  Graph g;
  g.nodes.resize(2);
  // Three edges over two nodes, with out_offsets one entry too long and not ascending.
  g.edges = {Edge{RelType::Brand, {}, 1}, Edge{RelType::Brand, {}, 0}, Edge{RelType::Brand, {}, 0}};
  g.out_offsets = {0, 2, 1, 3};
  g.in_offsets = {0, 0, 0};
  const std::string p = path("g.bin");
  // save writes the graph without checking the offsets; open is what catches them.
  ASSERT_TRUE(save(g, p).ok());
  // The length is checked before the order.
  EXPECT_EQ(LoadedGraph::open(p).error().message(), "out_offsets length 4 != nodes+1 (3)");
  g.out_offsets = {0, 2, 1};
  ASSERT_TRUE(save(g, p).ok());
  // in_offsets also end at 0 with three edges, yet out_offsets is what gets reported, so it is
  // checked first.
  EXPECT_EQ(LoadedGraph::open(p).error().message(), "out_offsets not monotonic at 2: 1 < 2");
}

TEST_F(StoreTest, ViewReadsInPlace) {
  const std::string p = path("g.bin");
  ASSERT_TRUE(save(three_nodes(), p).ok());
  Result<LoadedGraph> g = LoadedGraph::open(p);
  ASSERT_TRUE(g.ok());
  const GraphView& v = g->view();
  ASSERT_EQ(v.node_count(), 3u);
  EXPECT_EQ(v.str(v.nodes[0].name), "Phone");
  ASSERT_EQ(v.out_edges_of(0).size(), 2u);
  // The Brand edge, added second in three_nodes, comes second.
  EXPECT_EQ(v.out_edges_of(0)[1].rel, RelType::Brand);
  // An incoming row names its source: the brand's one edge comes from the product.
  EXPECT_EQ(v.in_edges_of(2)[0].node, 0u);
}

}  // namespace
}  // namespace vyr

// The `vyr` command: build, merge, query and inspect graph files from a
// shell. Exit codes: 0 success, 1 bad data or a failed file step (one line
// on standard error), 2 a usage error, 130 after Ctrl-C. An interrupted or
// failed run leaves its output path as it was.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "cli/graph_overview.h"
#include "cli/render.h"
#include "core/cancel.h"
#include "core/fs.h"
#include "core/graph_summary.h"
#include "core/mapped_file.h"
#include "core/store.h"
#include "jobs/jobs.h"
#include "jobs/messages.h"
#include "query/run.h"

namespace vyr::cli {
namespace {

constexpr int EXIT_BAD = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INTERRUPTED = 130;

CancelToken INTERRUPT;

void on_sigint(int) { INTERRUPT.request(); }

// The first Ctrl-C asks the work to stop at its next poll; the handler then
// resets itself, so a second one ends the process at once.
void catch_interrupt() {
  struct sigaction sa = {};
  sa.sa_handler = on_sigint;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
}

std::string describe(const Error& e) { return jobs::full_message(e); }

int fail(const std::string& message) {
  std::fprintf(stderr, "vyr: %s\n", message.c_str());
  return EXIT_BAD;
}

int interrupted() {
  std::fprintf(stderr, "vyr: interrupted; nothing written\n");
  return EXIT_INTERRUPTED;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", s);
  return buf;
}

// "1234/2000 pages  512 pages/s  12.3 MB/s  0:02 left", redrawn in place at
// most ten times a second, on a terminal only.
class ProgressLine {
 public:
  explicit ProgressLine(bool shown) : shown_(shown), start_(Clock::now()), last_(start_) {}
  ~ProgressLine() { clear(); }

  void update(const jobs::FileBuildProgress& p) {
    if (!shown_) return;
    const auto now = Clock::now();
    if (p.files_done != p.files_total && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double rate = elapsed > 0 ? static_cast<double>(p.files_done) / elapsed : 0;
    const double mbps = elapsed > 0 ? static_cast<double>(p.bytes_done) / elapsed / 1e6 : 0;
    const double left = rate > 0 ? static_cast<double>(p.files_total - p.files_done) / rate : 0;
    const auto left_s = static_cast<long>(left + 0.5);
    std::fprintf(stderr, "\r\033[K%zu/%zu pages  %.0f pages/s  %.1f MB/s  %ld:%02ld left", p.files_done,
                 p.files_total, rate, mbps, left_s / 60, left_s % 60);
    std::fflush(stderr);
    drawn_ = true;
  }

  void clear() {
    if (!drawn_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool shown_;
  bool drawn_ = false;
  Clock::time_point start_, last_;
};

struct PageOptions {
  std::vector<std::string> paths;
  bool recursive = false;
  size_t jobs = 0;
};

// Checks that `out` can take a graph before any work is done.
int check_output(const std::string& out) {
  if (is_directory(out)) return fail("cannot write " + quoted_path(out) + ": it is a directory");
  return 0;
}

// Runs a build or merge job with the tool's progress line and Ctrl-C, and
// prints its summary; `job` runs the job with the options it is given.
template <class Job>
int run_job(const PageOptions& pages, const std::string& out, bool allow_no_pages, bool removals, Job job) {
  const auto start = std::chrono::steady_clock::now();
  ProgressLine progress(::isatty(STDERR_FILENO) == 1);
  jobs::FileJobOptions options;
  options.recursive = pages.recursive;
  options.jobs = pages.jobs;
  options.cancel = &INTERRUPT;
  options.on_progress = [&](const jobs::FileBuildProgress& p) { progress.update(p); };
  // A build from a folder without pages is refused (it is nearly always the
  // wrong folder, or pages one level down) before anything is written; a
  // merge may bring removals alone.
  options.check_inputs = [&](const jobs::Inputs& found) -> std::optional<Error> {
    if (!found.files.empty() || allow_no_pages) return std::nullopt;
    std::string message = "no .html or .htm files in ";
    for (size_t i = 0; i < pages.paths.size(); ++i) message += (i ? ", " : "") + quoted_path(pages.paths[i]);
    if (found.subdirs_not_searched)
      message += " (" + std::to_string(found.subdirs_not_searched) +
                 (found.subdirs_not_searched == 1 ? " sub-folder" : " sub-folders") +
                 " not searched; add --recursive to search them)";
    return Error(message);
  };
  Result<jobs::BuildSummary> done = job(options);
  progress.clear();
  // A Ctrl-C once the save has begun lets it run to the rename.
  if (!done.ok()) return INTERRUPT.requested() ? interrupted() : fail(describe(done.error()));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const jobs::BuildSummary& s = *done;
  const jobs::FileBuildReport& r = s.report;
  std::printf("pages read              %zu\n", r.files);
  std::printf("pages with products     %zu\n", r.files_with_records);
  std::printf("products                %zu\n", s.products);
  std::printf("offers                  %zu\n", s.offers);
  std::printf("skipped files           %zu\n", r.skipped.size());
  for (const jobs::SkippedFile& f : r.skipped) std::printf("  %s: %s\n", quoted_path(f.path).c_str(), f.reason.c_str());
  if (removals)
    std::printf("removed URLs            %zu of %zu matched\n", s.removed_matched, s.removed_asked);
  std::printf("seconds                 %s\n", seconds_text(seconds).c_str());
  std::printf("wrote %s (%llu bytes)\n", quoted_path(out).c_str(), static_cast<unsigned long long>(s.bytes_written));
  return 0;
}

int run_build(const PageOptions& pages, const std::string& out) {
  if (int e = check_output(out)) return e;
  return run_job(pages, out, false, false, [&](const jobs::FileJobOptions& options) {
    return jobs::build_from_files(pages.paths, out, options);
  });
}

Result<std::vector<std::string>> read_lines(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error::os(errno).context("open " + quoted_path(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    const size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos) continue;
    const size_t e = line.find_last_not_of(" \t\r");
    lines.push_back(line.substr(b, e - b + 1));
  }
  if (in.bad()) return Error::os(errno).context("read " + quoted_path(path));
  return lines;
}

int run_merge(const std::string& graph_path, const PageOptions& pages, const std::string& removed_file,
              std::string out) {
  if (out.empty()) out = graph_path;
  if (is_directory(graph_path)) return fail(quoted_path(graph_path) + " is a directory, not a graph file");
  if (!is_regular_file(graph_path))
    return fail("no graph file at " + quoted_path(graph_path) + " (vyr build makes the first one)");
  if (int e = check_output(out)) return e;
  std::vector<std::string> removed;
  if (!removed_file.empty()) {
    Result<std::vector<std::string>> lines = read_lines(removed_file);
    if (!lines.ok()) return fail(describe(lines.error()));
    removed = std::move(*lines);
  }
  return run_job(pages, out, true, !removed_file.empty(), [&](const jobs::FileJobOptions& options) {
    return jobs::merge_from_files(graph_path, pages.paths, removed, out, options);
  });
}

int run_query(const std::string& graph_path, const std::string& text, const std::string& format) {
  if (is_directory(graph_path)) return fail(quoted_path(graph_path) + " is a directory, not a graph file");
  Result<query::QueryResult> result = [&] {
    CancelScope scope(&INTERRUPT);
    return query::run_query(graph_path, text);
  }();
  if (INTERRUPT.requested()) return interrupted();
  if (!result.ok()) return fail(describe(result.error()));
  std::string out;
  if (format == "csv") {
    out = render_csv(*result);
  } else if (format == "json") {
    out = render_json_lines(*result);
  } else {
    out = render_table(*result);
    const size_t n = result->rows.size();
    out += "(" + std::to_string(n) + (n == 1 ? " row)\n" : " rows)\n");
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int run_inspect(const std::string& graph_path) {
  if (is_directory(graph_path)) return fail(quoted_path(graph_path) + " is a directory, not a graph file");
  Result<LoadedGraph> graph = LoadedGraph::open(graph_path);
  if (!graph.ok()) return fail(describe(graph.error()));
  const GraphSummary summary = summarize(graph->view(), graph->file_size(), &INTERRUPT);
  if (INTERRUPT.requested()) return interrupted();
  if (Status s = graph->unchanged(); !s.ok()) return fail(describe(s.error()));
  const std::string out = "file                     " + quoted_path(graph_path) + "\n" + render_summary(summary);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

void add_page_options(CLI::App& cmd, PageOptions& pages) {
  cmd.add_flag("-r,--recursive", pages.recursive, "Also read pages in sub-folders");
  cmd.add_option("-j,--jobs", pages.jobs, "Pages extracted at once (default: one per core)")
      ->check(CLI::Range(1, 1024));
}

int main_with(int argc, char** argv) {
  CLI::App app{"Turn crawled shop pages into a product graph file and query it."};
  app.name("vyr");
  app.set_version_flag("--version", "vyr " VYR_VERSION);
  app.require_subcommand(1);

  PageOptions build_pages;
  std::vector<std::string> build_args;  // the paths, then the graph file to write
  CLI::App* build = app.add_subcommand("build", "Build a graph file from folders and files of HTML pages");
  build
      ->add_option("PATH... OUT", build_args,
                   "Folders holding .html/.htm pages and such pages, then the graph file to write (replaced "
                   "atomically)")
      ->required()
      ->expected(2, 1 << 20);
  add_page_options(*build, build_pages);

  std::string query_graph, query_text, query_format = "table";
  CLI::App* query = app.add_subcommand("query", "Run a read-only Cypher query against a graph file");
  query->add_option("GRAPH", query_graph, "Graph file")->required();
  query->add_option("CYPHER", query_text, "The query, e.g. 'MATCH (p:Product) RETURN p.name'")->required();
  query->add_option("-f,--format", query_format, "table (default), csv or json (JSON Lines)")
      ->check(CLI::IsMember({"table", "csv", "json"}));

  std::string inspect_graph;
  CLI::App* inspect = app.add_subcommand("inspect", "Check a graph file and show what it holds");
  inspect->add_option("GRAPH", inspect_graph, "Graph file")->required();

  std::string merge_graph, merge_removed, merge_out;
  PageOptions merge_pages;
  CLI::App* merge = app.add_subcommand("merge", "Fold re-crawled pages and removals into a graph file");
  merge->add_option("GRAPH", merge_graph, "Graph file to update")->required();
  merge->add_option("--pages", merge_pages.paths, "Folders and files of re-crawled .html/.htm pages");
  merge->add_option("--removed", merge_removed, "File of product URLs to drop, one per line");
  merge->add_option("-o,--out", merge_out, "Write here instead of over GRAPH");
  add_page_options(*merge, merge_pages);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : EXIT_USAGE;
  }
  catch_interrupt();
  if (*build) {
    const std::string out = build_args.back();
    build_pages.paths.assign(build_args.begin(), build_args.end() - 1);
    return run_build(build_pages, out);
  }
  if (*query) return run_query(query_graph, query_text, query_format);
  if (*inspect) return run_inspect(inspect_graph);
  return run_merge(merge_graph, merge_pages, merge_removed, merge_out);
}

}  // namespace
}  // namespace vyr::cli

int main(int argc, char** argv) {
  try {
    return vyr::cli::main_with(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "vyr: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vyr: internal fault: %s\n", e.what());
  }
  return 1;
}

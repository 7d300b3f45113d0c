// The `vyr` command: build, merge, query and inspect graph files from a
// shell. Exit codes: 0 success, 1 bad data or a failed file step (one line
// on standard error), 2 a usage error, 130 after Ctrl-C. An interrupted or
// failed run leaves its output path as it was.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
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
#include "core/json.h"
#include "query/open_graph.h"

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

// Standard output, checked: the first failed write is remembered (its errno)
// and nothing more is written; main() reports it once the command is done.
int WRITE_ERRNO = 0;

void emit(std::string_view text) {
  if (WRITE_ERRNO != 0 || text.empty()) return;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) WRITE_ERRNO = errno ? errno : EIO;
}

// The exit code once standard output is flushed: a write that failed is
// exit 1 with "vyr: write error: ...", except on a pipe whose reader has
// gone, which ends quietly with the status a shell gives a command that
// SIGPIPE ended (also when SIGPIPE is ignored, as job runners often do).
int settle_output(int code) {
  errno = 0;
  if (std::fflush(stdout) != 0 && WRITE_ERRNO == 0) WRITE_ERRNO = errno ? errno : EIO;
  if (WRITE_ERRNO == 0 && std::ferror(stdout)) WRITE_ERRNO = EIO;
  if (WRITE_ERRNO == 0) return code;
  if (WRITE_ERRNO == EPIPE) return 128 + SIGPIPE;
  std::fprintf(stderr, "vyr: write error: %s\n", Error::os(WRITE_ERRNO).message().c_str());
  return EXIT_BAD;
}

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
  if (Status s = jobs::check_output(out); !s.ok()) return fail(describe(s.error()));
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
  std::string text;
  const auto line = [&](std::string_view name, const std::string& value) {
    std::string left(name);
    left.resize(std::max<size_t>(left.size() + 1, 24), ' ');
    text += left + value + "\n";
  };
  line("pages read", std::to_string(r.files));
  line("pages with products", std::to_string(r.files_with_records));
  line("products", std::to_string(s.products));
  line("offers", std::to_string(s.offers));
  line("skipped files", std::to_string(r.skipped.size()));
  for (const jobs::SkippedFile& f : r.skipped) text += "  " + quoted_path(f.path) + ": " + f.reason + "\n";
  if (removals) {
    line("removed URLs", std::to_string(s.removed_matched) + " of " + std::to_string(s.removed_asked) + " matched");
    // The URLs no product had: a typo or an old address shows at once.
    constexpr size_t SHOWN = 20;
    for (size_t i = 0; i < s.unmatched_urls.size() && i < SHOWN; ++i)
      text += "  not found: " + s.unmatched_urls[i] + "\n";
    if (s.unmatched_urls.size() > SHOWN)
      text += "  and " + std::to_string(s.unmatched_urls.size() - SHOWN) + " more not found\n";
  }
  line("seconds", seconds_text(seconds));
  text += "wrote " + quoted_path(out) + " (" + std::to_string(s.bytes_written) + " bytes)\n";
  emit(text);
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

struct QueryOptions {
  std::string graph;
  std::string text;       // the query, or "-" for standard input
  std::string file;       // -f: read the query from here ("-": standard input)
  std::string format = "table";
  std::vector<std::string> params;  // name=value
  bool header = true;
  size_t max_width = MAX_CELL_WIDTH;
};

// The whole of a file, or of standard input for "-".
Result<std::string> read_all(const std::string& path) {
  std::string text;
  std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (!f) return Error::os(errno).context("open " + quoted_path(path));
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool bad = std::ferror(f) != 0;
  const int err = errno;
  if (f != stdin) std::fclose(f);
  if (bad) return Error::os(err).context("read " + (path == "-" ? std::string("standard input") : quoted_path(path)));
  return text;
}

// A --param value: JSON when it reads as a JSON scalar or a list of scalars
// (so 5, 2.5, true, null, "text" and [1, 2] are typed), else the text itself.
Result<query::Value> param_value(const std::string& name, const std::string& text) {
  const std::optional<json::Value> v = json::parse(text);
  const auto scalar = [](const json::Value& j) -> std::optional<query::Value> {
    switch (j.type()) {
      case json::Value::Type::Null: return query::Value();
      case json::Value::Type::Bool: return query::Value(j.as_bool());
      case json::Value::Type::Int: return query::Value(j.as_int());
      case json::Value::Type::UInt:
        if (j.as_uint() <= static_cast<uint64_t>(INT64_MAX)) return query::Value(static_cast<int64_t>(j.as_uint()));
        return query::Value(j.to_double());
      case json::Value::Type::Double: return query::Value(j.as_double());
      case json::Value::Type::String: return query::Value(j.as_string());
      default: return std::nullopt;
    }
  };
  if (v) {
    if (std::optional<query::Value> one = scalar(*v)) return *one;
    if (v->type() == json::Value::Type::Array) {
      query::List list;
      for (const json::Value& item : v->as_array()) {
        std::optional<query::Value> x = scalar(item);
        if (!x) return Error("--param " + name + ": a list may hold only numbers, texts, booleans and nulls");
        list.push_back(std::move(*x));
      }
      return query::Value(std::move(list));
    }
  }
  return query::Value(text);
}

int run_query(QueryOptions o) {
  if (is_directory(o.graph)) return fail(quoted_path(o.graph) + " is a directory, not a graph file");
  std::string format = o.format;
  std::transform(format.begin(), format.end(), format.begin(), [](unsigned char c) { return std::tolower(c); });
  if (format != "table" && format != "csv" && format != "tsv" && format != "json")
    return fail("unknown format " + quoted_path(o.format) + " (table, csv, tsv or json)");
  query::Params params;
  for (const std::string& p : o.params) {
    const size_t eq = p.find('=');
    if (eq == std::string::npos || eq == 0) return fail("--param wants name=value, got " + quoted_path(p));
    Result<query::Value> v = param_value(p.substr(0, eq), p.substr(eq + 1));
    if (!v.ok()) return fail(describe(v.error()));
    params.insert_or_assign(p.substr(0, eq), std::move(*v));
  }
  std::string text = o.text;
  if (!o.file.empty() || text == "-") {
    Result<std::string> read = read_all(o.file.empty() ? text : o.file);
    if (!read.ok()) return fail(describe(read.error()));
    text = std::move(*read);
  }
  // One trailing ";" (and white space around it), as a query copied from a
  // script or a file often ends.
  size_t end = text.find_last_not_of(" \t\r\n");
  if (end != std::string::npos && text[end] == ';') text.erase(end);
  Result<std::shared_ptr<const query::OpenGraph>> graph = query::OpenGraph::open(o.graph);
  if (!graph.ok()) return fail(describe(jobs::graph_open_error(o.graph, graph.error())));
  Result<query::QueryResult> result = [&] {
    CancelScope scope(&INTERRUPT);
    return (*graph)->query(text, params);
  }();
  if (INTERRUPT.requested()) return interrupted();
  if (!result.ok()) return fail(describe(result.error()));
  std::string out;
  if (format == "csv") {
    out = render_csv(*result, o.header);
  } else if (format == "tsv") {
    out = render_tsv(*result, o.header);
  } else if (format == "json") {
    out = render_json_lines(*result);
  } else {
    out = render_table(*result, o.max_width, o.header);
    const size_t n = result->rows.size();
    out += "(" + std::to_string(n) + (n == 1 ? " row)\n" : " rows)\n");
  }
  emit(out);
  return 0;
}

int run_inspect(const std::string& graph_path) {
  if (is_directory(graph_path)) return fail(quoted_path(graph_path) + " is a directory, not a graph file");
  Result<LoadedGraph> graph = LoadedGraph::open(graph_path);
  if (!graph.ok()) return fail(describe(jobs::graph_open_error(graph_path, graph.error())));
  const GraphSummary summary = summarize(graph->view(), graph->file_size(), &INTERRUPT);
  if (INTERRUPT.requested()) return interrupted();
  if (Status s = graph->unchanged(); !s.ok()) return fail(describe(s.error()));
  emit("file                     " + quoted_path(graph_path) + "\n" + render_summary(summary));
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

  QueryOptions q;
  bool no_header = false;
  CLI::App* query = app.add_subcommand("query", "Run a read-only Cypher query against a graph file");
  query->add_option("GRAPH", q.graph, "Graph file")->required();
  query->add_option("CYPHER", q.text, "The query, e.g. 'MATCH (p:Product) RETURN p.name'; - reads it from standard input");
  query->add_option("-f,--file", q.file, "Read the query from this file (- for standard input)");
  query->add_option("--format", q.format, "table (default), csv, tsv or json (JSON Lines), in any case");
  query->add_option("-p,--param", q.params, "name=value for $name in the query: JSON when it reads as JSON, else text")
      ->take_all();
  query->add_flag("--no-header", no_header, "Leave out the header (table, csv, tsv)");
  query->add_option("--max-width", q.max_width, "Cut table values wider than this many columns (0: never)");

  std::string inspect_graph;
  CLI::App* inspect = app.add_subcommand("inspect", "Check a graph file and show what it holds");
  inspect->add_option("GRAPH", inspect_graph, "Graph file")->required();

  std::string merge_graph, merge_removed, merge_out;
  PageOptions merge_pages;
  CLI::App* merge = app.add_subcommand("merge", "Fold re-crawled pages and removals into a graph file");
  merge->add_option("GRAPH", merge_graph, "Graph file to update")->required();
  merge->add_option("--pages", merge_pages.paths, "Folders and files of re-crawled .html/.htm pages (optional)");
  merge->add_option("--removed", merge_removed, "File of product URLs to drop, one per line");
  merge->add_option("-o,--out", merge_out, "Write here instead of over GRAPH");
  add_page_options(*merge, merge_pages);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version print through std::cout, which flushes at once:
    // the reason for a failed write is seen here or not at all.
    errno = 0;
    const int code = app.exit(e);
    if (std::ferror(stdout) && WRITE_ERRNO == 0) WRITE_ERRNO = errno ? errno : EIO;
    return code == 0 ? 0 : EXIT_USAGE;
  }
  catch_interrupt();
  if (*build) {
    const std::string out = build_args.back();
    build_pages.paths.assign(build_args.begin(), build_args.end() - 1);
    return run_build(build_pages, out);
  }
  if (*query) {
    if (q.text.empty() == q.file.empty()) {
      std::fprintf(stderr, "vyr: give the query as CYPHER or with -f FILE (one of them)\n");
      return EXIT_USAGE;
    }
    q.header = !no_header;
    return run_query(std::move(q));
  }
  if (*inspect) return run_inspect(inspect_graph);
  return run_merge(merge_graph, merge_pages, merge_removed, merge_out);
}

}  // namespace
}  // namespace vyr::cli

int main(int argc, char** argv) {
  int code = 1;
  try {
    code = vyr::cli::main_with(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "vyr: out of memory\n");
  } catch (...) {
    std::fprintf(stderr, "vyr: %s\n", vyr::jobs::internal_fault_text().c_str());
  }
  return vyr::cli::settle_output(code);
}

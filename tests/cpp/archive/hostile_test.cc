// Hostile archives: each must end with a reason, inside its bounds of time
// and memory. Each read runs in a child process, so that the peak memory and
// the CPU time measured are its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "archive/archive.h"
#include "warc_fixture.h"

namespace vyr::archive {
namespace {

using testing::compress;
using testing::html_response;
using testing::read_all;
using testing::TempFile;
using testing::warc_record;

struct ChildRun {
  std::string summary;  // what the read reported, as text
  double cpu_seconds = 0;
  long max_rss_kib = 0;
  int exit_status = -1;
};

std::string summarize(const testing::ReadResult& r) {
  std::string s = r.status.ok() ? "ok" : "error: " + r.status.error().message();
  s += "; pages " + std::to_string(r.report.pages);
  for (size_t i = 0; i < SKIP_REASON_COUNT; ++i)
    if (r.report.skipped[i])
      s += "; " + std::string(skip_reason_name(static_cast<SkipReason>(i))) + " " + std::to_string(r.report.skipped[i]);
  for (const auto& d : r.report.damage) s += "; damage at " + std::to_string(d.offset) + ": " + d.reason;
  return s;
}

ChildRun read_in_child(const std::string& path) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(30);  // a hang ends the child, and the test fails on its status
    std::string s = summarize(read_all(path));
    ssize_t written = ::write(fds[1], s.data(), s.size());
    ::_exit(written == static_cast<ssize_t>(s.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  ChildRun run;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) run.summary.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.max_rss_kib = usage.ru_maxrss;
  return run;
}

// A gzip stream that inflates to `gib` GiB of zeros from about a thousandth
// of that: one full-flushed deflate block of 1 MiB of zeros, repeated. Its
// trailer is wrong, as a bomb's would be; no reader should get that far.
std::string gzip_bomb(size_t gib) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  const std::string mib(1 << 20, '\0');
  auto block = [&] {
    std::string out(deflateBound(&z, mib.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(mib.data()));
    z.avail_in = static_cast<uInt>(mib.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FULL_FLUSH);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  std::string first = block(), unit = block();
  deflateEnd(&z);
  std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  gz += first;
  for (size_t i = 1; i < gib * 1024; ++i) gz += unit;
  gz += std::string("\x03\x00", 2);                  // an empty final block
  gz += std::string("\0\0\0\0\0\0\0\0", 8);          // crc and size, wrong
  return gz;
}

TEST(Hostile, EachEndsWithAReasonInBoundedTimeAndMemory) {
  const std::string next = warc_record("response", "https://s.example/next", html_response("<p>next</p>"));
  const std::string huge_head = "WARC/1.0\r\nWARC-Type: response\r\nWARC-Target-URI: https://s.example/huge\r\n"
                                "Content-Length: 2147483648\r\n\r\n" +
                                html_response(std::string(64 << 10, 'x'));
  const std::string long_header = "WARC/1.0\r\nWARC-Type: response\r\nX-Filler: " + std::string(10 << 20, 'a') +
                                  "\r\nContent-Length: 4\r\n\r\nabcd\r\n\r\n";
  // Gzip twice over: a record of a few KiB whose body inflates to 10 GiB.
  const std::string bomb = warc_record(
      "response", "https://s.example/bomb",
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip, gzip\r\n\r\n" +
          compress(gzip_bomb(10)));
  const struct {
    const char* name;
    std::string bytes;
    std::string summary;
  } cases[] = {
      {"2 GB record, cut short", huge_head,
       "ok; pages 0; too large 1; damage at 0: record is cut short (65580 of 2147483648 bytes): the data ends"},
      {"2 GB record, cut short, gzip", compress(huge_head),
       "ok; pages 0; too large 1; damage at 0: record is cut short (65580 of 2147483648 bytes): the data ends"},
      {"10 MB record header", long_header + next,
       "ok; pages 1; damage at 0: record header longer than 1048576 bytes"},
      {"10 MB record header, gzip", compress(long_header) + compress(next),
       "ok; pages 1; damage at 0: record header longer than 1048576 bytes"},
      {"gzip bomb in the body", compress(bomb) + compress(next), "ok; pages 1; too large 1"},
      {"gzip bomb, plain record", bomb + next, "ok; pages 1; too large 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TempFile> f;
    f.emplace(c.bytes);
    ChildRun run = read_in_child(f->path());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.summary, c.summary);
    ::testing::Test::RecordProperty(std::string(c.name) + " (cpu ms, peak KiB)",
                                    std::to_string(static_cast<int>(run.cpu_seconds * 1000)) + ", " +
                                        std::to_string(run.max_rss_kib));
    EXPECT_LT(run.max_rss_kib, 200 * 1024);
    EXPECT_LT(run.cpu_seconds, 1.0);
  }
}

}  // namespace
}  // namespace vyr::archive

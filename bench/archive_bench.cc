// Reads web archives as the build reads them (records found, HTTP decoded,
// charset converted to UTF-8, nothing extracted) and prints one JSON line per
// file: records, pages, skipped, damage, bytes of UTF-8 handed on, seconds.
// Driven by bench/archive_bench.py, which times it against `gzip -dc`.
//
//   archive_bench FILE...
#include <chrono>
#include <cstdio>
#include <string>

#include "archive/archive.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: archive_bench FILE...\n");
    return 2;
  }
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    vyr::archive::ArchiveReport report;
    uint64_t html_bytes = 0;
    auto start = std::chrono::steady_clock::now();
    vyr::Status st = vyr::archive::read_archive(
        argv[i], {},
        [&](vyr::archive::ArchivePage&& page) {
          html_bytes += page.html.size();
          return vyr::Status{};
        },
        &report);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!st.ok()) {
      std::fprintf(stderr, "%s: %s\n", argv[i], st.error().message().c_str());
      failed = 1;
      continue;
    }
    uint64_t skipped = 0;
    for (uint64_t n : report.skipped) skipped += n;
    std::printf("{\"file\": \"%s\", \"records\": %llu, \"pages\": %llu, \"skipped\": %llu, \"damage\": %zu, "
                "\"html_bytes\": %llu, \"seconds\": %.4f}\n",
                argv[i], static_cast<unsigned long long>(report.records),
                static_cast<unsigned long long>(report.pages), static_cast<unsigned long long>(skipped),
                report.damage.size(), static_cast<unsigned long long>(html_bytes), seconds);
  }
  return failed;
}

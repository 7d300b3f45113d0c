/*
 * Checks that folding a list of HTML pages into a graph builder gives the same graph whatever the
 * number of jobs, and that a cancel token stops the fold. The fixture makes a fresh temporary
 * folder per test and writes pages into it. The first test builds a reference with default
 * options, then compares the dumped graph, skip callbacks, progress callbacks and report for
 * several job counts. The second requests cancellation from inside the progress callback.
 */
#include "jobs/file_build.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "../extract/graph_dump.h"

namespace vyr::jobs {
namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/vyr-file-build-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // Binary mode writes the bytes unchanged, so the lone 0xE9 byte in a.html reaches the parser
    // as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Equal i give the same sku, and the builder folds such pages into one product node.
  static std::string product(int i) {
    return "<script type=\"application/ld+json\">{\"@type\":\"Product\",\"sku\":\"S" + std::to_string(i) +
           "\",\"name\":\"n" + std::to_string(i) + "\"}</script>";
  }

  std::string dir_;
};

TEST_F(Files, FoldsAsTheOneFileBuildForAnyJobCountAndReportsEverySkip) {
  std::vector<InputFile> paths = {
      {file("a.html", "<script type=\"application/ld+json\">{\"@type\":\"Product\",\"sku\":\"A\",\"name\":\"caf\xE9\"}"
                      "</script>")},  // a Latin-1 byte is repaired
      {dir_ + "/missing.html"},
      {file("empty.html", "")},
  };
  // A folder whose name ends in .html is handed over as a file and must come back as a skip, not
  // as a failed build.
  std::filesystem::create_directory(dir_ + "/dir.html");
  paths.push_back({dir_ + "/dir.html"});
  // Pages p2 to p39 cycle through skus S0 to S6, so 38 pages add only seven products, and paths
  // now holds 42 entries.
  for (int i = 2; i < 40; ++i) paths.push_back({file("p" + std::to_string(i) + ".html", product(i % 7))});

  // One file at a time is the plain reference every job count must equal.
  GraphBuilder reference;
  ASSERT_TRUE(fold_files(reference, paths, FileBuildOptions{}).ok());
  const std::vector<std::string> expected = extract::testing::dump(std::move(reference));
  ASSERT_EQ(expected.size(), 8u);  // A and S0..S6
  // The stray byte comes back as the UTF-8 replacement character, and the object's keys are
  // written back in sorted order.
  EXPECT_EQ(expected[0], "Product A|caf\xEF\xBF\xBD|{\"@type\":\"Product\",\"name\":\"caf\xEF\xBF\xBD\",\"sku\":\"A\"}");

  for (size_t jobs : {1, 2, 5}) {
    SCOPED_TRACE(jobs);
    GraphBuilder builder;
    std::vector<std::string> skipped;
    FileBuildOptions options;
    options.jobs = jobs;
    options.on_skip = [&](const SkippedFile& s) { skipped.push_back(s.path + ": " + s.reason); };
    size_t last_done = 0;
    options.on_progress = [&](const FileBuildProgress& p) {
      // Progress counts every path, skipped ones included, one step at a time even when several
      // jobs run.
      EXPECT_EQ(p.files_done, last_done + 1);
      EXPECT_EQ(p.files_total, paths.size());
      last_done = p.files_done;
    };
    Result<FileBuildReport> report = fold_files(builder, paths, options);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(extract::testing::dump(std::move(builder)), expected);
    EXPECT_EQ(skipped, (std::vector<std::string>{dir_ + "/missing.html: No such file or directory (os error 2)",
                                                 dir_ + "/dir.html: No such device (os error 19)"}));
    EXPECT_EQ(report->skipped.size(), 2u);
    // 42 paths minus the missing file and the folder leaves 40 files read; the empty page then
    // leaves 39 with records.
    EXPECT_EQ(report->files, paths.size() - 2);
    EXPECT_EQ(report->files_with_records, paths.size() - 3);  // all but the empty page
    EXPECT_EQ(last_done, paths.size());
  }
}

TEST_F(Files, ACancelledBuildStopsBetweenFiles) {
  std::vector<InputFile> paths;
  for (int i = 0; i < 50; ++i) paths.push_back({file("p" + std::to_string(i) + ".html", product(i))});
  for (size_t jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    CancelToken cancel;
    GraphBuilder builder;
    FileBuildOptions options;
    options.jobs = jobs;
    options.cancel = &cancel;
    size_t folded = 0;
    options.on_progress = [&](const FileBuildProgress& p) {
      folded = p.files_done;
      // Cancelling after the second file must stop the fold before any further progress is
      // reported, for one job or three, and the fold then fails with the message cancelled.
      if (p.files_done == 2) cancel.request();
    };
    Result<FileBuildReport> report = fold_files(builder, paths, options);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().message(), "cancelled");
    EXPECT_EQ(folded, 2u);
  }
}

}  // namespace
}  // namespace vyr::jobs

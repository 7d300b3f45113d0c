#include "jobs/file_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "../archive/warc_fixture.h"
#include "core/mapped_file.h"
#include "../extract/graph_dump.h"

namespace vyr::jobs {
namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vyr-file-build-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  static std::string product(int i) {
    return "<script type=\"application/ld+json\">{\"@type\":\"Product\",\"sku\":\"S" + std::to_string(i) +
           "\",\"name\":\"n" + std::to_string(i) + "\"}</script>";
  }

  std::string dir_;
};

TEST_F(Files, FoldsAsTheOneFileBuildForAnyJobCountAndReportsEverySkip) {
  std::vector<InputFile> paths = {
      {file("a.html", "<script type=\"application/ld+json\">{\"@type\":\"Product\",\"sku\":\"A\",\"name\":\"caf\xE9\"}"
                      "</script>")},  // not UTF-8: read as windows-1252, as a browser does
      {dir_ + "/missing.html"},
      {file("empty.html", "")},
  };
  std::filesystem::create_directory(dir_ + "/dir.html");
  paths.push_back({dir_ + "/dir.html"});
  for (int i = 2; i < 40; ++i) paths.push_back({file("p" + std::to_string(i) + ".html", product(i % 7))});

  // One file at a time is the plain reference every job count must equal.
  GraphBuilder reference;
  ASSERT_TRUE(fold_files(reference, paths, FileBuildOptions{}).ok());
  const std::vector<std::string> expected = extract::testing::dump(std::move(reference));
  ASSERT_EQ(expected.size(), 8u);  // A and S0..S6
  EXPECT_EQ(expected[0], "Product A|caf\xC3\xA9|{\"@type\":\"Product\",\"name\":\"caf\xC3\xA9\",\"sku\":\"A\"}");

  for (size_t jobs : {1, 2, 5}) {
    SCOPED_TRACE(jobs);
    GraphBuilder builder;
    std::vector<std::string> skipped;
    FileBuildOptions options;
    options.jobs = jobs;
    options.on_skip = [&](const SkippedFile& s) { skipped.push_back(s.path + ": " + s.reason); };
    size_t last_done = 0;
    options.on_progress = [&](const FileBuildProgress& p) {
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
      if (p.files_done == 2) cancel.request();
    };
    Result<FileBuildReport> report = fold_files(builder, paths, options);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().message(), "cancelled");
    EXPECT_EQ(folded, 2u);
  }
}

// Archives join the build through the same stages: their HTML responses are
// pages with their addresses and charsets, an archive larger than one part
// counts as one file, and damage is reported, or under strict fails the build.
TEST_F(Files, ArchivesGiveTheirPagesWithAddresses) {
  using archive::testing::compress;
  using archive::testing::html_response;
  using archive::testing::warc_record;
  const std::string filler = "<!--" + std::string(5 << 20, 'x') + "-->";
  std::string warc = compress(warc_record("warcinfo", "", "x: y\r\n"));
  warc += compress(warc_record("request", "https://a.example/1", "GET /1 HTTP/1.1\r\n\r\n"));
  warc += compress(warc_record("response", "https://a.example/1", html_response(product(1) + filler)));
  warc += compress(warc_record(
      "response", "https://b.example/2",
      html_response("<script type=\"application/ld+json\">{\"@type\":\"Product\",\"sku\":\"K\",\"name\":"
                    "\"\xD7\xE0\xE9\xED\xE8\xEA\"}</script>" + filler,
                    "text/html; charset=windows-1251")));
  warc += compress(warc_record("response", "https://a.example/old",
                               "HTTP/1.1 301 Moved\r\nLocation: /1\r\n\r\n"));
  const std::string good = file("crawl.warc.gz", warc);
  const std::string damaged = file("damaged.warc.gz", warc.substr(0, warc.size() - 20));
  const std::vector<InputFile> inputs = {{good, InputKind::Archive}, {file("c.html", product(3))}};

  GraphBuilder builder;
  auto report = fold_files(builder, inputs, FileBuildOptions{});
  ASSERT_TRUE(report.ok()) << report.error().message();
  const std::vector<std::string> graph = extract::testing::dump(std::move(builder));
  EXPECT_EQ(std::count_if(graph.begin(), graph.end(), [](const std::string& l) { return l.rfind("Product ", 0) == 0; }),
            3);
  EXPECT_NE(std::find_if(graph.begin(), graph.end(),
                         [](const std::string& l) { return l.find("|Чайник|") != std::string::npos; }),
            graph.end());
  EXPECT_EQ(report->files, 2u);
  EXPECT_EQ(report->files_with_records, 2u);
  ASSERT_EQ(report->archives.size(), 1u);
  const archive::ArchiveReport& a = report->archives[0].report;
  EXPECT_EQ(a.pages, 2u);
  EXPECT_EQ(a.records, 5u);
  EXPECT_EQ(a.skipped_count(archive::SkipReason::Redirect), 1u);
  EXPECT_TRUE(a.damage.empty());

  GraphBuilder damaged_builder;
  auto lenient = fold_files(damaged_builder, std::vector<InputFile>{{damaged, InputKind::Archive}}, {});
  ASSERT_TRUE(lenient.ok());
  ASSERT_EQ(lenient->archives.size(), 1u);
  EXPECT_EQ(lenient->archives[0].report.damage.size(), 1u);

  FileBuildOptions strict;
  strict.strict = true;
  GraphBuilder strict_builder;
  auto failed = fold_files(strict_builder, std::vector<InputFile>{{damaged, InputKind::Archive}}, strict);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "cannot read " + quoted_path(damaged));
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->message().rfind("damaged archive at offset ", 0), 0u);
}

}  // namespace
}  // namespace vyr::jobs

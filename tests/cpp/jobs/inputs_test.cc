/*
 * Checks how given paths become the sorted, de-duplicated list of input files. Folders are
 * searched for .html and .htm names, optionally recursively. Files named outright must carry such
 * a name or archive bytes. Anything else fails the whole call with a message and a cause. The
 * fixture builds one tree of pages and distractors in a temporary folder before each test.
 */
#include "jobs/inputs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace vyr::jobs {
namespace {

class Inputs_ : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vyr-inputs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Created in an order unlike the sorted one, so that a listing order
    // that leaked through would show.
    for (const char* name : {"d/z.html", "d/b.HTML", "d/.htm", "d/a.htm", "d/notes.txt", "d/page.html.bak",
                             "d/sub/y.html", "d/sub/deeper/x.htm", "e/c.html", "loose.html", "loose.txt"}) {
      // create_directories makes d/sub/deeper together with its parents and does nothing for a
      // folder that already exists.
      std::filesystem::create_directories(std::filesystem::path(at(name)).parent_path());
      std::ofstream(at(name)) << "<html></html>";
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(Inputs_, AnyMixOfPathsGivesThePagesInPathOrderOnce) {
  // Each case gives the paths, whether to recurse, the expected files relative to the temporary
  // folder, and how many subfolders were passed over. In d, b.HTML, .htm, notes.txt and
  // page.html.bak never appear, so the extension match is exact and case-sensitive and needs a
  // stem. In the last case d/ lists a.htm and z.html and passes over sub, and d/sub lists y.html
  // and passes over deeper, which gives 2.
  const struct {
    std::vector<std::string> given;
    bool recursive;
    std::vector<std::string> files;
    size_t subdirs_not_searched;
  } cases[] = {
      {{"d"}, false, {"d/a.htm", "d/z.html"}, 1},
      {{"d"}, true, {"d/a.htm", "d/sub/deeper/x.htm", "d/sub/y.html", "d/z.html"}, 0},
      {{"e", "loose.html", "d"}, false, {"d/a.htm", "d/z.html", "e/c.html", "loose.html"}, 1},
      // A file named twice, or also inside a folder given, is read once.
      {{"d/z.html", "d", "d/z.html"}, false, {"d/a.htm", "d/z.html"}, 1},
      {{"d/", "d/sub"}, false, {"d/a.htm", "d/sub/y.html", "d/z.html"}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> given;
    for (const std::string& g : c.given) given.push_back(at(g));
    SCOPED_TRACE(::testing::PrintToString(c.given) + (c.recursive ? " recursive" : ""));
    Result<Inputs> r = list_inputs(given, c.recursive);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> files;
    // Strips the temporary folder and its slash so paths compare as written in the cases.
    for (const InputFile& f : r->files) files.push_back(f.path.substr(dir_.size() + 1));
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(r->subdirs_not_searched, c.subdirs_not_searched);
    EXPECT_TRUE(r->unreadable_dirs.empty());
  }
}

TEST_F(Inputs_, AGivenPathThatIsNoPageFails) {
  // Each bad path follows a good folder, so one bad entry fails the whole call rather than being
  // dropped; {} in the message stands for the full path.
  const struct {
    std::string given, message, cause;
  } cases[] = {
      {"missing", "cannot list \"{}\"", "No such file or directory (os error 2)"},
      {"loose.txt", "cannot read \"{}\"", "not an .html, .htm, .warc or .arc file"},
      {"d/b.HTML", "cannot read \"{}\"", "not an .html, .htm, .warc or .arc file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const std::vector<std::string> given = {at("d"), at(c.given)};
    Result<Inputs> r = list_inputs(given, false);
    ASSERT_FALSE(r.ok());
    std::string message = c.message;
    // Puts the absolute path the listing reports in place of the placeholder.
    message.replace(message.find("{}"), 2, at(c.given));
    EXPECT_EQ(r.error().message(), message);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), c.cause);
  }
}

// A file named outright is an archive when its bytes say so, whatever its
// name (Common Crawl's text extracts end in .warc.wet.gz); in a folder only
// names select files, so that a search never opens every file it meets.
TEST_F(Inputs_, AFileNamedOutrightIsAnArchiveByItsBytes) {
  std::ofstream(at("crawl.warc.wet")) << "WARC/1.0\r\nWARC-Type: warcinfo\r\nContent-Length: 0\r\n\r\n\r\n\r\n";
  std::ofstream(at("old.dat")) << "filedesc://old.arc 0.0.0.0 20010101000000 text/plain 0\n";
  // Begins with the word WARC but not with a record header, so the byte check looks past that word
  // and refuses the file.
  std::ofstream(at("notes.wet")) << "WARC is not the first word here";
  const std::vector<std::string> named = {at("crawl.warc.wet"), at("old.dat")};
  Result<Inputs> r = list_inputs(named, false);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->files.size(), 2u);
  // Both count as archives by content although neither name ends in .warc or .arc.
  for (const InputFile& f : r->files) EXPECT_EQ(f.kind, InputKind::Archive) << f.path;

  const std::vector<std::string> not_one = {at("notes.wet")};
  EXPECT_FALSE(list_inputs(not_one, false).ok());
  const std::vector<std::string> folder = {dir_};
  // Listing the temporary folder itself picks out only loose.html: the archive-like files and
  // loose.txt are passed over by name, and d and e are not entered without recursion.
  Result<Inputs> listed = list_inputs(folder, false);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->files.size(), 1u);  // loose.html
}

}  // namespace
}  // namespace vyr::jobs

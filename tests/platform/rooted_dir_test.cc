/*
 * Checks that a Dir opened on a folder keeps its operations inside that folder. The fixture builds
 * a tree with two links that lead out of the root, and each test opens the root anew and works
 * with paths or names relative to it. Results are compared both by error and by what
 * std::filesystem then finds on disk, inside the root and outside it.
 */
#include "platform/rooted_dir.h"

#include <fstream>

#include <gtest/gtest.h>

#include "test_util/temp_dir.h"

namespace fenndb {
namespace {

// Each test gets its own tree: root/a/b is a plain path, root/a/link leads to the folder outside,
// and root/filelink leads to the file outside/secret.
class RootedDir : public ::testing::Test {
 protected:
  RootedDir() {
    std::filesystem::create_directories(tmp.path() / "root/a/b");
    std::filesystem::create_directories(tmp.path() / "outside");
    std::filesystem::create_directory_symlink(tmp.path() / "outside", tmp.path() / "root/a/link");
    std::ofstream(tmp.path() / "outside/secret") << "s";
    std::filesystem::create_symlink(tmp.path() / "outside/secret", tmp.path() / "root/filelink");
  }
  Dir root() { return std::move(*Dir::open(tmp.path() / "root")); }
  fenndb::test::TempDir tmp;
};

TEST_F(RootedDir, OpenSubdirWalksCreatesAndRefusesLinksAndDotDot) {
  Dir r = root();
  EXPECT_TRUE(r.open_subdir("a/b", false).ok());
  EXPECT_TRUE(r.open_subdir("", false).ok());
  // Empty parts, "." parts and a trailing slash are skipped, so this is the same folder as "a/b".
  EXPECT_TRUE(r.open_subdir("a//./b/", false).ok());
  auto made = r.open_subdir("new/deeper", true);
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "root/new/deeper"));
  EXPECT_EQ(made->path(), tmp.path() / "root/new/deeper");

  // All of these are tried with creation on, so following a/link for "a/link/x" would leave a
  // folder at outside/x. "a/../a" is refused for its ".." part, although it would end up inside
  // the root.
  for (const char* bad : {"a/link", "a/link/x", "filelink", "a/../a"}) {
    SCOPED_TRACE(bad);
    auto d = r.open_subdir(bad, true);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind, IoErrorKind::InvalidInput);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "outside/x"));
  // The length of 3 keeps the NUL in the string. Cut off at the NUL the path would be "a", which
  // exists and would open.
  EXPECT_FALSE(r.open_subdir(std::string("a\0b", 3), true).ok());
  EXPECT_EQ(r.open_subdir("missing", false).error().kind, IoErrorKind::NotFound);
}

TEST_F(RootedDir, EntryOperationsNeverFollowTheLastLink) {
  Dir r = root();
  auto opened = r.open_file("filelink", {.read = true});
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().os_code, ELOOP);
  EXPECT_EQ((*r.lstat("filelink"))->kind, EntryKind::kSymlink);
  // The one call here that looks through the link: lstat sees the link, stat_following the regular
  // file behind it.
  EXPECT_EQ((*r.stat_following("filelink"))->kind, EntryKind::kRegular);
  EXPECT_FALSE(r.lstat("nothing")->has_value());
  // Removes the link and not its target, which the next line checks.
  ASSERT_TRUE(r.unlink("filelink").ok());
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "outside/secret"));
  // Entry operations take a single name, so even the existing folder "a/b" is refused as a path.
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(r.unlink(bad).ok()) << bad;
}

TEST_F(RootedDir, RenameNoReplaceNeverReplaces) {
  Dir r = root();
  std::ofstream(tmp.path() / "root/x") << "x";
  std::ofstream(tmp.path() / "root/y") << "y";
  auto clash = r.rename_no_replace("x", "y");
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().kind, IoErrorKind::AlreadyExists);
  ASSERT_TRUE(r.rename_no_replace("x", "z").ok());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "root/x"));
  // Plain rename does replace: z still holds the "x" written above, and it takes the place of y's
  // old text.
  ASSERT_TRUE(r.rename("z", "y").ok());
  std::ifstream in(tmp.path() / "root/y");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x");
  EXPECT_TRUE(r.sync().ok());
}

TEST_F(RootedDir, ExchangeSwapsTwoEntriesAndNeedsBoth) {
  Dir r = root();
  std::ofstream(tmp.path() / "root/x") << "x";
  std::ofstream(tmp.path() / "root/y") << "y";
  ASSERT_TRUE(r.exchange("x", "y").ok());
  auto text = [&](const char* name) {
    std::ifstream in(tmp.path() / "root" / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(text("x"), "y");
  EXPECT_EQ(text("y"), "x");
  auto missing = r.exchange("x", "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  // The failed exchange changed nothing: x keeps the "y" it got from the first one.
  EXPECT_EQ(text("x"), "y");
  EXPECT_FALSE(r.exchange("x", "../y").ok());
}

TEST_F(RootedDir, SyncManyReportsEachPath) {
  Dir r = root();
  std::ofstream(tmp.path() / "root/a/b/f") << "f";
  // There is one result per path, in the order given, and a failed path does not stop the ones
  // after it: "missing" fails at index 3, and indexes 4 and 5 still get their own errors.
  const auto results = r.sync_many({"a/b/f", "a/b", "", "missing", "a/link/secret", "filelink"}, 4);
  ASSERT_EQ(results.size(), 6u);
  EXPECT_TRUE(results[0].ok());
  EXPECT_TRUE(results[1].ok());
  EXPECT_TRUE(results[2].ok());
  EXPECT_EQ(results[3].error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(results[4].error().kind, IoErrorKind::InvalidInput);  // through a linked folder
  EXPECT_EQ(results[5].error().os_code, ELOOP);                   // a link itself
  EXPECT_TRUE(r.sync_many({}, 8).empty());
}

}  // namespace
}  // namespace fenndb

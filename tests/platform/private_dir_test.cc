/*
 * Checks PrivateDir on a real temporary folder: the modes of what it creates, the folders it
 * refuses to open and the names it refuses to create a file under. The refusal tests lay out links
 * and files with plain filesystem calls, call create, create_child or create_file, and compare the
 * error. They then look at the disk again, because a refused call must also leave link targets and
 * old files as they were.
 */
#include "platform/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "test_util/foreign_dir.h"
#include "test_util/temp_dir.h"

namespace fenndb {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a link is not reported as its target. A failed call gives 0, which equals
// none of the modes expected here.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PrivateDir, CreatesMissingFoldersWithMode0700AndFilesWith0600) {
  fenndb::test::TempDir tmp;
  // A fixed mask keeps the result independent of the environment. Under 022 a folder requested
  // with 0777 would come out as 0755, which the 0700 check notices. The old mask is put back
  // before the first ASSERT, since that can leave the test early.
  const mode_t old_mask = ::umask(022);
  auto dir = PrivateDir::create(tmp.path() / "a" / "b" / "c/");
  ::umask(old_mask);
  ASSERT_TRUE(dir.ok()) << dir.error().message;
  for (const char* sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(tmp.path() / sub), 0700u) << sub;

  auto child = dir->create_child("spill");
  ASSERT_TRUE(child.ok()) << child.error().message;
  EXPECT_EQ(child->path(), tmp.path() / "a/b/c/spill");
  EXPECT_EQ(mode_of(child->path()), 0700u);

  auto f = child->create_file("x.bin");
  ASSERT_TRUE(f.ok()) << f.error().message;
  ASSERT_TRUE((*f)->write_at(0, as_bytes("data")).ok());
  EXPECT_EQ(mode_of(child->path() / "x.bin"), 0600u);
  EXPECT_EQ(read_all(child->path() / "x.bin"), "data");

  // An existing folder is taken as it is.
  EXPECT_TRUE(PrivateDir::create(tmp.path() / "a/b/c").ok());
  EXPECT_TRUE(dir->create_child("spill").ok());
}

TEST(PrivateDir, RefusesSymlinkedOrNonFolderOrForeignDirectories) {
  fenndb::test::TempDir tmp;
  fs::create_directory(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  std::ofstream(tmp.path() / "file") << "x";

  struct Case {
    fs::path path;
    std::string why;
  };
  std::vector<Case> cases = {
      {tmp.path() / "link", " is a symbolic link"},
      {tmp.path() / "file", " is not a directory"},
  };
  // The third case is added only if the helper yields such a folder; the other two run regardless.
  if (auto foreign = test::foreign_owned_dir(tmp.path())) {
    cases.push_back({*foreign, " is owned by another user (uid "});
  }
  for (const Case& c : cases) {
    auto dir = PrivateDir::create(c.path);
    ASSERT_FALSE(dir.ok()) << c.path;
    EXPECT_EQ(dir.error().kind, IoErrorKind::PermissionDenied) << c.path;
    // Only the start is compared, because the foreign case goes on with a uid that varies.
    EXPECT_TRUE(dir.error().message.starts_with(c.path.string() + c.why)) << dir.error().message;
  }

  // The same checks for a folder inside an open one.
  auto real = PrivateDir::create(tmp.path());
  ASSERT_TRUE(real.ok());
  // Despite its name, the variable real holds the temporary folder itself, so "link" is a direct
  // entry of it.
  auto child = real->create_child("link");
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message, (tmp.path() / "link").string() + " is a symbolic link");
  EXPECT_TRUE(fs::is_empty(tmp.path() / "real"));
  EXPECT_FALSE(real->create_child("../escape").ok());
}

TEST(PrivateDir, NewFilesNeverFollowOrReplaceAnExistingName) {
  fenndb::test::TempDir tmp;
  std::ofstream(tmp.path() / "victim") << "keep";
  auto dir = PrivateDir::create(tmp.path() / "d");
  ASSERT_TRUE(dir.ok());
  fs::create_symlink(tmp.path() / "victim", dir->path() / "to-victim");
  // An open that followed this link would create "nowhere", which the check at the end would find.
  fs::create_symlink(tmp.path() / "nowhere", dir->path() / "dangling");
  std::ofstream(dir->path() / "present") << "old";

  for (const char* name : {"to-victim", "dangling", "present"}) {
    auto f = dir->create_file(name);
    ASSERT_FALSE(f.ok()) << name;
    EXPECT_EQ(f.error().kind, IoErrorKind::AlreadyExists) << name;
  }
  EXPECT_EQ(read_all(tmp.path() / "victim"), "keep");
  EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
  EXPECT_EQ(read_all(dir->path() / "present"), "old");
}

}  // namespace
}  // namespace fenndb

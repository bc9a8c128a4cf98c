/*
 * Checks that replace_file_atomically puts whole new content in place with the requested mode, and
 * that a failed call leaves nothing changed or added. The tests work in a TempDir, where counting
 * the entries afterwards reveals a leftover temporary. Content, mode and entry count are read back
 * straight from the file system, independently of the code under test.
 */
#include "platform/atomic_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "test_util/temp_dir.h"

namespace fenndb {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // The mask 07777 drops the file type bits, so the result compares directly with a value such as
  // 0600.
  return st.st_mode & 07777;
}

size_t entries_in(const std::filesystem::path& dir) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

TEST(AtomicFile, CreatesAndReplacesWholeContentLeavingNoTemporary) {
  fenndb::test::TempDir dir;
  const auto target = dir.path() / "config.yaml";
  // The first content is the longer one, so writing over it without truncation would leave a tail
  // behind "short\n".
  ASSERT_TRUE(replace_file_atomically(target, "a much longer first content\n").ok());
  ASSERT_TRUE(replace_file_atomically(target, "short\n").ok());
  EXPECT_EQ(slurp(target), "short\n");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicFile, ExactModeDespiteUmaskAndOverAWiderFile) {
  fenndb::test::TempDir dir;
  const auto target = dir.path() / "secret.yaml";
  {
    std::ofstream(target) << "old";
  }
  ::chmod(target.c_str(), 0644);
  // With a umask of 0 the kernel strips no bits, so 0600 can come only from the requested mode.
  // The umask belongs to the whole process and is restored before an assertion can leave the test.
  const mode_t old_mask = ::umask(0);
  auto done = replace_file_atomically(target, "new", {.mode = 0600});
  ::umask(old_mask);
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(slurp(target), "new");
}

TEST(AtomicFile, FailedRenameKeepsTargetAndRemovesTemporary) {
  fenndb::test::TempDir dir;
  // A non-empty folder at the target's name: the rename must fail.
  const auto target = dir.path() / "taken";
  std::filesystem::create_directory(target);
  std::ofstream(target / "inside") << "keep me";
  auto done = replace_file_atomically(target, "content");
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().message.find(target.string()), std::string::npos) << done.error().message;
  EXPECT_EQ(slurp(target / "inside"), "keep me");
  // The one entry is the folder "taken" itself; a leftover temporary would make two.
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicFile, MissingFolderIsAnErrorNotACreation) {
  fenndb::test::TempDir dir;
  auto done = replace_file_atomically(dir.path() / "no" / "such" / "file", "x");
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().kind, IoErrorKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no"));
}

}  // namespace
}  // namespace fenndb

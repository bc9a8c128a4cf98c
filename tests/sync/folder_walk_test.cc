#include "sync/folder_walk.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "push/push_test_files.h"
#include "test_util/temp_dir.h"

namespace fenndb::sync {
namespace {

namespace fs = std::filesystem;

// Walked with each entry's metadata, the root's folders on several threads:
// the same entries in the same order as the plain walk, and each entry's
// own metadata beside it.
TEST(FolderWalk, WithMetadataListsWhatThePlainWalkLists) {
  fenndb::test::TempDir dir;
  const fs::path root = dir.path() / "root";
  for (const char* name : {"a.txt", "d1/x", "d1/deep/y", "b.txt", "d2/z", "nested/n", "d3/w", "c.txt"}) {
    test::write_file(root / name, name);
  }
  fs::create_directory_symlink(root / "d1", root / "link-to-d1");
  const std::vector<fs::path> excluded{root / "nested"};

  std::atomic<uint64_t> plain_found{0}, found{0};
  auto plain = walk_local_tree(root, excluded, plain_found);
  std::vector<WalkedStat> stats;
  auto walked = walk_local_tree(root, excluded, found, &stats);
  ASSERT_TRUE(plain && walked);
  EXPECT_EQ(*walked, *plain);
  EXPECT_EQ(walked->size(), 8u);
  EXPECT_EQ(found.load(), 8u);
  ASSERT_EQ(stats.size(), walked->size());
  for (size_t i = 0; i < stats.size(); ++i) {
    struct stat st;
    ASSERT_EQ(::lstat((*walked)[i].c_str(), &st), 0);
    EXPECT_EQ(stats[i].error, 0);
    EXPECT_EQ(stats[i].mode, st.st_mode) << (*walked)[i];
    EXPECT_EQ(stats[i].size, st.st_size) << (*walked)[i];
    EXPECT_EQ(stats[i].mtime_nsec, st.st_mtim.tv_nsec) << (*walked)[i];
  }
  // A folder that vanished fails both walks.
  std::vector<WalkedStat> none;
  EXPECT_FALSE(walk_local_tree(root / "gone", {}, found, &none));
  EXPECT_FALSE(walk_local_tree(root / "gone", {}, found));
}

}  // namespace
}  // namespace fenndb::sync

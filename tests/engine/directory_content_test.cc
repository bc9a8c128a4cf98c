/*
 * Checks how the value under a path key is read: one of exactly 32 bytes is followed as a link to
 * another entry, and one of another length is the content itself. For a link, the loaded result
 * keeps the path key's own key while its value comes from the target.
 */
#include "engine/directory_content.h"

#include <gtest/gtest.h>

#include "file_tree_fixture.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

using DirectoryContent = FileTreeTest;

TEST_F(DirectoryContent, PathKeyValueIsContentUnlessItIsExactlyOneHashLong) {
  const Bytes target_key(32, 0x42);
  const Bytes content{5, 6, 7};
  ASSERT_TRUE(e().store_entry(EntryType::DirectoryIndex, target_key, content).ok());
  // 33 bytes of 0x42 start with target_key, so a reader that looked at the first 32 alone would
  // return content here.
  for (size_t len : {0, 31, 33}) {
    const Bytes value(len, 0x42);
    ASSERT_TRUE(e().store_entry(EntryType::DirectoryIndex, key_of(len), value).ok());
    auto got = load_dir_content(e(), key_of(len));
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ((*got)->value, value) << len;
  }
  ASSERT_TRUE(e().store_entry(EntryType::DirectoryIndex, key_of(1), target_key).ok());
  auto linked = load_dir_content(e(), key_of(1));
  ASSERT_TRUE(linked.ok() && linked->has_value());
  EXPECT_EQ((*linked)->value, content);
  EXPECT_EQ((*linked)->key, key_of(1));  // the path key's own entry

  // A second read is served from the cache, even once the target is gone.
  ASSERT_TRUE(e().mark_entry_deleted(target_key).ok());
  EXPECT_EQ((*load_dir_content(e(), key_of(1)))->value, content);
}

TEST_F(DirectoryContent, LinkToAMissingTargetReadsAsNoDirectory) {
  // Nothing is stored under 0x99. A dangling link gives an empty result and a warning, not an
  // error.
  ASSERT_TRUE(e().store_entry(EntryType::DirectoryIndex, key_of(1), Bytes(32, 0x99)).ok());
  log::TEST_Capture cap;
  auto got = load_dir_content(e(), key_of(1));
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(cap.matching("Hard link target not found for directory entry").size(), 1u);
  EXPECT_FALSE(*load_dir_content(e(), key_of(2)));
}

}  // namespace
}  // namespace fenndb::engine

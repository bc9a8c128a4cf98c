#include "sync/push/push_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fenndb::sync {
namespace {

using records::FileSyncMeta;

FileSyncMeta meta(std::string path, std::string hash) { return FileSyncMeta{std::move(path), std::move(hash), 1, 2}; }

std::vector<std::string> paths_in_order(const PushRecords& r) {
  std::vector<std::string> out;
  for (const FileSyncMeta* m : r.in_path_order()) out.push_back(m->path);
  return out;
}

// Of two loaded records of a path the later one holds; a put over an
// existing record replaces it where it stands, so that what the pass holds
// a pointer to is the path's record.
TEST(PushRecordsTest, LaterRecordWinsAndPlacesStay) {
  PushRecords r;
  r.assign({meta("/d/b", "1"), meta("/d/a", "2"), meta("/d/b", "3")});
  EXPECT_EQ(r.size(), 2u);
  ASSERT_NE(r.find("/d/b"), nullptr);
  EXPECT_EQ(r.find("/d/b")->content_hash, "3");
  const FileSyncMeta* a = r.find("/d/a");
  r.put(meta("/d/a", "4"));
  EXPECT_EQ(r.find("/d/a"), a);
  EXPECT_EQ(a->content_hash, "4");
  EXPECT_EQ(r.find("/d/c"), nullptr);
}

// Records of new paths, erased ones and ones put again after an erase, over
// enough paths that the table grows while pointers to records are held.
TEST(PushRecordsTest, PutEraseAndGrowth) {
  PushRecords r;
  r.assign({meta("/x/0", "h")});
  const FileSyncMeta* first = r.find("/x/0");
  std::vector<const FileSyncMeta*> added;
  for (int i = 1; i < 500; ++i) {
    r.put(meta("/x/" + std::to_string(i), "h"));
    added.push_back(r.find("/x/" + std::to_string(i)));
  }
  EXPECT_EQ(r.size(), 500u);
  EXPECT_EQ(r.find("/x/0"), first);
  for (int i = 1; i < 500; ++i) EXPECT_EQ(r.find("/x/" + std::to_string(i)), added[i - 1]);
  std::vector<std::string> asked;
  for (int i = 0; i < 600; i += 3) asked.push_back("/x/" + std::to_string(i));
  const std::vector<std::string_view> views(asked.begin(), asked.end());
  std::vector<const FileSyncMeta*> each(views.size());
  r.find_each(views, each);
  for (size_t k = 0; k < views.size(); ++k) EXPECT_EQ(each[k], r.find(views[k])) << views[k];

  EXPECT_TRUE(r.erase("/x/7"));
  EXPECT_FALSE(r.erase("/x/7"));
  EXPECT_FALSE(r.contains("/x/7"));
  EXPECT_EQ(r.size(), 499u);
  r.put(meta("/x/7", "new"));
  EXPECT_EQ(r.at("/x/7").content_hash, "new");
  EXPECT_EQ(r.size(), 500u);

  r.assign({meta("/z", "h"), meta("/a/b", "h"), meta("/a", "h"), meta("/a b", "h")});
  r.put(meta("/m", "h"));
  r.erase("/a/b");
  EXPECT_EQ(paths_in_order(r), (std::vector<std::string>{"/a", "/a b", "/m", "/z"}));
  size_t seen = 0;
  r.for_each([&](const FileSyncMeta&) { ++seen; });
  EXPECT_EQ(seen, 4u);
  r.clear();
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.find("/z"), nullptr);
}

}  // namespace
}  // namespace fenndb::sync

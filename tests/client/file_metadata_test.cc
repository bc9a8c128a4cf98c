/*
 * Saves, reads, deletes and migrates per-file sync records against a real state database in a
 * temporary folder. The records can lie in three layouts: one index document, one document per
 * file, or buckets keyed by the hash of the path with a manifest beside them. The manifest decides
 * which is read: once it exists the older layouts are ignored, and the first non-empty save writes
 * it after carrying the older records over. Many tests therefore store raw documents first, to set
 * up an older or damaged state, and then go through the normal calls.
 */
#include "client/file_metadata.h"

#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "client/checkpoints.h"
#include "client/state_keys.h"
#include "client_fixture.h"
#include "platform/log.h"

namespace fenndb::client {
namespace {

using records::FileSyncMeta;
using records::JsonValue;
using records::SyncStatus;

constexpr std::string_view kRel = "7d0e5c8a-2b1f-4c3d-9e8f-1a2b3c4d5e6f";
// The hash of the path "docs/readme.md", not of any file content. Its first three characters name
// the bucket, which is why tests using this path look at bucket 572.
constexpr std::string_view kReadmeHash = "572745ec9e4ca7a2b5ad80df419e2f94c8389247b7e027853427701520fd0a67";

// The second field is built from the size, so records of different sizes differ in two fields:
// size 7 gives "77aa7". Times are fixed, so two calls with the same arguments compare equal.
FileSyncMeta meta(std::string path, uint64_t size = 5, SyncStatus status = SyncStatus::kSynced) {
  return FileSyncMeta{std::move(path), "77aa" + std::to_string(size), size, 1784021400000, status,
                      1784021405123};
}

// The text of one record as the older layouts store it, for tests that write documents directly
// instead of through a save.
std::string meta_json(const FileSyncMeta& m) {
  return records::write_json_value(records::file_sync_meta_to_value(m));
}

// Loads promise no order, so the paths are sorted before comparison. Duplicates are kept, so a
// record returned twice makes a test fail.
std::vector<std::string> sorted_paths(std::vector<FileSyncMeta> metas) {
  std::vector<std::string> out;
  for (auto& m : metas) out.push_back(m.path);
  std::sort(out.begin(), out.end());
  return out;
}

// Opens one database per test. The base class is built first, so the temporary folder and the
// environment are ready when db_ is opened.
class FileMetadataTest : public test::ClientTest {
 protected:
  FileMetadataTest() : db_(open_db()) {}
  std::vector<std::string> names(const std::string& dir) {
    auto n = list_state_dir(db_, dir);
    std::sort(n.begin(), n.end());
    return n;
  }
  std::string dir_v2() const { return file_meta_dir(kRel); }
  StateDb db_;
};

TEST(PathHash, KnownVectorsAndBucket) {
  EXPECT_EQ(path_hash_hex("docs/readme.md"), kReadmeHash);
  // BLAKE3 of the empty input.
  EXPECT_EQ(path_hash_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // The bucket is the first three hex digits, which allows 16 * 16 * 16 = 4096 buckets per
  // relationship.
  EXPECT_EQ(bucket_of(kReadmeHash), "572");
}

TEST_F(FileMetadataTest, FirstSaveWritesManifestAndOneBucket) {
  // An empty save must not create the manifest: that would switch the relationship to buckets
  // without any save having needed it.
  ASSERT_TRUE(save_file_metas(db_, kRel, {}).ok());
  EXPECT_FALSE(*doc_exists(db_, file_meta_manifest_key(kRel)));

  const FileSyncMeta m = meta("docs/readme.md");
  ASSERT_TRUE(save_file_metas_checked(db_, kRel, m).ok());
  EXPECT_EQ(names(dir_v2()), (std::vector<std::string>{"572.json", "manifest.json"}));
  EXPECT_EQ(JsonValue::parse(*read_doc(db_, dir_v2() + "manifest.json")),
            JsonValue::parse(R"({"$v":1,"bucket_prefix_hex_chars":3})"));
  JsonValue bucket = JsonValue::parse(*read_doc(db_, file_meta_bucket_key(kRel, "572")));
  EXPECT_EQ(bucket["$v"], 1);
  ASSERT_EQ(bucket["items"].size(), 1u);
  // Items are keyed by the full hash, since the bucket name holds just three of its digits and
  // different paths can share it.
  EXPECT_EQ(bucket["items"][std::string(kReadmeHash)], records::file_sync_meta_to_value(m));
  EXPECT_EQ(*get_file_meta(db_, kRel, "docs/readme.md"), m);
}

TEST_F(FileMetadataTest, SavesReplaceWholeRecordsAndKeepNeighbours) {
  // Paths chosen to share buckets with each other is not needed: every
  // bucket holds what its own saves put there.
  std::vector<FileSyncMeta> first;
  // The size repeats the number in the path, so the loop below can rebuild the expected record
  // from the path alone: "f/9" must have size 9.
  for (int i = 0; i < 300; ++i) first.push_back(meta("f/" + std::to_string(i), i));
  ASSERT_TRUE(save_file_metas(db_, kRel, first).ok());
  // A later record of one list wins; a resave replaces the record whole.
  std::vector<FileSyncMeta> second = {meta("f/7", 1000), meta("f/7", 2000, SyncStatus::kPendingPush),
                                      meta("f/8", 3000, SyncStatus::kError)};
  ASSERT_TRUE(save_file_metas(db_, kRel, second).ok());
  auto all = *load_file_metas(db_, kRel);
  ASSERT_EQ(all.size(), 300u);
  for (const FileSyncMeta& m : all) {
    if (m.path == "f/7") {
      EXPECT_EQ(m, meta("f/7", 2000, SyncStatus::kPendingPush));
    } else if (m.path == "f/8") {
      EXPECT_EQ(m, meta("f/8", 3000, SyncStatus::kError));
    } else {
      EXPECT_EQ(m, meta(m.path, std::stoi(m.path.substr(2))));
    }
  }
  EXPECT_EQ(get_file_meta(db_, kRel, "f/9")->value(), meta("f/9", 9));
  // A path without a record is a success holding no value, not an error.
  EXPECT_EQ(*get_file_meta(db_, kRel, "missing"), std::nullopt);
}

TEST_F(FileMetadataTest, DeletesInTheBucketedLayout) {
  ASSERT_TRUE(save_file_metas_checked(db_, kRel, meta("docs/readme.md")).ok());
  ASSERT_TRUE(delete_file_meta(db_, kRel, "docs/readme.md").ok());
  EXPECT_EQ(*get_file_meta(db_, kRel, "docs/readme.md"), std::nullopt);
  // A path without a record, in a bucket that does not exist yet.
  const std::string hash = path_hash_hex("never/saved");
  ASSERT_TRUE(delete_file_meta(db_, kRel, "never/saved").ok());
  // In this layout a delete is a merge into the bucket, and the bucket is written even if there
  // was nothing to remove. That leaves an empty items object here.
  EXPECT_EQ(JsonValue::parse(*read_doc(db_, file_meta_bucket_key(kRel, bucket_of(hash)))),
            JsonValue::parse(R"({"$v":1,"items":{}})"));
  EXPECT_TRUE(load_file_metas(db_, kRel)->empty());
}

TEST_F(FileMetadataTest, DeletingManyRemovesExactlyThoseInBothLayouts) {
  const std::vector<std::string> gone = {"a/1", "a/2", "b/3", "never/saved"};
  for (const bool bucketed : {true, false}) {
    SCOPED_TRACE(bucketed ? "bucketed" : "per-file");
    // The clear also removes the manifest of the first pass. If it stayed, the per-file documents
    // stored in the second pass would be hidden.
    ASSERT_TRUE(clear_relationship_state(db_, kRel).ok());
    std::vector<FileSyncMeta> all = {meta("a/1"), meta("a/2"), meta("b/3"), meta("kept", 7)};
    if (bucketed) {
      ASSERT_TRUE(save_file_metas(db_, kRel, all).ok());
    } else {
      // Stored directly, because a normal save would create buckets.
      for (const auto& m : all) ASSERT_TRUE(store_doc(db_, per_file_meta_key(kRel, path_hash_hex(m.path)), meta_json(m)).ok());
    }
    const uint64_t writes = db_.engine().counters()->get(engine::Counter::kWrites);
    ASSERT_TRUE(delete_file_metas(db_, kRel, gone).ok());
    EXPECT_EQ(sorted_paths(*load_file_metas(db_, kRel)), (std::vector<std::string>{"kept"}));
    // Bucketed: one write per bucket the paths fall in.
    std::set<std::string> buckets;
    // A set, because paths that share a bucket share one write. "never/saved" counts too: its
    // bucket is written although it holds no such record.
    for (const auto& p : gone) buckets.insert(std::string(bucket_of(path_hash_hex(p))));
    if (bucketed) EXPECT_EQ(db_.engine().counters()->get(engine::Counter::kWrites) - writes, buckets.size());
  }
  ASSERT_TRUE(delete_file_metas(db_, kRel, {}).ok());
}

TEST_F(FileMetadataTest, LookingUpSomePathsGivesTheirRecordsInBothLayouts) {
  // One path is asked for twice and one has no record. The answer holds each found record once and
  // leaves the unknown path out without an error.
  const std::vector<std::string> asked = {"a/1", "b/3", "a/1", "never/saved"};
  for (const bool bucketed : {true, false}) {
    SCOPED_TRACE(bucketed ? "bucketed" : "per-file");
    ASSERT_TRUE(clear_relationship_state(db_, kRel).ok());
    std::vector<FileSyncMeta> all = {meta("a/1"), meta("a/2"), meta("b/3", 7)};
    if (bucketed) {
      ASSERT_TRUE(save_file_metas(db_, kRel, all).ok());
    } else {
      for (const auto& m : all) ASSERT_TRUE(store_doc(db_, per_file_meta_key(kRel, path_hash_hex(m.path)), meta_json(m)).ok());
    }
    auto found = get_file_metas(db_, kRel, asked);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(sorted_paths(*found), (std::vector<std::string>{"a/1", "b/3"}));
    // Picks the saved record to compare with: all[0] is "a/1" and all[2] is "b/3".
    for (const auto& m : *found) EXPECT_EQ(m, m.path == "a/1" ? all[0] : all[2]);
    EXPECT_TRUE(get_file_metas(db_, kRel, {})->empty());
  }
}

TEST_F(FileMetadataTest, BucketReadingRules) {
  // Creates the manifest, without which bucket 572 would not be read, and puts a good record in
  // another bucket to show that damage does not spread.
  ASSERT_TRUE(save_file_metas_checked(db_, kRel, meta("keep/me")).ok());
  const std::string hash = path_hash_hex("docs/readme.md");
  const std::string key = file_meta_bucket_key(kRel, "572");
  FileSyncMeta m = meta("docs/readme.md");
  std::string item = meta_json(m);
  // Replaces the eight characters of the quoted status word with other JSON text, which may be a
  // string or an object.
  auto with_status = [&](const char* status) {
    std::string s = item;
    s.replace(s.find("\"synced\""), 8, status);
    return s;
  };
  // Readable documents include a higher version number, unknown members, the array form that gives
  // version and items by position, and missing items, which count as none. A missing version, a
  // status in the wrong case, a status object whose value is not null, and text that is not JSON
  // make the whole bucket unreadable.
  struct Case {
    std::string doc;
    bool readable;
    SyncStatus status;
  } cases[] = {
      {R"({"$v":1,"items":{")" + hash + "\":" + item + "}}", true, SyncStatus::kSynced},
      {R"({"$v":255,"other":1,"items":{")" + hash + "\":" + with_status(R"({"pending_pull":null})") + "}}",
       true, SyncStatus::kPendingPull},
      {R"([1,{")" + hash + "\":" + item + "}]", true, SyncStatus::kSynced},
      {R"({"$v":1})", true, SyncStatus::kSynced},
      {R"({"items":{")" + hash + "\":" + item + "}}", false, {}},
      {R"({"$v":1,"items":{")" + hash + "\":" + with_status(R"("Synced")") + "}}", false, {}},
      {R"({"$v":1,"items":{")" + hash + "\":" + with_status(R"({"synced":true})") + "}}", false, {}},
      {"not json", false, {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_doc(db_, key, c.doc).ok());
    // A new capture for each case, so a warning from an earlier document is not counted for this
    // one.
    log::TEST_Capture cap;
    auto found = get_file_meta(db_, kRel, "docs/readme.md");
    ASSERT_TRUE(found.ok());
    // A document can be readable and still lack the record: {"$v":1} gives no value and no
    // warning, while a corrupt one gives no value and a warning.
    const bool has_item = c.readable && c.doc.find(hash) != std::string::npos;
    EXPECT_EQ(found->has_value(), has_item) << c.doc;
    if (has_item) {
      EXPECT_EQ((*found)->sync_status, c.status) << c.doc;
    }
    EXPECT_EQ(cap.matching("corrupt JSON at " + key).empty(), c.readable) << c.doc;
    // A corrupt bucket hides only its own records.
    EXPECT_EQ(sorted_paths(*load_file_metas(db_, kRel)),
              has_item ? (std::vector<std::string>{"docs/readme.md", "keep/me"})
                       : (std::vector<std::string>{"keep/me"}))
        << c.doc;
  }
}

// Enough records to fill most buckets, read back whole and once each.
TEST_F(FileMetadataTest, ManyBucketsLoadEveryRecordOnce) {
  // 3000 records over 4096 possible buckets put one record in many of them and several in others,
  // so both cases are loaded.
  std::vector<FileSyncMeta> saved;
  std::vector<std::string> paths;
  for (int i = 0; i < 3000; ++i) {
    saved.push_back(meta("d" + std::to_string(i % 7) + "/f" + std::to_string(i), i));
    paths.push_back(saved.back().path);
  }
  ASSERT_TRUE(save_file_metas(db_, kRel, saved).ok());
  std::sort(paths.begin(), paths.end());
  auto loaded = load_file_metas(db_, kRel);
  ASSERT_TRUE(loaded.ok());
  // Both lists are sorted and keep duplicates, so equality rules out lost records as well as
  // repeated ones.
  EXPECT_EQ(sorted_paths(*loaded), paths);
}

// Reading treats a corrupt bucket as having no records, but writing into it fails. Merging into it
// as if it were empty would replace the damaged document and lose whatever could still be
// recovered from it.
TEST_F(FileMetadataTest, BrokenBucketFailsItsWritesUntilCleared) {
  ASSERT_TRUE(save_file_metas_checked(db_, kRel, meta("docs/readme.md")).ok());
  ASSERT_TRUE(store_doc(db_, file_meta_bucket_key(kRel, "572"), "garbage").ok());
  // The two paths fall in different buckets and just one of them is broken, so this shows that a
  // batch is stored whole or not at all.
  auto save = save_file_metas(db_, kRel, std::vector{meta("docs/readme.md"), meta("other")});
  ASSERT_FALSE(save.ok());
  EXPECT_TRUE(save.error().message().starts_with("failed to merge JSON batch in state database: "));
  EXPECT_EQ(*get_file_meta(db_, kRel, "other"), std::nullopt);  // the whole batch was refused
  auto del = delete_file_meta(db_, kRel, "docs/readme.md");
  ASSERT_FALSE(del.ok());
  EXPECT_TRUE(del.error().message().starts_with("failed to merge " + file_meta_bucket_key(kRel, "572")));
  // Clearing removes the bucket without having to parse it, so it works as the way out of this
  // state.
  ASSERT_TRUE(clear_relationship_state(db_, kRel).ok());
  ASSERT_TRUE(save_file_metas_checked(db_, kRel, meta("docs/readme.md")).ok());
  EXPECT_TRUE(get_file_meta(db_, kRel, "docs/readme.md")->has_value());
}

TEST_F(FileMetadataTest, ManifestHidesTheOlderLayouts) {
  ASSERT_TRUE(store_doc(db_, files_index_key(kRel), "{\"old\": " + meta_json(meta("old")) + "}").ok());
  EXPECT_TRUE(get_file_meta(db_, kRel, "old")->has_value());
  // A manifest with no buckets beside it: the relationship now counts as bucketed and empty,
  // although the index still holds a record.
  ASSERT_TRUE(store_json_value(db_, file_meta_manifest_key(kRel), records::file_meta_manifest_to_value({})).ok());
  EXPECT_EQ(*get_file_meta(db_, kRel, "old"), std::nullopt);
  EXPECT_TRUE(load_file_metas(db_, kRel)->empty());
}

TEST_F(FileMetadataTest, OlderLayoutsReadAndMigrate) {
  const FileSyncMeta a = meta("a.txt", 1), b = meta("dir/b.txt", 2), c = meta("c.txt", 3);
  // Per-file documents; one is stored under a name that is not its hash:
  // the migration keys it by the hash of its own path.
  ASSERT_TRUE(store_doc(db_, per_file_meta_key(kRel, path_hash_hex(a.path)), meta_json(a)).ok());
  // Documents under any name are found when the whole folder is listed, so this one appears in a
  // full load despite its name.
  ASSERT_TRUE(store_doc(db_, per_file_meta_key(kRel, "elsewhere"), meta_json(b)).ok());
  // An index that is an empty object falls through to the per-file documents.
  ASSERT_TRUE(store_doc(db_, files_index_key(kRel), "{}").ok());
  EXPECT_EQ(sorted_paths(*load_file_metas(db_, kRel)), (std::vector<std::string>{"a.txt", "dir/b.txt"}));
  EXPECT_EQ(get_file_meta(db_, kRel, "a.txt")->value(), a);

  ASSERT_TRUE(delete_file_meta(db_, kRel, "zzz").ok());  // nothing to delete: nothing written
  ASSERT_TRUE(store_doc(db_, files_index_key(kRel), "not json").ok());  // unreadable index: per-file
  // The first save of this relationship, so it migrates both older records before it merges its
  // own.
  ASSERT_TRUE(save_file_metas_checked(db_, kRel, c).ok());
  EXPECT_EQ(sorted_paths(*load_file_metas(db_, kRel)),
            (std::vector<std::string>{"a.txt", "c.txt", "dir/b.txt"}));
  EXPECT_EQ(get_file_meta(db_, kRel, "dir/b.txt")->value(), b);
  JsonValue bucket = JsonValue::parse(*read_doc(db_, file_meta_bucket_key(kRel, bucket_of(path_hash_hex(b.path)))));
  // The bucket was chosen from the hash of the record's path, so a lookup by path finds what was
  // stored as "elsewhere".
  EXPECT_TRUE(bucket["items"].contains(path_hash_hex(b.path)));
  // The older documents stay, unread.
  EXPECT_TRUE(read_doc(db_, per_file_meta_key(kRel, "elsewhere")));
}

TEST_F(FileMetadataTest, DeleteBeforeMigrationRewritesTheIndex) {
  const FileSyncMeta a = meta("A", 1), b = meta("B", 2);
  ASSERT_TRUE(store_doc(db_, per_file_meta_key(kRel, path_hash_hex("A")), meta_json(a)).ok());
  ASSERT_TRUE(store_doc(db_, per_file_meta_key(kRel, path_hash_hex("B")), meta_json(b)).ok());
  ASSERT_TRUE(delete_file_meta(db_, kRel, "A").ok());
  // The delete collects the remaining records into an index, which later reads prefer to the
  // per-file documents. Here that is B alone.
  EXPECT_EQ(read_doc(db_, files_index_key(kRel)), records::files_index_to_json({{"B", b}}));
  // The deleted path's own document goes too. Otherwise a later read that falls back to the
  // per-file documents, as with an empty index, would bring the record back.
  EXPECT_FALSE(read_doc(db_, per_file_meta_key(kRel, path_hash_hex("A"))));
  EXPECT_TRUE(read_doc(db_, per_file_meta_key(kRel, path_hash_hex("B"))));
  EXPECT_EQ(sorted_paths(*load_file_metas(db_, kRel)), (std::vector<std::string>{"B"}));
  // Deleting does not migrate; the manifest comes with a save.
  EXPECT_FALSE(*doc_exists(db_, file_meta_manifest_key(kRel)));
}

TEST_F(FileMetadataTest, LeftoversOfAnUnfinishedMigrationDoNotResurrectDeletedRecords) {
  // Buckets written by a migration whose manifest never made it to disk,
  // then a deletion in the older layout, then the next first save.
  const FileSyncMeta a = meta("a.txt", 1), x = meta("x.txt", 2), b = meta("b.txt", 3);
  // If x shared a bucket with a or b, the next save would write that bucket anyway and could cover
  // up the leftover. Separate buckets make sure nothing but deliberate removal gets rid of it.
  ASSERT_NE(bucket_of(path_hash_hex("x.txt")), bucket_of(path_hash_hex("a.txt")));
  ASSERT_NE(bucket_of(path_hash_hex("x.txt")), bucket_of(path_hash_hex("b.txt")));
  ASSERT_TRUE(store_doc(db_, files_index_key(kRel), records::files_index_to_json({{"a.txt", a}, {"x.txt", x}})).ok());
  records::FileMetaBucket leftover;
  leftover.items[path_hash_hex("x.txt")] = x;
  ASSERT_TRUE(store_json_value(db_, file_meta_bucket_key(kRel, bucket_of(path_hash_hex("x.txt"))),
                               records::file_meta_bucket_to_value(leftover)).ok());
  // There is no manifest yet, so this delete works on the index and leaves the stale bucket as it
  // is.
  ASSERT_TRUE(delete_file_meta(db_, kRel, "x.txt").ok());
  // This save writes the manifest, which makes the buckets visible. The stale one must be gone or
  // emptied by then, or x would return.
  ASSERT_TRUE(save_file_metas_checked(db_, kRel, b).ok());
  EXPECT_EQ(sorted_paths(*load_file_metas(db_, kRel)), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(*get_file_meta(db_, kRel, "x.txt"), std::nullopt);
}

TEST_F(FileMetadataTest, ClearRemovesEveryLayoutButKeeps) {
  ASSERT_TRUE(clear_relationship_state(db_, kRel).ok());  // nothing there: fine
  // From here to the checkpoint, something is stored in each place the clear has to reach: the
  // per-file folder, the index, the bucket folder, the path migration and the checkpoint.
  ASSERT_TRUE(store_doc(db_, per_file_meta_key(kRel, "h"), meta_json(meta("x"))).ok());
  ASSERT_TRUE(store_doc(db_, per_file_meta_dir(kRel) + ".keep", "{}").ok());
  ASSERT_TRUE(store_doc(db_, files_index_key(kRel), "{}").ok());
  ASSERT_TRUE(save_file_metas_checked(db_, kRel, meta("docs/readme.md")).ok());
  ASSERT_TRUE(store_doc(db_, dir_v2() + "notes.txt", "hello").ok());
  ASSERT_TRUE(store_doc(db_, dir_v2() + ".keep", "{}").ok());
  ASSERT_TRUE(set_path_migration(db_, kRel, "/a/", "/b/", "/l/a", "/l/b").ok());
  ASSERT_TRUE(set_checkpoint(db_, {std::string(kRel), "root", 1}).ok());
  EXPECT_EQ(sorted_paths(*load_file_metas(db_, kRel)), (std::vector<std::string>{"docs/readme.md"}));

  ASSERT_TRUE(clear_relationship_state(db_, kRel).ok());
  // The manifest, the buckets and even an unrelated document are removed; the .keep document is
  // what remains of the folder.
  EXPECT_EQ(names(dir_v2()), (std::vector<std::string>{".keep"}));
  EXPECT_EQ(names(per_file_meta_dir(kRel)), (std::vector<std::string>{".keep"}));
  EXPECT_FALSE(read_doc(db_, files_index_key(kRel)));
  // The checkpoint goes with the records. One that stayed would claim a sync position for files
  // the client no longer knows.
  EXPECT_EQ(get_checkpoint(db_, kRel), std::nullopt);
  EXPECT_EQ(get_path_migration(db_, kRel), std::nullopt);
  EXPECT_TRUE(load_file_metas(db_, kRel)->empty());
  // The next save starts the bucketed layout afresh.
  ASSERT_TRUE(save_file_metas_checked(db_, kRel, meta("n")).ok());
  EXPECT_EQ(sorted_paths(*load_file_metas(db_, kRel)), (std::vector<std::string>{"n"}));
}

TEST_F(FileMetadataTest, ConcurrentFirstSavesKeepEveryRecord) {
  // Racing first saves over a legacy index: a second migration would store
  // the legacy buckets whole over records another save merged in between.
  constexpr int kThreads = 6, kEach = 50, kRounds = 10;
  // Just the first save of a relationship migrates, so each round uses a new id to get another
  // chance at the race.
  for (int round = 0; round < kRounds; ++round) {
    const std::string rel = "rel-" + std::to_string(round);
    records::FileMetaMap legacy;
    for (int i = 0; i < kThreads * kEach; ++i) {
      const std::string p = "p/" + std::to_string(i);
      // Legacy records have size 0 and saved ones 1000 or more, so the size tells later which of
      // the two survived.
      legacy[p] = meta(p, 0);
    }
    ASSERT_TRUE(store_doc(db_, files_index_key(rel), records::files_index_to_json(legacy)).ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<FileSyncMeta> batch;
        // The threads write separate ranges, thread 2 the paths 100 to 149, so together they
        // replace each legacy record exactly once and no save competes for the same path.
        for (int i = t * kEach; i < (t + 1) * kEach; ++i) batch.push_back(meta("p/" + std::to_string(i), 1000 + i));
        EXPECT_TRUE(save_file_metas(db_, rel, batch).ok());
      });
    }
    for (auto& th : threads) th.join();
    auto all = *load_file_metas(db_, rel);
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach)) << rel;
    for (const FileSyncMeta& m : all) {
      // The path "p/120" must have size 1120. A size of 0 would mean that a migration overwrote a
      // record saved by another thread.
      EXPECT_EQ(m.size, 1000u + std::stoul(m.path.substr(2))) << rel << " " << m.path;
    }
  }
}

// The state database compacted while the client runs: a copy of the handle
// taken before goes on, and the merged buckets kept between saves are not
// taken for the records the compaction moved.
TEST_F(FileMetadataTest, SavesAndReadsGoOnAcrossACompactionWhileOpen) {
  engine::EngineOptions eager;
  eager.compaction = engine::CompactionPolicy{true, 1, 50};
  auto opened = open_state_db(dir() / "churned.fenndb", eager);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  const StateDb db = std::move(*opened);
  const StateDb copy = db;
  std::vector<FileSyncMeta> metas;
  for (uint64_t i = 0; i < 40; ++i) metas.push_back(meta("dir/f" + std::to_string(i) + ".txt", 1));
  // Rewriting the same 40 records eight times leaves outdated versions behind, which gives the
  // compaction something to reclaim.
  for (uint64_t round = 1; round <= 8; ++round) {
    for (FileSyncMeta& m : metas) m = meta(m.path, round);
    ASSERT_TRUE(save_file_metas(db, kRel, metas).ok());
  }
  auto run = db.engine().compact_if_due();
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  // Without a compaction that really ran, the checks below would pass and show nothing.
  ASSERT_TRUE(run->compacted);
  // One record changed, through the copy: the others come from the bucket
  // the last save kept.
  const FileSyncMeta changed = meta(metas[3].path, 99);
  // The save goes through one handle and the full load below through the other, so both must see
  // the same state after the compaction.
  ASSERT_TRUE(save_file_metas(copy, kRel, std::span(&changed, 1)).ok());
  metas[3] = changed;
  auto loaded = load_file_metas(db, kRel);
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), metas.size());
  for (const FileSyncMeta& m : metas) {
    auto got = get_file_meta(copy, kRel, m.path);
    ASSERT_TRUE(got.ok() && got->has_value()) << m.path;
    // Comparing all 40 records also covers the 39 that were not saved again: a stale bucket kept
    // in memory would bring back wrong values for those sharing a bucket with the changed one.
    EXPECT_EQ(meta_json(**got), meta_json(m)) << m.path;
  }
  ASSERT_TRUE(shutdown_state_db(db).ok());
}

TEST_F(FileMetadataTest, IdsThatCannotBeKeysAreRefused) {
  // The length is given because construction from a plain C string would stop at the NUL and yield
  // the valid id "a".
  const std::string nul_id("a\0b", 3);
  // An id becomes part of a document key, so it must be a single path segment: not empty, not a
  // dot segment, and without separators or control characters.
  for (std::string_view id : {std::string_view(""), std::string_view("."), std::string_view(".."),
                              std::string_view("a/b"), std::string_view("a\\b"), std::string_view(nul_id),
                              std::string_view("tab\there"), std::string_view("del\x7f")}) {
    auto save = save_file_metas_checked(db_, id, meta("x"));
    ASSERT_FALSE(save.ok()) << id;
    EXPECT_EQ(save.error().kind(), ClientError::Kind::BadRequest) << id;
    EXPECT_TRUE(save.error().message().starts_with("invalid relationship id: ")) << id;
    EXPECT_FALSE(get_file_meta(db_, id, "x").ok());
    EXPECT_FALSE(delete_file_meta(db_, id, "x").ok());
    EXPECT_FALSE(clear_relationship_state(db_, id).ok());
    EXPECT_FALSE(set_checkpoint(db_, {std::string(id), "r", 1}).ok());
    // This call returns a plain optional with no room for an error, so a refused id looks the same
    // as a missing checkpoint.
    EXPECT_EQ(get_checkpoint(db_, id), std::nullopt);
  }
  // Any other text is an id, spaces, dots and non-ASCII included.
  for (std::string_view id : {"my id", "...", "a.b", "ünï"}) {
    ASSERT_TRUE(save_file_metas_checked(db_, id, meta("x")).ok()) << id;
    EXPECT_TRUE(get_file_meta(db_, id, "x")->has_value()) << id;
  }
}

}  // namespace
}  // namespace fenndb::client

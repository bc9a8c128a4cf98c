// A push pass writing its records into a real state database, and the next
// pass reading them back from it.
#include "sync/push/push_state_db.h"

#include <gtest/gtest.h>

#include "client/checkpoints.h"
#include "client/file_metadata.h"
#include "push_fake_server.h"
#include "push_test_files.h"
#include "sync/push/push_scan.h"
#include "test_util/temp_dir.h"

namespace fenndb::sync {
namespace {

namespace fs = std::filesystem;

// Runs two kLite passes against one fake server, closing and reopening the state database and
// removing one local file in between. The second pass can learn only from the stored records that
// a.txt is unchanged and that sub/b.txt was pushed before and is now gone.
TEST(PushStateDbTest, RecordsSurviveReopeningTheDatabase) {
  fenndb::test::TempDir dir;
  fs::path root = dir.path() / "local";
  test::write_file(root / "a.txt", "alpha");
  test::write_file(root / "sub" / "b.txt", "bravo");
  records::SyncRelationship rel;
  rel.id = "rel-1";
  rel.name = "docs";
  rel.remote_path = "/docs";
  rel.local_path = root.string();
  // The second pass needs this to carry the removal of b.txt to the server, which the last check
  // looks for.
  rel.delete_propagation.local_to_remote = true;
  test::FakePushServer server;
  {
    // This block ends db and state before the second open, so the later checks see what reached
    // the database file.
    auto db = client::open_state_db(dir.path() / "state.fenndb");
    ASSERT_TRUE(db) << db.error().display();
    StateDbPushState state(*db);
    auto r = push_scan(server, state, rel, {rel}, nullptr, ScanMode::kLite);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->files_pushed, 2u);
    // Set after the first pass has finished, so only the second pass can be the one that clears
    // it.
    ASSERT_TRUE(client::set_path_migration(*db, rel.id, "/old", "/docs", rel.local_path, rel.local_path));
  }
  fs::remove(root / "sub" / "b.txt");
  auto db = client::open_state_db(dir.path() / "state.fenndb");
  ASSERT_TRUE(db) << db.error().display();
  StateDbPushState state(*db);
  auto again = push_scan(server, state, rel, {rel}, nullptr, ScanMode::kLite);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->files_skipped, 1u);
  EXPECT_EQ(again->files_deleted, 1u);
  auto metas = client::load_file_metas(*db, rel.id);
  ASSERT_TRUE(metas);
  // Two records were stored and one is left: deleting b.txt drops its record too, or later passes
  // would find it missing again.
  ASSERT_EQ(metas->size(), 1u);
  EXPECT_EQ((*metas)[0].path, "/docs/a.txt");
  EXPECT_EQ((*metas)[0].content_hash, test::hash_of("alpha"));
  EXPECT_FALSE(client::get_path_migration(*db, rel.id).has_value());  // cleared after a clean pass
  EXPECT_FALSE(server.file_text("/docs/sub/b.txt"));
}

}  // namespace
}  // namespace fenndb::sync

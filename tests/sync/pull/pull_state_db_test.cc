// The pull over a real state database: what one pass records, the next
// pass reads.
#include "sync/pull/pull_state_db.h"

#include <gmock/gmock.h>

#include "client/file_metadata.h"
#include "sync/pull/pull_fixture.h"

namespace fenndb::sync::test {
namespace {

class PullStateDb : public PullFixture {};

// The first block pulls two files and closes the database; everything after it works from a newly
// opened handle. Whatever the second pass knows about root-A, a.txt and b.txt therefore came from
// disk.
TEST_F(PullStateDb, RecordsAndCheckpointSurviveReopeningTheDatabase) {
  const auto db_path = tmp.path() / "state.fenndb";
  {
    auto db = client::open_state_db(db_path);
    ASSERT_TRUE(db.ok()) << db.error().display();
    StateDbPullState real(*db);
    server.diff.root_hash = "root-A";
    server.diff.changes.files_added = {server.publish("/docs/a.txt", "alpha"),
                                       server.publish("/docs/b.txt", "beta")};
    auto r = pull_relationship(server, real, rel, all, options);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->files_pulled, 2u);
    // Shut down before the same path is opened again below, so the second handle starts from a
    // closed database.
    ASSERT_TRUE(client::shutdown_state_db(*db).ok());
  }
  auto db = client::open_state_db(db_path);
  ASSERT_TRUE(db.ok());
  StateDbPullState real(*db);
  EXPECT_EQ(real.get_checkpoint("r1")->remote_root_hash, "root-A");
  auto metas = real.load_file_metas("r1");
  ASSERT_TRUE(metas.ok());
  // One record for a.txt and one for b.txt, matching the two files pulled.
  ASSERT_EQ(metas->size(), 2u);

  // The next pass asks from root-A, deletes b.txt and overwrites a.txt
  // without a conflict copy: its record says it is unchanged.
  server.diff.root_hash = "root-B";
  // Clears the added files of the first diff, which would otherwise be listed again.
  server.diff.changes = {};
  server.diff.changes.files_modified = {server.publish("/docs/a.txt", "alpha 2")};
  server.diff.changes.files_deleted = {{"/docs/b.txt"}};
  auto r = pull_relationship(server, real, rel, all, options);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(server.diff_requests.back(), std::optional<std::string>("root-A"));
  EXPECT_EQ(r->files_pulled, 1u);
  EXPECT_EQ(r->files_deleted, 1u);
  EXPECT_EQ(r->conflicts, 0u);
  EXPECT_EQ(read_file(local("a.txt")), "alpha 2");
  EXPECT_FALSE(std::filesystem::exists(local("b.txt")));
  // Deleting b.txt locally must also remove its record, not just the file. The lookup itself
  // succeeds and returns an empty optional, which tells a missing record from a failed read.
  auto b = client::get_file_meta(*db, "r1", "/docs/b.txt");
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->has_value());
  EXPECT_EQ(real.get_checkpoint("r1")->remote_root_hash, "root-B");
  ASSERT_TRUE(client::shutdown_state_db(*db).ok());
}

}  // namespace
}  // namespace fenndb::sync::test

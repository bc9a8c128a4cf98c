/*
 * Checks how sync checkpoints and pending path migrations are stored as JSON documents in a
 * StateDb. Records are written through the set functions, or as raw text to try odd documents, and
 * read back through the getters; the raw text is compared too, which pins the stored format. The
 * two kinds are linked: recording a migration clears the checkpoint of the same relationship
 * first, and if that clear fails, neither record may change.
 */
#include "client/checkpoints.h"

#include <gtest/gtest.h>

#include "client/state_keys.h"
#include "client_fixture.h"
#include "platform/log.h"

namespace fenndb::client {
namespace {

using records::SyncCheckpoint;

class CheckpointsTest : public test::ClientTest {
 protected:
  CheckpointsTest() : db_(open_db()) {}
  StateDb db_;
};

TEST_F(CheckpointsTest, CheckpointLifecycle) {
  EXPECT_EQ(get_checkpoint(db_, "r1"), std::nullopt);
  // Clearing a checkpoint that does not exist succeeds.
  ASSERT_TRUE(clear_checkpoint(db_, "r1").ok());
  ASSERT_TRUE(set_checkpoint(db_, {"r1", "aaa", 10}).ok());
  ASSERT_TRUE(set_checkpoint(db_, {"r1", "bbb", 20}).ok());
  // The same root again, as a pull that found nothing new reaches it: no write.
  const uint64_t writes = db_.engine().counters()->get(engine::Counter::kWrites);
  ASSERT_TRUE(set_checkpoint(db_, {"r1", "bbb", 30}).ok());
  EXPECT_EQ(db_.engine().counters()->get(engine::Counter::kWrites), writes);
  // The time is still 20, not 30: with an unchanged root hash the whole write is skipped,
  // timestamp included.
  EXPECT_EQ(get_checkpoint(db_, "r1"), (SyncCheckpoint{"r1", "bbb", 20}));
  EXPECT_EQ(read_doc(db_, "/sync/meta/r1.json"),
            "{\n  \"relationship_id\": \"r1\",\n  \"remote_root_hash\": \"bbb\",\n  \"last_sync_at\": 20\n}");
  ASSERT_TRUE(clear_checkpoint(db_, "r1").ok());
  EXPECT_EQ(get_checkpoint(db_, "r1"), std::nullopt);
}

TEST_F(CheckpointsTest, StoredDocumentsAreReadAsTheyStand) {
  // An empty want means the document cannot be read. The id comes from the document and not from
  // the key, an array is read in field order, and unknown fields are ignored; a missing time or
  // one given as a string makes the whole record unreadable.
  struct Case {
    const char* doc;
    std::optional<SyncCheckpoint> want;
  } cases[] = {
      {R"({"relationship_id":"other","remote_root_hash":"h","last_sync_at":5})", SyncCheckpoint{"other", "h", 5}},
      {R"(["r","h",6])", SyncCheckpoint{"r", "h", 6}},
      {R"({"relationship_id":"r","remote_root_hash":"h","last_sync_at":5,"x":true})", SyncCheckpoint{"r", "h", 5}},
      {R"({"relationship_id":"r","remote_root_hash":"h"})", std::nullopt},
      {R"({"relationship_id":"r","remote_root_hash":"h","last_sync_at":"5"})", std::nullopt},
      {"[", std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_doc(db_, checkpoint_key("r"), c.doc).ok());
    // Created anew for each case, after the store, so the count covers this read: one message for
    // an unreadable document, none for a good one.
    log::TEST_Capture cap;
    EXPECT_EQ(get_checkpoint(db_, "r"), c.want) << c.doc;
    EXPECT_EQ(cap.matching("corrupt JSON at /sync/meta/r.json: ").size(), c.want ? 0u : 1u) << c.doc;
  }
}

TEST_F(CheckpointsTest, PathMigrationClearsTheCheckpointAndASecondMoveStartsFromThePendingOldRoot) {
  ASSERT_TRUE(set_checkpoint(db_, {"r", "root", 1}).ok());
  // Taken before the call as a lower bound for created_at, which cannot be predicted exactly.
  const int64_t before = now_unix_ms();
  ASSERT_TRUE(set_path_migration(db_, "r", "/old/", "/new/", "/l/old", "/l/new").ok());
  EXPECT_EQ(get_checkpoint(db_, "r"), std::nullopt);
  auto m = get_path_migration(db_, "r");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->old_remote_path, "/old/");
  EXPECT_EQ(m->new_local_path, "/l/new");
  EXPECT_GE(m->created_at, before);
  EXPECT_EQ(*read_doc(db_, migration_key("r")),
            "{\n  \"relationship_id\": \"r\",\n  \"old_remote_path\": \"/old/\",\n"
            "  \"new_remote_path\": \"/new/\",\n  \"old_local_path\": \"/l/old\",\n"
            "  \"new_local_path\": \"/l/new\",\n  \"created_at\": " +
                std::to_string(m->created_at) + "\n}");
  ASSERT_TRUE(set_path_migration(db_, "r", "/new/", "/third/", "/l/new", "/l/third").ok());
  auto second = get_path_migration(db_, "r");
  ASSERT_TRUE(second);
  // The first move never ran: the server's files are still at /old/.
  EXPECT_EQ(second->old_remote_path, "/old/");
  EXPECT_EQ(second->new_remote_path, "/third/");
  // Unlike the remote side, the old local path is taken from the second call.
  EXPECT_EQ(second->old_local_path, "/l/new");
  EXPECT_EQ(second->new_local_path, "/l/third");
  ASSERT_TRUE(clear_path_migration(db_, "r").ok());
  // Clearing twice shows that an absent migration is not an error.
  ASSERT_TRUE(clear_path_migration(db_, "r").ok());
  EXPECT_EQ(get_path_migration(db_, "r"), std::nullopt);
}

TEST_F(CheckpointsTest, FailedClearWritesNoMigration) {
  const auto path = dir() / "other.fenndb";
  {
    // Uses a database of its own, because this one is shut down halfway through the test.
    StateDb db = *open_state_db(path);
    ASSERT_TRUE(set_checkpoint(db, {"r", "root", 1}).ok());
    ASSERT_TRUE(shutdown_state_db(db).ok());
    // Every engine call now fails: the clear, so no store is tried.
    auto r = set_path_migration(db, "r", "/a/", "/b/", "/c", "/d");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Server);
  }
  // Reopened after the first handle is gone, to read what really reached the disk: no migration,
  // and the checkpoint intact.
  StateDb db = *open_state_db(path);
  EXPECT_EQ(get_path_migration(db, "r"), std::nullopt);
  EXPECT_EQ(get_checkpoint(db, "r"), (SyncCheckpoint{"r", "root", 1}));
}

}  // namespace
}  // namespace fenndb::client

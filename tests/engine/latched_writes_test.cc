// A latched engine writes nothing more to its file. A failed fsync may have
// dropped dirty pages (Linux does), so a header or hot tail written after it
// could name bytes that are not on disk; the next open must instead find
// the last committed state.
#include <gtest/gtest.h>

#include "recovery_fixture.h"
#include "test_util/crash_harness.h"

namespace fenndb::engine {
namespace {

class LatchedWritesTest : public RecoveryTest {
 protected:
  EngineResult<void> commit(StorageEngine& e, uint64_t from, uint64_t to, uint64_t version) {
    auto tx = FENNDB_TRY(e.begin_transaction());
    for (uint64_t i = from; i < to; ++i) {
      FENNDB_TRY(e.store_entry(EntryType::FileRecord, key_of(i), value_of(i * 1000 + version)));
    }
    FENNDB_TRY(e.update_head(key_of(1'000'000 + version)));
    return tx.commit();
  }
  void expect_version(StorageEngine& e, uint64_t from, uint64_t to, uint64_t version) {
    for (uint64_t i = from; i < to; ++i) {
      auto got = e.get_entry_verified(key_of(i));
      ASSERT_TRUE(got.ok()) << i << " " << error_of(got);
      ASSERT_TRUE(got->has_value()) << "key " << i << " lost its committed value";
      EXPECT_EQ((*got)->value, value_of(i * 1000 + version)) << i;
    }
    EXPECT_EQ(*e.head_hash(), key_of(1'000'000 + version));
  }
};

// The sync of a commit fails and drops what it was to make durable; then
// the engine is shut down and released. Enough keys before it that bucket
// pages are in use. Each case fails another sync of the commit: the one
// that carries the log and the hot tail, the header's.
TEST_F(LatchedWritesTest, AfterAFailedSyncThatDroppedPagesReopeningReadsTheLastCommit) {
  for (uint64_t failing : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << "sync " << failing << " of the commit fails");
    std::filesystem::remove(db());
    std::filesystem::remove_all(dir_.path() / "spill");
    auto pc = std::make_shared<test::PowerCut>(db());
    {
      auto created = StorageEngine::create(db(), powered(pc));
      ASSERT_TRUE(created.ok()) << error_of(created);
      auto e = std::move(*created);
      ASSERT_TRUE(commit(*e, 0, 700, 1).ok());
      ASSERT_TRUE(commit(*e, 700, 720, 1).ok());
      pc->fail_sync_at(failing);
      auto done = commit(*e, 0, 300, 2);  // too few to write the hot tail on its way
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().kind(), EngineError::Kind::DurabilityFailure);
      ASSERT_TRUE(e->check_not_latched().has_value());
      EXPECT_FALSE(e->shutdown().ok());
    }
    auto e = open();
    ASSERT_TRUE(e);
    expect_version(*e, 0, 720, 1);
  }
}

// Once latched, no call changes the file: not a commit (empty or not), not
// shutdown, not the release of the engine.
TEST_F(LatchedWritesTest, NothingIsWrittenToTheFileOnceLatched) {
  const std::vector<std::pair<const char*, std::function<void(std::shared_ptr<StorageEngine>&)>>>
      cases = {
          {"an empty commit",
           [](std::shared_ptr<StorageEngine>& e) {
             auto tx = e->begin_transaction();
             ASSERT_TRUE(tx.ok());
             EXPECT_FALSE(tx->commit().ok());
           }},
          {"a commit of a staged head",
           [](std::shared_ptr<StorageEngine>& e) {
             auto tx = e->begin_transaction();
             ASSERT_TRUE(tx.ok());
             EXPECT_FALSE(e->update_head(key_of(5)).ok());
             EXPECT_FALSE(tx->commit().ok());
           }},
          {"a shutdown", [](std::shared_ptr<StorageEngine>& e) { EXPECT_FALSE(e->shutdown().ok()); }},
          {"a tick", [](std::shared_ptr<StorageEngine>& e) { e->run_timer_tick(); }},
          {"the release", [](std::shared_ptr<StorageEngine>& e) { e.reset(); }},
      };
  for (const auto& [name, act] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove(db());
    std::filesystem::remove_all(dir_.path() / "spill");
    auto pc = std::make_shared<test::PowerCut>(db());
    auto created = StorageEngine::create(db(), powered(pc));
    ASSERT_TRUE(created.ok());
    std::shared_ptr<StorageEngine> e = std::move(*created);
    ASSERT_TRUE(commit(*e, 0, 10, 1).ok());
    // Indexed but not yet durable: a tick would write it.
    ASSERT_TRUE(e->store_entry(EntryType::FileRecord, key_of(50), to_bytes("x")).ok());
    pc->fail_sync_at(1);
    EXPECT_FALSE(commit(*e, 20, 30, 1).ok());
    ASSERT_TRUE(e->check_not_latched().has_value());
    const Bytes before = read_file(db());
    const uint64_t ops = pc->ops;
    act(e);
    EXPECT_EQ(pc->ops, ops) << "the file was changed";
    EXPECT_EQ(read_file(db()), before);
    e.reset();
    EXPECT_EQ(read_file(db()), before);
  }
}

}  // namespace
}  // namespace fenndb::engine

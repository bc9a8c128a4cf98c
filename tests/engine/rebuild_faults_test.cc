// Rebuilds of the key index after damage and after crashes close together:
// a torn entry header in the middle of the log, and entry timestamps that
// ran ahead of the clock in a killed burst.
#include <gtest/gtest.h>
#include <signal.h>

#include "recovery_fixture.h"
#include "test_util/crash_harness.h"

namespace fenndb::engine {
namespace {

class RebuildFaultsTest : public RecoveryTest {
 protected:
  // Makes the next open dirty: the hot tail no longer reads back.
  void damage_hot_tail() { flip_byte(disk_header().hot_tail_offset + 3); }
};

// A header whose magic survived over stale lengths, at several places in
// the log: the rebuild finds every other entry, the void recovery never
// hands out the stretch it could not parse, and chunks stored afterwards
// overwrite nothing.
TEST_F(RebuildFaultsTest, ATornHeaderMidLogLosesNothingAfterItThroughRebuildAndNewChunks) {
  struct Damage {
    const char* name;
    size_t field;
    uint32_t value;
  };
  const Damage damages[] = {
      {"total_length gigabytes long", 27, 0xFFFFFFF0u},
      {"total_length past the end of the file", 27, 4'000'000u},
      {"value_length garbage", 15, 0x0FFFFFFFu},
  };
  constexpr uint64_t kCount = 400;
  for (const Damage& d : damages) {
    for (uint64_t victim : {uint64_t{3}, uint64_t{200}, uint64_t{390}}) {
      SCOPED_TRACE(::testing::Message() << d.name << ", entry " << victim);
      std::filesystem::remove(db());
      std::vector<uint64_t> offsets;
      {
        auto e = create();
        ASSERT_TRUE(e);
        for (uint64_t i = 0; i < kCount; ++i) {
          auto at = e->store_entry(EntryType::FileRecord, key_of(i), value_of(i));
          ASSERT_TRUE(at.ok());
          offsets.push_back(*at);
        }
        // Superseded versions: gaps the void recovery may hand out.
        for (uint64_t i = 0; i < kCount; i += 10) {
          ASSERT_TRUE(e->store_entry(EntryType::FileRecord, key_of(i), value_of(i)).ok());
        }
      }
      const uint64_t bad_from = offsets[victim];
      const uint64_t bad_to = offsets[victim + 1];
      {
        Bytes file = read_file(db());
        store_le<uint32_t>(file.data() + bad_from + d.field, d.value);
        write_file(db(), file);
      }
      damage_hot_tail();
      {
        auto e = open();
        ASSERT_TRUE(e);
        for (uint64_t i = 0; i < kCount; ++i) {
          if (i == victim) continue;
          auto got = e->get_entry_verified(key_of(i));
          ASSERT_TRUE(got.ok()) << i << " " << error_of(got);
          ASSERT_TRUE(got->has_value()) << "entry " << i << " was lost";
          ASSERT_EQ((*got)->value, value_of(i));
        }
        // Small chunks that fit the damaged stretch and the voids.
        for (uint64_t c = 0; c < 300; ++c) {
          const Bytes value = value_of(10'000 + c, 4);
          const Hash32 key = blake3(value);
          auto at = e->store_entry(EntryType::Chunk, Bytes(key.begin(), key.end()), value);
          ASSERT_TRUE(at.ok()) << error_of(at);
          EXPECT_FALSE(*at >= bad_from && *at < bad_to) << "a chunk went into the damage";
        }
      }
      auto e = open();
      ASSERT_TRUE(e);
      for (uint64_t i = 0; i < kCount; ++i) {
        if (i == victim) continue;
        auto got = e->get_entry_verified(key_of(i));
        ASSERT_TRUE(got.ok() && got->has_value()) << "entry " << i << " was lost";
        ASSERT_EQ((*got)->value, value_of(i));
      }
    }
  }
}

// Two crashes close together. A burst writes entries faster than the clock
// moves, so their timestamps run ahead of it; the next rebuild must raise
// the header's floor over them, or a later commit gets smaller timestamps
// and loses to the killed write at the rebuild after.
TEST_F(RebuildFaultsTest, ACommitBetweenTwoCrashesIsNotRevertedByAnOlderKilledWrite) {
  const std::filesystem::path path = db();
  const Bytes k = key_of(7);
  auto commit = [&](StorageEngine& e, const char* value) -> bool {
    auto tx = e.begin_transaction();
    if (!tx.ok()) return false;
    if (!e.store_entry(EntryType::FileRecord, k, to_bytes(value)).ok()) return false;
    return tx->commit().ok();
  };
  fenndb::test::ChildRun first = fenndb::test::run_child(
      [&](fenndb::test::AckWriter& acks) {
        auto e = StorageEngine::create(path);
        if (!e.ok() || !commit(**e, "v1")) return 3;
        acks.ack(1);
        std::vector<BatchEntry> burst;
        for (uint64_t i = 0; i < 3000; ++i) {
          burst.push_back(BatchEntry::of(EntryType::FileRecord, key_of(100 + i), value_of(i)));
        }
        burst.push_back(BatchEntry::of(EntryType::FileRecord, k, to_bytes("v2")));
        if (!(*e)->flush_batch(std::move(burst)).ok()) return 4;
        ::raise(SIGKILL);
        return 5;
      },
      std::nullopt);
  ASSERT_TRUE(first.killed) << first.exit_status;
  ASSERT_EQ(first.acks.size(), 1u);

  fenndb::test::ChildRun second = fenndb::test::run_child(
      [&](fenndb::test::AckWriter& acks) {
        auto e = StorageEngine::open(path);
        if (!e.ok() || !commit(**e, "v3")) return 3;
        acks.ack(3);
        auto tx = (*e)->begin_transaction();
        if (!tx.ok()) return 4;
        if (!(*e)->store_entry(EntryType::FileRecord, key_of(99), to_bytes("x")).ok()) return 5;
        ::raise(SIGKILL);
        return 6;
      },
      std::nullopt);
  ASSERT_TRUE(second.killed) << second.exit_status;
  ASSERT_EQ(second.acks.size(), 1u);

  auto e = open();
  ASSERT_TRUE(e);
  auto got = e->get_entry(k);
  ASSERT_TRUE(got.ok() && got->has_value()) << error_of(got);
  EXPECT_EQ((*got)->value, to_bytes("v3"));
}

// An append over the committed hot tail, then a power cut that keeps a
// random subset of its unsynced 4 KiB pages. When the block's first page
// is lost but later ones are kept, its head still reads back over entry
// bytes: the open must notice and rebuild, never open clean with committed
// keys missing.
TEST_F(RebuildFaultsTest, APartialPowerCutOverTheHotTailNeverOpensCleanWithKeysMissing) {
  constexpr uint64_t kCommitted = 300;  // a hot tail of about 14 KiB
  int rebuilt = 0;
  const uint64_t rounds = fenndb::test::crash_long_mode() ? 3000 : 40;
  const uint64_t first = fenndb::test::crash_seed(0) * 100'000;
  for (uint64_t seed = first + 1; seed <= first + rounds; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::filesystem::remove(db());
    auto pc = std::make_shared<test::PowerCut>(db());
    {
      auto created = StorageEngine::create(db(), powered(pc));
      ASSERT_TRUE(created.ok());
      auto e = std::move(*created);
      {
        auto tx = e->begin_transaction();
        ASSERT_TRUE(tx.ok());
        store_range(*e, 0, kCommitted);
        ASSERT_TRUE(tx->commit().ok());
      }
      // Over the hot tail, never synced.
      Bytes big(20'000 + (seed % 1000) * 97, static_cast<uint8_t>(seed));
      ASSERT_TRUE(e->store_entry(EntryType::FileRecord, key_of(9'999), big).ok());
      pc->keep_pages(seed);
      pc->lose_unsynced();
      pc->cut = true;  // the machine is off: the engine's last writes fail
    }
    log::TEST_Capture logs;
    auto e = open();
    ASSERT_TRUE(e);
    expect_range(*e, 0, kCommitted);
    if (!logs.matching("Rebuilding KV index").empty()) ++rebuilt;
  }
  EXPECT_GT(rebuilt, 0);
  fenndb::test::report_crash_count("power-cuts partial over the hot tail", static_cast<long long>(rounds));
}

}  // namespace
}  // namespace fenndb::engine

// Entry operations: store, the four reads, the index tests, the deleted
// mark, listing by type, the head, free-space reuse and the path-key cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "engine/log_entry.h"
#include "engine_fixture.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

using Read = EngineResult<std::optional<StoredEntry>> (StorageEngine::*)(ByteView);

struct ReadVariant {
  const char* name;
  Read read;
  bool returns_deleted;
};
const ReadVariant kReads[] = {
    {"get_entry", &StorageEngine::get_entry, false},
    {"get_entry_verified", &StorageEngine::get_entry_verified, false},
    {"get_entry_including_deleted", &StorageEngine::get_entry_including_deleted, true},
    {"get_entry_verified_including_deleted", &StorageEngine::get_entry_verified_including_deleted,
     true},
};

class EntryOpsTest : public EngineTest {};

TEST_F(EntryOpsTest, StoreReadAndDeleteAcrossTheFourReads) {
  auto engine = create();
  ASSERT_TRUE(engine);
  const Bytes k = key_of(1);
  auto at = engine->store_entry(EntryType::FileRecord, k, to_bytes("record"),
                                EntryOptions{.flags = 1, .entry_version = 1});
  ASSERT_TRUE(at.ok()) << error_of(at);

  for (const ReadVariant& v : kReads) {
    auto e = ((*engine).*v.read)(k);
    ASSERT_TRUE(e.ok() && e->has_value()) << v.name << " " << error_of(e);
    EXPECT_EQ((*e)->key, k) << v.name;
    EXPECT_EQ((*e)->value, to_bytes("record")) << v.name;
    EXPECT_EQ((*e)->header.entry_type, 2) << v.name;
    EXPECT_EQ((*e)->header.flags, 1) << v.name;
    EXPECT_EQ((*e)->header.entry_version, 1) << v.name;
    auto absent = ((*engine).*v.read)(key_of(2));
    ASSERT_TRUE(absent.ok()) << v.name;
    EXPECT_FALSE(absent->has_value()) << v.name;
  }
  EXPECT_TRUE(*engine->has_entry(k));
  EXPECT_FALSE(*engine->is_entry_deleted(k));

  ASSERT_TRUE(engine->mark_entry_deleted(k).ok());
  EXPECT_FALSE(*engine->has_entry(k));
  EXPECT_TRUE(*engine->is_entry_deleted(k));
  for (const ReadVariant& v : kReads) {
    auto e = ((*engine).*v.read)(k);
    ASSERT_TRUE(e.ok()) << v.name;
    EXPECT_EQ(e->has_value(), v.returns_deleted) << v.name;
  }
  auto again = engine->mark_entry_deleted(k);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), EngineError::not_found("Entry not found for hash: " + to_hex(k)));
  EXPECT_EQ(engine->counters()->get(Counter::kHotBufferEntries), 1u);
}

TEST_F(EntryOpsTest, OnlyVerifiedReadsNoticeADamagedValue) {
  uint64_t at = 0;
  {
    auto engine = create();
    ASSERT_TRUE(engine);
    at = *engine->store_entry(EntryType::FileRecord, key_of(1), to_bytes("record"));
  }
  Bytes file = read_file(db());
  file[at + 63 + 32] ^= 0x01;  // first value byte
  write_file(db(), file);
  auto engine = open();
  ASSERT_TRUE(engine);
  auto plain = engine->get_entry(key_of(1));
  ASSERT_TRUE(plain.ok() && plain->has_value());
  EXPECT_NE((*plain)->value, to_bytes("record"));
  auto verified = engine->get_entry_verified(key_of(1));
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().kind(), EngineError::Kind::CorruptEntry);
}

// One buffer for every read, large and small: each view holds what
// get_entry copies out, and a shorter entry after a longer one reads in the
// same memory.
TEST_F(EntryOpsTest, ViewReadsShareOneBufferAndReadAsGetEntry) {
  auto engine = create();
  ASSERT_TRUE(engine);
  const size_t sizes[] = {300000, 6, 5000, 4096, 0};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    Bytes value(sizes[i]);
    for (size_t b = 0; b < value.size(); ++b) value[b] = static_cast<uint8_t>(b * 7 + i);
    ASSERT_TRUE(engine->store_entry(EntryType::Chunk, key_of(i + 1), value, EntryOptions{.flags = 1}).ok());
  }
  ASSERT_TRUE(engine->mark_entry_deleted(key_of(5)).ok());
  Bytes buf;
  const uint8_t* first = nullptr;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    auto copied = engine->get_entry(key_of(i + 1));
    auto view = engine->get_entry_view(key_of(i + 1), buf);
    ASSERT_TRUE(copied.ok() && view.ok()) << i;
    ASSERT_EQ(view->has_value(), copied->has_value()) << i;
    if (!copied->has_value()) continue;
    if (!first) first = buf.data();
    EXPECT_EQ(buf.data(), first) << i;
    EXPECT_EQ(Bytes((*view)->key.begin(), (*view)->key.end()), (*copied)->key) << i;
    EXPECT_EQ(Bytes((*view)->value.begin(), (*view)->value.end()), (*copied)->value) << i;
    EXPECT_EQ((*view)->header.hash, (*copied)->header.hash) << i;
    EXPECT_EQ((*view)->header.flags, 1) << i;
  }
  auto absent = engine->get_entry_view(key_of(9), buf);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
}

TEST_F(EntryOpsTest, ChunksReadBackDecompressedAndOtherEntriesAreNotChunks) {
  auto engine = create();
  ASSERT_TRUE(engine);
  const Bytes data(5000, 'x');
  auto packed = compress_zstd(data, kChunkZstdLevel);
  ASSERT_TRUE(packed.ok());
  ASSERT_TRUE(engine
                  ->store_entry(EntryType::Chunk, key_of(1), *packed,
                                EntryOptions{.compression = kCompressionZstd})
                  .ok());
  ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(2), to_bytes("r")).ok());

  auto chunk = engine->read_chunk_verified(key_of(1));
  ASSERT_TRUE(chunk.ok() && chunk->has_value()) << error_of(chunk);
  EXPECT_EQ(**chunk, data);
  auto not_chunk = engine->read_chunk_verified(key_of(2));
  ASSERT_FALSE(not_chunk.ok());
  EXPECT_EQ(not_chunk.error(),
            EngineError::invalid_input("Hash " + to_hex(key_of(2)) + " is not a chunk entry"));

  ASSERT_TRUE(engine->mark_entry_deleted(key_of(1)).ok());
  EXPECT_FALSE(engine->read_chunk_verified(key_of(1))->has_value());
  auto deleted = engine->read_chunk_including_deleted(key_of(1));
  ASSERT_TRUE(deleted.ok() && deleted->has_value());
  EXPECT_EQ(**deleted, data);
}

TEST_F(EntryOpsTest, EntriesByTypeFollowTheKeyIndexTypeCodes) {
  auto engine = create();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->store_entry_typed(EntryType::Snapshot, key_of(1), to_bytes("s1"), 4).ok());
  ASSERT_TRUE(engine->store_entry(EntryType::Snapshot, key_of(2), to_bytes("s2")).ok());
  ASSERT_TRUE(engine->store_entry(EntryType::Symlink, key_of(3), to_bytes("l")).ok());
  ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(4), to_bytes("f")).ok());
  ASSERT_TRUE(engine->store_entry_typed(EntryType::Snapshot, key_of(5), to_bytes("gone"), 4).ok());
  ASSERT_TRUE(engine->mark_entry_deleted(key_of(5)).ok());

  auto snapshots = engine->entries_by_type(4);
  ASSERT_TRUE(snapshots.ok());
  std::set<KeyValue> got(snapshots->begin(), snapshots->end());
  EXPECT_EQ(got, (std::set<KeyValue>{{key_of(1), to_bytes("s1")}, {key_of(2), to_bytes("s2")}}));
  EXPECT_EQ(*engine->entries_by_type(9), (std::vector<KeyValue>{{key_of(3), to_bytes("l")}}));
  EXPECT_EQ(*engine->entries_by_type(1), (std::vector<KeyValue>{{key_of(4), to_bytes("f")}}));
}

// Listing reads neighbouring entries together: entries of other types
// between them, gaps wider than a read, an entry larger than one read and
// damage in the middle of a read all leave every other entry listed whole,
// once; only the damaged one is skipped, with its warning.
TEST_F(EntryOpsTest, EntriesByTypeReadsAroundGapsLargeEntriesAndDamage) {
  std::map<Bytes, Bytes> want;
  uint64_t damaged_at = 0;
  Bytes damaged_key;
  {
    auto engine = create();
    ASSERT_TRUE(engine);
    auto tx = engine->begin_transaction();
    ASSERT_TRUE(tx.ok());
    for (uint64_t i = 0; i < 3000; ++i) {
      Bytes value(i % 7 == 0 ? 0 : 150 + i % 300, static_cast<uint8_t>(i));
      if (i == 1500) value.assign(size_t{2} << 20, 0x5A);  // larger than one read
      auto at = engine->store_entry(EntryType::FileRecord, key_of(i), value);
      ASSERT_TRUE(at.ok()) << error_of(at);
      if (i == 2001) {
        damaged_at = *at;
        damaged_key = key_of(i);
      } else {
        want.emplace(key_of(i), std::move(value));
      }
      // Other entries between them: small ones, and every so often one
      // wider than the gap a read steps over.
      if (i % 5 == 0) {
        const size_t n = i % 100 == 0 ? 100'000 : 40;
        ASSERT_TRUE(engine->store_entry(EntryType::Symlink, key_of(100'000 + i), Bytes(n, 1)).ok());
      }
    }
    ASSERT_TRUE(tx->commit().ok());
    auto listed = engine->entries_by_type(kv_type_code(EntryType::FileRecord));
    ASSERT_TRUE(listed.ok()) << error_of(listed);
    EXPECT_EQ(listed->size(), 3000u);
    ASSERT_TRUE(engine->shutdown().ok());
  }
  Bytes file = read_file(db());
  file[damaged_at] ^= 0xFF;  // its magic
  write_file(db(), file);

  log::TEST_Capture logs;
  auto engine = open();
  ASSERT_TRUE(engine);
  auto listed = engine->entries_by_type(kv_type_code(EntryType::FileRecord));
  ASSERT_TRUE(listed.ok()) << error_of(listed);
  std::map<Bytes, Bytes> got;
  for (auto& [k, v] : *listed) EXPECT_TRUE(got.emplace(k, v).second) << "listed twice";
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_EQ(logs.matching(fmt::format("Skipping corrupt entry at offset {} during entries_by_type: "
                                      "Invalid magic bytes",
                                      damaged_at))
                .size(),
            1u);
  // The single read reports the same damage.
  auto one = engine->get_entry(damaged_key);
  ASSERT_FALSE(one.ok());
  EXPECT_TRUE(one.error().is(EngineError::Kind::InvalidMagic));
}

// A load large enough to be read in parts at once lists what one pass
// lists, in the same order, and reports each damaged entry once, in log
// order, wherever in the log it lies.
TEST_F(EntryOpsTest, ALargeLoadListsInOrderAndReportsDamageOnceInLogOrder) {
  constexpr uint64_t kRecords = 40'000;
  const std::map<uint64_t, const char*> damage = {
      {2'000, "Invalid magic bytes"},
      {17'000, "it carries another key"},
      {26'000, "Invalid magic bytes"},
      {39'000, "Invalid magic bytes"}};
  std::vector<KeyValue> before;
  {
    auto engine = create();
    ASSERT_TRUE(engine);
    for (uint64_t i = 0; i < kRecords; i += 10'000) {
      auto tx = engine->begin_transaction();
      ASSERT_TRUE(tx.ok());
      for (uint64_t j = i; j < i + 10'000; ++j) {
        auto at = engine->store_entry(EntryType::FileRecord, key_of(j),
                                      Bytes(60 + j % 90, static_cast<uint8_t>(j)));
        ASSERT_TRUE(at.ok()) << error_of(at);
      }
      ASSERT_TRUE(tx->commit().ok());
    }
    ASSERT_TRUE(engine->shutdown().ok());
  }
  {
    // Listed as an open of the damaged file will find the index.
    auto engine = open();
    ASSERT_TRUE(engine);
    auto listed = engine->entries_by_type(kv_type_code(EntryType::FileRecord));
    ASSERT_TRUE(listed.ok()) << error_of(listed);
    before = std::move(*listed);
    ASSERT_EQ(before.size(), kRecords);
    ASSERT_TRUE(engine->shutdown().ok());
  }
  // Growth moved the log as it went: each entry is found where it lies now,
  // by its key right after a header and hash.
  Bytes file = read_file(db());
  std::map<uint64_t, uint64_t> offset_of;
  for (const auto& [i, what] : damage) {
    const Bytes k = key_of(i);
    const size_t l = kEntryFixedSize + 32;
    for (auto it = file.begin();
         (it = std::search(it, file.end(), k.begin(), k.end())) != file.end(); ++it) {
      const size_t pos = static_cast<size_t>(it - file.begin());
      if (pos >= l && load_le<uint32_t>(&file[pos - l]) == kEntryMagic) offset_of[i] = pos - l;
    }
    ASSERT_TRUE(offset_of.contains(i)) << i;
  }
  for (const auto& [i, what] : damage) {
    const uint64_t at = offset_of[i];
    // The magic, or the first byte of the stored key.
    file[std::string_view(what).starts_with("Invalid") ? at : at + kEntryFixedSize + 32] ^= 0xFF;
  }
  write_file(db(), file);

  log::TEST_Capture logs;
  auto engine = open();
  ASSERT_TRUE(engine);
  auto listed = engine->entries_by_type(kv_type_code(EntryType::FileRecord));
  ASSERT_TRUE(listed.ok()) << error_of(listed);
  std::vector<KeyValue> want;
  std::set<Bytes> damaged;
  for (const auto& [i, what] : damage) damaged.insert(key_of(i));
  for (KeyValue& kv : before) {
    if (!damaged.contains(kv.first)) want.push_back(std::move(kv));
  }
  EXPECT_TRUE(*listed == want);
  std::vector<std::string> warned;
  for (const auto& r : logs.matching("during entries_by_type")) warned.push_back(r.message);
  ASSERT_EQ(warned.size(), damage.size());
  size_t n = 0;
  for (const auto& [i, what] : damage) {
    EXPECT_NE(warned[n].find(fmt::format("at offset {} ", offset_of[i])), std::string::npos)
        << warned[n];
    EXPECT_NE(warned[n].find(what), std::string::npos) << warned[n];
    ++n;
  }
}

// A key that is not 32 bytes would be lost once its record left the hot
// buffer: every write refuses it before writing anything.
TEST_F(EntryOpsTest, AKeyThatIsNotAHashLongIsRefusedWithNothingWritten) {
  auto engine = create();
  ASSERT_TRUE(engine);
  using Write = std::function<EngineResult<void>(StorageEngine&, const Bytes&)>;
  const std::pair<const char*, Write> writes[] = {
      {"store_entry",
       [](StorageEngine& e, const Bytes& k) -> EngineResult<void> {
         FENNDB_TRY(e.store_entry(EntryType::FileRecord, k, to_bytes("v")));
         return {};
       }},
      {"store_entry_typed",
       [](StorageEngine& e, const Bytes& k) -> EngineResult<void> {
         FENNDB_TRY(e.store_entry_typed(EntryType::Snapshot, k, to_bytes("v"), 4));
         return {};
       }},
      {"flush_batch, the second entry",
       [](StorageEngine& e, const Bytes& k) -> EngineResult<void> {
         FENNDB_TRY(e.flush_batch({BatchEntry::of(EntryType::FileRecord, key_of(1), to_bytes("a")),
                                   BatchEntry::of(EntryType::FileRecord, k, to_bytes("b"))}));
         return {};
       }},
      {"store_entries, the second entry",
       [](StorageEngine& e, const Bytes& k) -> EngineResult<void> {
         const Bytes first = key_of(3);
         const EntryWrite both[] = {{EntryType::FileRecord, first, as_bytes("a"), {}},
                                    {EntryType::FileRecord, k, as_bytes("b"), {}}};
         FENNDB_TRY(e.store_entries(both));
         return {};
       }},
  };
  for (const auto& [name, write] : writes) {
    // The batches' first entries: not there before the row's own success.
    const bool had_1 = *engine->has_entry(key_of(1)), had_3 = *engine->has_entry(key_of(3));
    for (size_t length : {size_t{0}, size_t{3}, size_t{31}, size_t{33}, size_t{64}}) {
      SCOPED_TRACE(::testing::Message() << name << ", " << length << " bytes");
      const uint64_t end = engine->TEST_writer_offset();
      auto r = write(*engine, Bytes(length, 0x42));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), EngineError::invalid_input(fmt::format(
                               "key length {} does not match the hash length 32", length)));
      EXPECT_EQ(engine->TEST_writer_offset(), end);
      EXPECT_EQ(*engine->has_entry(key_of(1)), had_1);
      EXPECT_EQ(*engine->has_entry(key_of(3)), had_3);
    }
    EXPECT_TRUE(write(*engine, key_of(2)).ok()) << name;
  }
}

// Many entries at once, inside a transaction: past the index's flush point
// and through growths of the KV block, every entry where store_entry would
// have put it, found now and after reopening, and the open is a clean one.
TEST_F(EntryOpsTest, StoreEntriesInATransactionGrowsTheIndexAndKeepsEveryEntry) {
  constexpr size_t kEntries = kBatchHotBufferFlushThreshold + 4000;
  std::vector<Bytes> keys, values;
  for (size_t i = 0; i < kEntries; ++i) {
    keys.push_back(key_of(i + 1));
    values.push_back(to_bytes(fmt::format("value {}", i)));
  }
  std::vector<EntryWrite> writes;
  for (size_t i = 0; i < kEntries; ++i) {
    writes.push_back(EntryWrite{i % 3 == 0 ? EntryType::Chunk : EntryType::FileRecord, keys[i],
                                values[i], {.flags = static_cast<uint8_t>(i % 2)}});
  }
  auto engine = create();
  ASSERT_TRUE(engine);
  const uint64_t start = engine->TEST_writer_offset();
  {
    auto tx = engine->begin_transaction();
    ASSERT_TRUE(tx.ok());
    auto offsets = engine->store_entries(writes);
    ASSERT_TRUE(offsets.ok()) << error_of(offsets);
    ASSERT_EQ(offsets->size(), kEntries);
    // Appended back to back in input order, as one store_entry each; only a
    // growth moves the log on (each one once).
    EXPECT_EQ((*offsets)[0], start);
    size_t moved = 0;
    for (size_t i = 1; i < kEntries; ++i) {
      const uint64_t next = (*offsets)[i - 1] + 63 + 32 + values[i - 1].size();
      if ((*offsets)[i] != next) {
        ++moved;
        EXPECT_GT((*offsets)[i], next) << i;
      }
    }
    EXPECT_GE(moved, 1u);
    EXPECT_LE(moved, 2u);
    ASSERT_TRUE(tx->commit().ok());
  }
  log::TEST_Capture logs;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "now" : "after reopening");
    for (size_t i = 0; i < kEntries; ++i) {
      auto e = engine->get_entry_verified(keys[i]);
      ASSERT_TRUE(e.ok() && e->has_value()) << i << " " << error_of(e);
      ASSERT_EQ((*e)->value, values[i]) << i;
      ASSERT_EQ((*e)->header.flags, i % 2) << i;
    }
    EXPECT_EQ(engine->entries_by_type(kv_type_code(EntryType::Chunk))->size(), (kEntries + 2) / 3);
    engine.reset();
    engine = open();
    ASSERT_TRUE(engine);
  }
  EXPECT_TRUE(logs.matching("Dirty startup").empty());
}

TEST_F(EntryOpsTest, StoreEntriesOfAnAbandonedTransactionAreGone) {
  auto engine = create();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(1), to_bytes("old")).ok());
  const Bytes k1 = key_of(1), k2 = key_of(2);
  {
    auto tx = engine->begin_transaction();
    ASSERT_TRUE(tx.ok());
    const EntryWrite writes[] = {{EntryType::FileRecord, k1, as_bytes("new"), {}},
                                 {EntryType::FileRecord, k2, as_bytes("two"), {}}};
    ASSERT_TRUE(engine->store_entries(writes).ok());
    EXPECT_EQ((*engine->get_entry(k1))->value, to_bytes("new"));  // seen inside
  }
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "now" : "after reopening");
    EXPECT_EQ((*engine->get_entry(k1))->value, to_bytes("old"));
    EXPECT_FALSE(*engine->has_entry(k2));
    engine.reset();
    engine = open();
    ASSERT_TRUE(engine);
  }
}

TEST_F(EntryOpsTest, TheHeadStartsAsZeros) {
  auto engine = create();
  ASSERT_TRUE(engine);
  EXPECT_EQ(*engine->head_hash(), Bytes(32, 0));
}

TEST_F(EntryOpsTest, PathKeyCacheKeepsTheLatestKey) {
  auto engine = create();
  ASSERT_TRUE(engine);
  EXPECT_FALSE(engine->cached_dir_key("/a"));
  engine->cache_dir_key("/a", key_of(1));
  engine->cache_dir_key("/a", key_of(2));
  EXPECT_EQ(engine->cached_dir_key("/a"), key_of(2));
  EXPECT_FALSE(engine->cached_dir_key("/a/"));
}

// A database whose log holds a deleted chunk A at the start of the log and a
// file record after it, reopened with A's space listed as free (as the
// hot tail lists freed space), plus `extra` records in its hot tail.
class FreeSpaceTest : public EntryOpsTest {
 protected:
  static constexpr size_t kChunkValue = 200;  // A's entry: 63 + 32 + 200 = 295 bytes

  std::shared_ptr<StorageEngine> reopen_with_free_chunk_space(std::vector<Void> extra_voids = {},
                                                              std::vector<KvEntry> extra = {}) {
    {
      auto engine = create();
      EXPECT_TRUE(engine);
      a_at_ = *engine->store_entry(EntryType::Chunk, key_of(1), Bytes(kChunkValue, 'a'));
      EXPECT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(2), to_bytes("f")).ok());
      EXPECT_TRUE(engine->mark_entry_deleted(key_of(1)).ok());
    }
    std::optional<HotTail> tail = disk_hot_tail();
    EXPECT_TRUE(tail);
    tail->voids.push_back(Void{a_at_, 295});
    for (const Void& v : extra_voids) tail->voids.push_back(v);
    for (const KvEntry& e : extra) tail->entries.push_back(e);
    rewrite_hot_tail(*tail);
    return open();
  }

  uint64_t a_at_ = 0;
};

TEST_F(FreeSpaceTest, AChunkThatFitsAFreeRegionIsWrittenThereAndOtherEntriesAppend) {
  log::TEST_Capture logs;
  // A void inside the KV block is not part of the log: dropped at open.
  auto engine = reopen_with_free_chunk_space({Void{600, 500}});
  ASSERT_TRUE(engine);
  EXPECT_EQ(logs.matching("Dropped invalid void records outside the current WAL region").size(),
            1u);
  EXPECT_EQ(engine->counters()->get(Counter::kVoidCount), 1u);
  EXPECT_EQ(engine->counters()->get(Counter::kVoidBytes), 295u);

  const uint64_t end = engine->TEST_writer_offset();
  auto record = engine->store_entry(EntryType::FileRecord, key_of(3), to_bytes("small"));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(*record, end);  // only chunks reuse space

  auto chunk = engine->store_entry(EntryType::Chunk, key_of(4), Bytes(100, 'b'));  // 195 bytes
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(*chunk, a_at_);
  auto back = engine->get_entry_verified(key_of(4));
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ((*back)->value, Bytes(100, 'b'));

  // The rest of the region stays free, and the next hot tail says so.
  ASSERT_TRUE(engine->shutdown().ok());
  auto tail = disk_hot_tail();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->voids, (std::vector<Void>{{a_at_ + 195, 100}}));
}

TEST_F(FreeSpaceTest, StoreEntriesPutsAFittingChunkIntoFreeSpaceAndAppendsTheRest) {
  auto engine = reopen_with_free_chunk_space();
  ASSERT_TRUE(engine);
  const uint64_t end = engine->TEST_writer_offset();
  const Bytes k3 = key_of(3), k4 = key_of(4), k5 = key_of(5);
  const Bytes chunk(100, 'b');  // 195 bytes: fits A's 295
  const EntryWrite writes[] = {{EntryType::FileRecord, k3, as_bytes("small"), {}},
                               {EntryType::Chunk, k4, chunk, {}},
                               {EntryType::FileRecord, k5, as_bytes("after"), {}}};
  auto offsets = engine->store_entries(writes);
  ASSERT_TRUE(offsets.ok()) << error_of(offsets);
  EXPECT_EQ(*offsets, (std::vector<uint64_t>{end, a_at_, end + 63 + 32 + 5}));
  EXPECT_EQ((*engine->get_entry_verified(k4))->value, chunk);
  EXPECT_EQ((*engine->get_entry_verified(k5))->value, to_bytes("after"));
  ASSERT_TRUE(engine->shutdown().ok());
  auto tail = disk_hot_tail();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->voids, (std::vector<Void>{{a_at_ + 195, 100}}));
}

TEST_F(FreeSpaceTest, AHotTailWrittenByTheChunksOwnInsertDoesNotListItsSpaceAsFree) {
  auto engine = reopen_with_free_chunk_space();
  ASSERT_TRUE(engine);
  // Fill the key index up to the insert that writes the hot tail.
  for (uint64_t i = 100;
       engine->TEST_unsaved_hot_entries() < kHotTailWriteThreshold - 1 &&
       engine->counters()->get(Counter::kHotBufferEntries) < kHotBufferFlushThreshold - 1;
       ++i) {
    ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(i), to_bytes("f")).ok());
  }
  ASSERT_EQ(*engine->store_entry(EntryType::Chunk, key_of(4), Bytes(100, 'b')), a_at_);

  auto f = PosixFile::open(db(), {.read = true});
  ASSERT_TRUE(f.ok());
  auto tail = read_hot_tail(**f, engine->TEST_writer_offset(), 32);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->voids, (std::vector<Void>{{a_at_ + 195, 100}}));
}

TEST_F(FreeSpaceTest, ReadOfReusedSpaceIsNotFoundNotAnotherEntrysData) {
  auto engine = reopen_with_free_chunk_space();
  ASSERT_TRUE(engine);
  ASSERT_EQ(*engine->store_entry(EntryType::Chunk, key_of(4), Bytes(100, 'b')), a_at_);

  // A's deleted record still names the bytes that now hold the new chunk.
  log::TEST_Capture logs;
  for (const ReadVariant& v : kReads) {
    auto e = ((*engine).*v.read)(key_of(1));
    ASSERT_TRUE(e.ok()) << v.name << " " << error_of(e);
    EXPECT_FALSE(e->has_value()) << v.name;
  }
  EXPECT_EQ(logs.matching("carries another key").size(), 2u);  // the two that see deleted records
}

// A chunk stored again under a key that has a live entry never goes into
// free space: cut off by a crash before any commit, it would come back at
// the next rebuild over the acknowledged value.
TEST_F(FreeSpaceTest, AKeyWithALiveEntryNeverReusesFreeSpace) {
  auto engine = reopen_with_free_chunk_space();
  ASSERT_TRUE(engine);
  {
    auto tx = engine->begin_transaction();
    ASSERT_TRUE(tx.ok());
    // Too large for the free region: appended.
    ASSERT_GT(*engine->store_entry(EntryType::Chunk, key_of(5), Bytes(300, 'c')), a_at_);
    ASSERT_TRUE(tx->commit().ok());
  }
  const uint64_t end = engine->TEST_writer_offset();
  EXPECT_EQ(*engine->store_entry(EntryType::Chunk, key_of(5), Bytes(100, 'b')), end);
  // The space stays usable for keys without a live entry.
  EXPECT_EQ(*engine->store_entry(EntryType::Chunk, key_of(6), Bytes(100, 'd')), a_at_);
  // A crash: the file as it is now, and a hot tail that cannot be trusted.
  auto crash_and_reopen = [&] {
    const std::filesystem::path crashed = dir_.path() / "crashed.fenndb";
    write_file(crashed, read_file(db()));
    engine.reset();
    std::filesystem::rename(crashed, db());
    Bytes file = read_file(db());
    file[disk_header().hot_tail_offset + 16] ^= 0xFF;
    write_file(db(), file);
    engine = open();
  };
  crash_and_reopen();
  ASSERT_TRUE(engine);
  // Later commits move the committed end past the lost write; another crash
  // must still find the acknowledged value.
  {
    auto tx = engine->begin_transaction();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(7), to_bytes("later")).ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  crash_and_reopen();
  ASSERT_TRUE(engine);
  auto back = engine->get_entry_verified(key_of(5));
  ASSERT_TRUE(back.ok() && back->has_value()) << error_of(back);
  EXPECT_EQ((*back)->value, Bytes(300, 'c'));
}

// A hot tail whose record names bytes outside the log does not index that
// log: the open distrusts it and rebuilds, and the stray record is gone.
TEST_F(FreeSpaceTest, AHotTailRecordOutsideTheLogMakesTheOpenRebuild) {
  const Bytes stray = key_of(9);
  log::TEST_Capture logs;
  auto engine = reopen_with_free_chunk_space(
      {}, {KvEntry{stray, 1'000'000, 100, kv_type_code(EntryType::FileRecord)}});
  ASSERT_TRUE(engine);
  EXPECT_EQ(logs.matching("Rebuilding KV index").size(), 1u);
  auto read = engine->get_entry(stray);
  ASSERT_TRUE(read.ok()) << error_of(read);
  EXPECT_FALSE(read->has_value());
  auto listed = engine->entries_by_type(kv_type_code(EntryType::FileRecord));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::vector<KeyValue>{{key_of(2), to_bytes("f")}}));
}

}  // namespace
}  // namespace fenndb::engine

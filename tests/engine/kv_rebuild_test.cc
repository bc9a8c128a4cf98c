// Resolving the entries a scan of the log found into index records.
#include "engine/kv_rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "engine/entry_keys.h"
#include "engine/kv_pages.h"
#include "engine/kv_read_view.h"
#include "engine/parallel_parts.h"
#include "error_of.h"
#include "kv_store_fixture.h"
#include "platform/blake3.h"
#include "platform/file.h"
#include "test_util/temp_dir.h"

namespace fenndb::engine {
namespace {

Bytes key(uint8_t b) { return Bytes(32, b); }
Bytes key(const EngineResult<Hash32>& h) { return Bytes(h->begin(), h->end()); }

IndexCandidate candidate(Bytes k, uint64_t offset, int64_t ts, uint8_t kv_type = 1,
                         uint32_t value_length = 5, uint32_t total_length = 100) {
  return IndexCandidate{std::move(k), offset, ts, value_length, total_length, kv_type};
}

std::optional<KvEntry> find(const std::vector<KvEntry>& entries, const Bytes& k) {
  auto it =
      std::find_if(entries.begin(), entries.end(), [&](const KvEntry& e) { return e.key == k; });
  if (it == entries.end()) return std::nullopt;
  return *it;
}

TEST(ResolveScannedEntries, KeepsTheLatestVersionOfEachKey) {
  struct Case {
    const char* name;
    std::vector<IndexCandidate> versions;  // in scan order
    uint64_t winner_offset;
    uint32_t winner_length;
  };
  const Case cases[] = {
      {"the newer timestamp wins over the larger offset",
       {candidate(key(1), 100, 200), candidate(key(1), 500, 100)},
       100,
       100},
      {"on equal timestamps the larger offset wins",
       {candidate(key(1), 500, 100), candidate(key(1), 100, 100)},
       500,
       100},
      {"on a complete tie the first scanned stays",
       {candidate(key(1), 100, 100, 1, 5, 70), candidate(key(1), 100, 100, 1, 5, 80)},
       100,
       70},
      {"a directory index with a value beats a newer empty one",
       {candidate(key(1), 100, 100, 2, 9), candidate(key(1), 200, 300, 2, 0)},
       100,
       100},
      {"an empty directory index gives way to an older one with a value",
       {candidate(key(1), 200, 300, 2, 0), candidate(key(1), 100, 100, 2, 9)},
       100,
       100},
      {"two directory indexes with values follow the timestamps",
       {candidate(key(1), 100, 100, 2, 9), candidate(key(1), 200, 300, 2, 9)},
       200,
       100},
      {"an empty value of another type follows the timestamps",
       {candidate(key(1), 100, 100, 1, 9), candidate(key(1), 200, 300, 1, 0)},
       200,
       100},
  };
  for (const Case& c : cases) {
    std::vector<IndexCandidate> all = c.versions;
    all.push_back(candidate(key(2), 900, 1));
    auto r = resolve_scanned_entries(all, 1, {});
    ASSERT_TRUE(r.ok()) << c.name << error_of(r);
    ASSERT_EQ(r->size(), 2u) << c.name;
    auto winner = find(*r, key(1));
    ASSERT_TRUE(winner) << c.name;
    EXPECT_EQ(winner->offset, c.winner_offset) << c.name;
    EXPECT_EQ(winner->length, c.winner_length) << c.name;
    EXPECT_EQ(find(*r, key(2))->offset, 900u) << c.name;
  }
}

TEST(ResolveScannedEntries, DeletionMarksFlagOnlyOlderVersionsOfThePathsKeys) {
  const Bytes file = key(file_key("/docs/a.txt", 1));
  const Bytes dir = key(dir_key("/docs/a.txt", 1));
  const Bytes link = key(symlink_key("/docs/a.txt", 1));
  const Hash32 raw_hash = blake3(as_bytes("docs//a.txt/"));
  const Bytes raw(raw_hash.begin(), raw_hash.end());
  const Bytes rewritten = key(file_key("/docs/b.txt", 1));
  const Bytes tie_lower = key(dir_key("/docs/b.txt", 1));
  const Bytes other = key(7);
  std::vector<IndexCandidate> candidates = {
      candidate(file, 100, 10, 1),       // older: deleted
      candidate(dir, 200, 10, 2),        // older: deleted
      candidate(link, 300, 10, 9),       // older: deleted
      candidate(raw, 400, 10, 4),        // the stored text's own hash: deleted
      candidate(rewritten, 900, 60, 1),  // written after the deletion: live
      candidate(tie_lower, 450, 50, 2),  // same time, before the mark: deleted
      candidate(other, 600, 10, 1),      // no mark covers it
  };
  const std::vector<DeletionMark> marks = {{"docs//a.txt/", 50, 500}, {"/docs/b.txt", 50, 500}};
  auto r = resolve_scanned_entries(candidates, 1, marks);
  ASSERT_TRUE(r.ok()) << error_of(r);
  ASSERT_EQ(r->size(), candidates.size());  // a mark removes nothing
  EXPECT_EQ(find(*r, file)->type_flags, 0x21);
  EXPECT_EQ(find(*r, dir)->type_flags, 0x22);
  EXPECT_EQ(find(*r, link)->type_flags, 0x29);
  EXPECT_EQ(find(*r, raw)->type_flags, 0x24);
  EXPECT_EQ(find(*r, rewritten)->type_flags, 0x01);
  EXPECT_EQ(find(*r, tie_lower)->type_flags, 0x22);
  EXPECT_EQ(find(*r, other)->type_flags, 0x01);

  // With equal timestamps a version at a later offset than the mark stays.
  auto later =
      resolve_scanned_entries({candidate(file, 700, 50, 1)}, 1, {{"/docs/a.txt", 50, 500}});
  EXPECT_EQ(later->front().type_flags, 0x01);
}

// Against the plain rule (a map from key to the version that stays, fed in
// scan order): keys of every length, many sharing their first eight bytes or
// differing only past them, several versions each, in key order as bytes.
TEST(ResolveScannedEntries, MatchesAMapOfTheLatestVersionsInKeyOrder) {
  std::mt19937_64 rng(20261216);
  for (int round = 0; round < 20; ++round) {
    std::vector<IndexCandidate> scanned;
    const size_t n = 1 + rng() % 3000;
    for (size_t i = 0; i < n; ++i) {
      Bytes k(rng() % 13, 0);  // 0 to 12 bytes: shorter and longer than the prefix
      for (uint8_t& b : k) b = static_cast<uint8_t>(rng() % 3);  // few values: many ties
      const uint8_t type = rng() % 4 == 0 ? 2 : 1;
      scanned.push_back(candidate(std::move(k), 1000 + i * 10, static_cast<int64_t>(rng() % 50),
                                  type, static_cast<uint32_t>(rng() % 2),
                                  static_cast<uint32_t>(i)));
    }
    std::map<Bytes, IndexCandidate> want;
    for (const IndexCandidate& c : scanned) {
      auto [it, fresh] = want.emplace(c.key, c);
      if (fresh) continue;
      const IndexCandidate& held = it->second;
      bool replace =
          c.timestamp > held.timestamp || (c.timestamp == held.timestamp && c.offset > held.offset);
      if (c.kv_type == 2 && held.kv_type == 2 &&
          (c.value_length == 0) != (held.value_length == 0)) {
        replace = c.value_length != 0;
      }
      if (replace) it->second = c;
    }
    auto r = resolve_scanned_entries(scanned, 1, {});
    ASSERT_TRUE(r.ok()) << error_of(r);
    ASSERT_EQ(r->size(), want.size()) << "round " << round;
    size_t i = 0;
    for (const auto& [k, c] : want) {
      const KvEntry& got = (*r)[i++];
      ASSERT_EQ(got.key, k) << "round " << round << ", entry " << i;
      EXPECT_EQ(got.offset, c.offset) << "round " << round << ", entry " << i;
      EXPECT_EQ(got.length, c.total_length) << "round " << round << ", entry " << i;
      EXPECT_EQ(got.type_flags, c.kv_type) << "round " << round << ", entry " << i;
    }
  }
}

TEST(ResolveScannedEntries, MarksNeedKeysOfAComputableHash) {
  auto r = resolve_scanned_entries({candidate(key(1), 100, 1)}, 2, {{"/a", 5, 200}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::InvalidHashAlgorithm);
  // Without marks no key is computed.
  EXPECT_TRUE(resolve_scanned_entries({candidate(key(1), 100, 1)}, 2, {}).ok());
}

// The block a rebuild lays down in one pass is the block the page merge
// gives for the same records buffered into an empty store: the same bytes on
// disk, the same records left over for the hot buffer.
class LayOutBlockTest : public KvStoreTest {
 protected:
  void expect_same_as_merge(const std::vector<KvEntry>& entries) {
    auto merged = create();
    for (const KvEntry& e : entries) merged->buffer_kv_entry(e);
    ASSERT_TRUE(merged->flush_to_pages().ok());
    std::vector<KvEntry> left = merged->hot_buffer().entries();
    merged->clear_hot_buffer();

    auto state = std::make_shared<test::MemFileState>();
    auto laid = DiskKVStore::create_with_entries(std::make_unique<test::MemFile>(state),
                                                 stage0_layout(), entries);
    ASSERT_TRUE(laid.ok());
    for (uint64_t b = 0; b < kStage0Buckets; ++b) {
      auto at = state->data.begin() + static_cast<std::ptrdiff_t>(kBlockAt + b * 1450);
      ASSERT_EQ(Bytes(at, at + 1450), page_on_disk(b)) << "bucket " << b;
    }
    std::vector<KvEntry> spilled = (*laid)->hot_buffer().entries();
    auto by_key = [](const KvEntry& a, const KvEntry& b) { return a.key < b.key; };
    std::sort(left.begin(), left.end(), by_key);
    std::sort(spilled.begin(), spilled.end(), by_key);
    EXPECT_EQ(spilled, left);
    EXPECT_EQ((*laid)->entry_count(), entries.size());
    for (const KvEntry& e : entries) {
      if (e.key.size() != 32) continue;  // a page holds it zero-filled to H bytes
      EXPECT_TRUE(kv_lookup_raw(*(*laid)->read_view(), e.key).has_value());
    }
  }
};

TEST_F(LayOutBlockTest, MatchesThePageMergeOfTheSameRecords) {
  struct Case {
    const char* name;
    std::vector<KvEntry> entries;
  };
  std::vector<KvEntry> spread, crowded, shuffled, short_keys;
  for (uint32_t i = 0; i < 400; ++i) spread.push_back(kv(spread_key(i), 70000 + i * 10));
  crowded = spread;
  // Bucket 7 gets 40 records more than a page holds; bucket 8 exactly 32.
  for (uint32_t i = 0; i < 72; ++i) crowded.push_back(kv(key_in_bucket(7, kStage0Buckets, i), i));
  for (uint32_t i = 0; i < 32; ++i) crowded.push_back(kv(key_in_bucket(8, kStage0Buckets, i), i));
  std::sort(crowded.begin(), crowded.end(),
            [](const KvEntry& a, const KvEntry& b) { return a.key < b.key; });
  shuffled = crowded;
  std::reverse(shuffled.begin(), shuffled.end());
  // Keys shorter than eight bytes all fall in bucket 0, whatever their order.
  short_keys = crowded;
  for (uint8_t i = 0; i < 40; ++i) short_keys.push_back(kv(Bytes{0xFF, i}, 5000 + i, 9, 0x21));
  const Case cases[] = {
      {"nothing", {}},
      {"records spread over the buckets", spread},
      {"full buckets, in key order", crowded},
      {"full buckets, out of key order", shuffled},
      {"short keys after long ones", short_keys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_ = std::make_shared<test::MemFileState>();
    expect_same_as_merge(c.entries);
  }
}

// A rebuild over a block that was mostly right leaves a page that holds its
// records already (a sound page, in its own slot order) as it is, and writes
// every other one: a page short of a record, one naming another place, one
// that fails its check, and records where none belong any more. Laid out
// with every page written, the same file gets the fresh slot order.
TEST_F(LayOutBlockTest, KeepsOnlySoundPagesThatHoldTheirRecordsAlready) {
  auto in = [](uint64_t bucket, uint32_t n, uint64_t offset) {
    return kv(key_in_bucket(bucket, kStage0Buckets, n), offset);
  };
  const std::vector<KvEntry> entries = {in(3, 1, 70000), in(3, 2, 70100), in(4, 1, 70200),
                                        in(4, 2, 70300), in(5, 1, 70400), in(5, 2, 70500),
                                        in(6, 1, 70600), in(9, 1, 70700), in(9, 2, 70800)};
  struct OldPage {
    uint64_t bucket;
    std::vector<KvEntry> slots;
    bool break_crc = false;
    bool kept = false;  // what the layout must leave as it is
  };
  const std::vector<OldPage> old_pages = {
      {3, {entries[1], entries[0]}, false, true},  // the same records, the other order
      {4, {entries[2]}},                           // one short
      {5, {entries[4], in(5, 2, 99999)}},          // one at another place
      {6, {entries[6]}, true},                     // fails its check
      {7, {in(7, 1, 71000)}},                      // nothing belongs here now
      {9, {entries[8], entries[7]}, false, true},  // the same records, the other order
  };
  for (const auto same : {DiskKVStore::SamePages::kKeep, DiskKVStore::SamePages::kWrite}) {
    const bool keep = same == DiskKVStore::SamePages::kKeep;
    SCOPED_TRACE(keep ? "keeping sound pages" : "writing every page");
    file_ = std::make_shared<test::MemFileState>();
    file_->data.assign(kLogAt, 0);
    std::map<uint64_t, Bytes> before;
    for (const OldPage& o : old_pages) {
      Bytes page = encode_page(o.slots, 32);
      if (o.break_crc) page[4] ^= 0x01;
      std::copy(page.begin(), page.end(), file_->data.begin() + kBlockAt + o.bucket * 1450);
      before[o.bucket] = page;
    }
    auto laid = DiskKVStore::create_with_entries(std::make_unique<test::MemFile>(file_),
                                                 stage0_layout(), entries, same);
    ASSERT_TRUE(laid.ok()) << error_of(laid);
    for (const OldPage& o : old_pages) {
      std::vector<KvEntry> want;
      for (const KvEntry& e : entries) {
        if (bucket_for_hash(e.key, kStage0Buckets) == o.bucket) want.push_back(e);
      }
      const Bytes fresh = want.empty() ? Bytes(1450, 0) : encode_page(want, 32);
      EXPECT_EQ(page_on_disk(o.bucket), keep && o.kept ? before[o.bucket] : fresh)
          << "bucket " << o.bucket;
    }
    for (const KvEntry& e : entries) {
      EXPECT_EQ(kv_lookup_raw(*(*laid)->read_view(), e.key), e);
    }
    EXPECT_FALSE(kv_lookup_raw(*(*laid)->read_view(), old_pages[4].slots[0].key).has_value());
    EXPECT_EQ((*laid)->entry_count(), entries.size());
  }
}

// A block laid out window after window with each window's pages encoded in
// parts on a worker pool, and from records whose keys share one buffer, is
// the block the caller alone lays out from the same KvEntry list (both in
// key order, as a rebuild gives them): the same bytes on disk and the same
// records left for the hot buffer, over a fresh block and over one that was
// mostly right already (pages kept).
TEST(LayOutBlockInParts, GivesTheBlockTheCallerAloneLaysOut) {
  fenndb::test::TempDir dir;
  const unsigned stage = 3;  // several windows, each of several parts
  const KvStageCapacity cap = kv_stage_capacity(stage, 1450);
  ASSERT_GT(cap.bucket_count, 8000u);
  const KvStoreLayout layout{1, kBlockAt, kBlockAt + cap.block_size + 4096, stage};
  auto records_of = [](std::vector<KvEntry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const KvEntry& a, const KvEntry& b) { return a.key < b.key; });
    PackedKvRecords packed;
    for (const KvEntry& e : entries) {
      packed.records.push_back({e.offset, packed.keys.size(), e.length,
                                static_cast<uint32_t>(e.key.size()), e.type_flags});
      packed.keys.insert(packed.keys.end(), e.key.begin(), e.key.end());
    }
    return std::pair(entries, packed);
  };
  std::vector<KvEntry> entries;
  for (uint32_t i = 0; i < 30000; ++i) entries.push_back(kv(spread_key(i), 70000 + i * 10));
  // 40 records in one bucket: 8 more than its page holds.
  for (uint32_t i = 0; i < 40; ++i)
    entries.push_back(kv(key_in_bucket(5000, cap.bucket_count, i), i));
  std::vector<KvEntry> changed = entries;
  for (size_t i = 0; i < changed.size(); i += 7) changed[i].offset += 1;
  changed.resize(changed.size() - 3000);
  for (uint32_t i = 0; i < 2000; ++i) changed.push_back(kv(spread_key(100000 + i), 9000 + i));

  struct Laid {
    Bytes file;
    std::vector<KvEntry> hot;
  };
  auto lay_out = [&](const std::filesystem::path& path, const std::vector<KvEntry>& list,
                     DiskKVStore::SamePages same, bool in_parts) -> Laid {
    auto file = PosixFile::open(path, {.read = true, .write = true, .create = true});
    EXPECT_TRUE(file.ok());
    WorkerPool workers(3);
    std::unique_ptr<DiskKVStore> store;
    if (in_parts) {
      const auto [sorted, packed] = records_of(list);
      auto r = DiskKVStore::create_with_records(std::move(*file), layout, packed, same, &workers);
      EXPECT_TRUE(r.ok()) << error_of(r);
      store = std::move(*r);
    } else {
      const auto [sorted, packed] = records_of(list);
      auto r = DiskKVStore::create_with_entries(std::move(*file), layout, sorted, same);
      EXPECT_TRUE(r.ok()) << error_of(r);
      store = std::move(*r);
    }
    Laid laid{Bytes(), store->hot_buffer().entries()};
    std::sort(laid.hot.begin(), laid.hot.end(),
              [](const KvEntry& a, const KvEntry& b) { return a.key < b.key; });
    EXPECT_EQ(store->entry_count(), list.size());
    for (size_t i = 0; i < list.size(); i += 97) {
      EXPECT_EQ(kv_lookup_raw(*store->read_view(), list[i].key), list[i]);
    }
    store->clear_hot_buffer();
    store.reset();
    auto back = PosixFile::open(path, {.read = true});
    laid.file.resize(static_cast<size_t>(*(*back)->size()));
    EXPECT_TRUE((*back)->read_exact_at(0, laid.file).ok());
    return laid;
  };
  const auto alone = dir.path() / "alone";
  const auto parts = dir.path() / "parts";
  const Laid fresh_alone = lay_out(alone, entries, DiskKVStore::SamePages::kKeep, false);
  const Laid fresh_parts = lay_out(parts, entries, DiskKVStore::SamePages::kKeep, true);
  ASSERT_GE(fresh_alone.hot.size(), 8u);  // and any spread key that fell there
  EXPECT_EQ(fresh_parts.hot, fresh_alone.hot);
  EXPECT_TRUE(fresh_parts.file == fresh_alone.file);
  for (const auto same : {DiskKVStore::SamePages::kKeep, DiskKVStore::SamePages::kWrite}) {
    const Laid again_alone = lay_out(alone, changed, same, false);
    const Laid again_parts = lay_out(parts, changed, same, true);
    EXPECT_EQ(again_parts.hot, again_alone.hot);
    EXPECT_TRUE(again_parts.file == again_alone.file);
  }
}

}  // namespace
}  // namespace fenndb::engine

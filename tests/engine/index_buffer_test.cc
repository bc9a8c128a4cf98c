/*
 * Follows index updates from the buffer to their stored files. An update changes a cached index,
 * marks its key dirty and counts as pending; a flush writes the dirty indexes and clears both
 * marks, either on request, when the update's policy is due, or at shutdown. The tests compare the
 * buffer's own fields with what load_field_index finds in storage. They also cover the ways out of
 * the normal path: a failed store, a latched engine, a spill and a poisoned lock.
 */
#include "engine/index_buffer.h"

#include <gtest/gtest.h>

#include "engine/batch_commit.h"
#include "file_tree_fixture.h"

namespace fenndb::engine {
namespace {

// Not due within a test, so updates stay buffered until a flush is asked for. kAlways has a wait
// of zero seconds and is due at once.
constexpr FlushPolicy kNever{262144, std::chrono::seconds(300)};
constexpr FlushPolicy kAlways{262144, std::chrono::seconds(0)};

// Most significant byte first: 900 is 0x0384 and gives six zeros, then 03 84.
Bytes be64(uint64_t v) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
  return out;
}

// Decodes standard Base64 with padding (test side only).
Bytes unbase64(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : 63;
  };
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    acc = (acc << 6) | value(c);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast keeps the 8 bits above the leftover ones, so old bits higher in `acc` do no harm.
      // For "TQ==", 19 and 16 make 1232 with 12 bits; 1232 >> 4 is 77, the letter M, and 4 bits
      // are left unused.
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

class IndexBufferTest : public FileTreeTest {
 protected:
  const IndexDefinition size_def{std::nullopt, std::nullopt, "@size", "u64", std::nullopt};
  const IndexKey size_key{"/docs", "@size", "u64"};

  EngineResult<void> update(uint64_t size, uint8_t file, const FlushPolicy& policy = kNever) {
    return buffer_index_update(e(), "/docs", "@size", size_def, {be64(size)}, Bytes(32, file), policy);
  }
  IndexBuffer& buffer() { return e().index_buffer(); }
  // Reads the index from storage, not from the buffer, so it is empty until a flush has written
  // the file.
  std::optional<FieldIndex> stored() {
    auto loaded = load_field_index(e(), size_key);
    EXPECT_TRUE(loaded.ok()) << error_of(loaded);
    return loaded.ok() ? *loaded : std::nullopt;
  }
};

TEST_F(IndexBufferTest, UpdatesOfOneIndexAreOneFlushedFile) {
  ASSERT_TRUE(update(10, 1).ok());
  ASSERT_TRUE(update(20, 2).ok());
  // Two updates of one index give one dirty key but two pending mutations, and the flush below
  // counts files, hence 1.
  EXPECT_EQ(buffer().dirty_indexes, std::set<IndexKey>{size_key});
  EXPECT_EQ(buffer().pending_mutations, 2u);
  EXPECT_FALSE(stored()) << "within the policy nothing is written";

  EXPECT_EQ(*flush_index_buffer(e()), 1u);
  EXPECT_EQ(buffer().pending_mutations, 0u);
  EXPECT_TRUE(buffer().dirty_indexes.empty());
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->values.size(), 2u);

  ASSERT_TRUE(update(30, 3).ok());
  EXPECT_EQ(*flush_index_buffer(e()), 1u) << "one file per flush";
  EXPECT_EQ(stored()->values.size(), 3u);

  const uint64_t flushes = buffer().flush_count;
  EXPECT_EQ(*flush_index_buffer(e()), 0u) << "nothing due";
  EXPECT_FALSE(*take_flush_snapshot(e(), true, std::nullopt));
  EXPECT_EQ(buffer().flush_count, flushes);
}

TEST_F(IndexBufferTest, AnUpdateFlushesWhenItsPolicyIsDue) {
  ASSERT_TRUE(update(10, 1, kNever).ok());
  EXPECT_FALSE(stored());
  ASSERT_TRUE(update(20, 2, kAlways).ok());
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->values.size(), 2u);
  ASSERT_TRUE(update(20, 3, FlushPolicy{3, std::chrono::seconds(300)}).ok());
  // The flush before this restarted the count; otherwise it would be 3 here, not 1.
  EXPECT_EQ(buffer().pending_mutations, 1u);
}

TEST_F(IndexBufferTest, AFailedStorePutsTheSnapshotBack) {
  ASSERT_TRUE(update(10, 1).ok());
  buffer().deleted_indexes.insert(IndexKey{"/docs", "@gone", "u64"});  // no file: deleting is done
  // Fails one store, so the first flush fails and the second can succeed without further setup.
  buffer().TEST_failing_stores = 1;
  EXPECT_FALSE(flush_index_buffer(e()).ok());
  EXPECT_EQ(buffer().dirty_indexes, std::set<IndexKey>{size_key});
  EXPECT_EQ(buffer().deleted_indexes.size(), 1u);
  // The count was 1 before the flush, since inserting into deleted_indexes by hand doesn't raise
  // it. Putting the snapshot back counts the deleted index as well.
  EXPECT_EQ(buffer().pending_mutations, 2u) << "one write and one delete back";
  EXPECT_FALSE(stored());

  EXPECT_EQ(*flush_index_buffer(e()), 1u);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->values.size(), 1u);
  EXPECT_TRUE(buffer().deleted_indexes.empty()) << "an index file already gone counts as deleted";
}

TEST_F(IndexBufferTest, ALatchedEngineRefusesUpdatesAndChangesNothing) {
  ASSERT_TRUE(update(10, 1).ok());
  // The failed sync during this store is what latches the engine; the update of 10 was buffered
  // before that and must survive unchanged.
  writer_plan_->fail_nth_sync(1);
  EXPECT_FALSE(store_file(e(), RequestContext::system(), "/x", bytes("x"), std::nullopt).ok());
  const std::string reason = e().check_not_latched().value_or("");
  ASSERT_FALSE(reason.empty());
  const std::string refused = EngineError::durability_failure(
      "database is read-only after serious durability failure: " + reason).debug_string();
  EXPECT_EQ(error_of(update(20, 2)), refused);
  EXPECT_EQ(buffer().pending_mutations, 1u);
  EXPECT_EQ(buffer().cached_indexes.at(size_key).values.size(), 1u);
  EXPECT_EQ(error_of(flush_index_buffer(e())), refused);
  BatchIndexContext context;
  context.engine = &e();
  context.pending = 1;
  EXPECT_EQ(error_of(flush_index_buffer_after_batch(context)), refused);
  // A refused batch flush keeps its own pending count, so the batch's work isn't taken for
  // flushed.
  EXPECT_EQ(context.pending, 1u);
}

TEST_F(IndexBufferTest, TheSpillHoldsTheBufferedIndex) {
  ASSERT_TRUE(update(10, 1).ok());
  ASSERT_TRUE(update(900, 2).ok());
  nlohmann::json spill;
  {
    // spill_index_buffer is given the buffer itself, so the caller holds the lock around it. The
    // block ends the lock before the checks.
    auto lock = lock_index_buffer(e());
    ASSERT_TRUE(lock.ok());
    auto s = spill_index_buffer(buffer(), 32);
    ASSERT_TRUE(s.ok()) << error_of(s);
    spill = *s;
  }
  EXPECT_EQ(spill["format"], "fenndb-index-buffer-spill-v1");
  EXPECT_EQ(spill["pending_mutations"], 2);
  EXPECT_EQ(spill["deletes"], nlohmann::json::array());
  ASSERT_EQ(spill["dirty_saves"].size(), 1u);
  const nlohmann::json& save = spill["dirty_saves"][0];
  EXPECT_EQ(save["parent"], "/docs");
  EXPECT_EQ(save["field_name"], "@size");
  EXPECT_EQ(save["strategy"], "u64");
  EXPECT_EQ(save["bytes_base64"]["encoding"], "base64");
  auto index = decode_field_index(unbase64(save["bytes_base64"]["data"].get<std::string>()), 32);
  ASSERT_TRUE(index.ok()) << error_of(index);
  const FieldIndex& cached = buffer().cached_indexes.at(size_key);
  EXPECT_EQ(index->entries, cached.entries);
  EXPECT_EQ(index->values, cached.values);
  EXPECT_EQ(index->table.buckets, cached.table.buckets) << "buckets rebuilt before the export";
}

TEST_F(IndexBufferTest, ShutdownFlushesTheBuffer) {
  ASSERT_TRUE(update(10, 1).ok());
  ASSERT_TRUE(e().shutdown().ok());
  // The old engine must be gone before the files are opened again. The new one starts with an
  // empty buffer, so the value found must have come from the flush in shutdown.
  engine_.reset();
  engine_ = open();
  ASSERT_TRUE(engine_);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->values.size(), 1u);
}

TEST_F(IndexBufferTest, StatisticsSumTheCachedIndexes) {
  ASSERT_TRUE(update(10, 1).ok());
  ASSERT_TRUE(buffer_index_update(e(), "/", "@path", {std::nullopt, std::nullopt, "@path", "trigram", std::nullopt},
                                  {to_bytes("/abc")}, Bytes(32, 1), kNever)
                  .ok());
  const IndexBufferStats stats = index_buffer_stats(e());
  EXPECT_EQ(stats.cached_indexes, 2u);
  // One entry from the @size index and four from the trigram index, while each index adds a single
  // value.
  EXPECT_EQ(stats.total_entries, 1u + 4u);
  EXPECT_EQ(stats.total_values, 2u);
  ASSERT_EQ(stats.largest_indexes.size(), 2u);
  EXPECT_EQ(stats.largest_indexes[0].key.strategy, "trigram");
  EXPECT_GE(stats.largest_indexes[0].estimated_bytes, stats.largest_indexes[1].estimated_bytes);
  e().index_buffer_mutex().TEST_poison();
  // With a poisoned lock the statistics come back empty instead of failing, whereas an update
  // returns the error.
  EXPECT_EQ(index_buffer_stats(e()).cached_indexes, 0u);
  EXPECT_EQ(error_of(update(1, 1)), EngineError::poisoned_lock().debug_string());
}

}  // namespace
}  // namespace fenndb::engine

/*
 * Reads stored files back, either as a stream of chunks or as whole byte strings, and checks the
 * content, the counters, the errors and how long the engine stays alive. A FileChunks reader is
 * pulled with next_chunk until it returns an ok result without a value, which marks the end;
 * file_content_bytes drains such a reader, and read_file_to_bytes starts from the path. The
 * fixture's engine_ handle is shared with readers and guards, and the last test drops and reopens
 * it.
 */
#include "engine/file_read.h"

#include <gtest/gtest.h>

#include "engine/log_entry.h"
#include "file_tree_fixture.h"

namespace fenndb::engine {
namespace {

using FileRead = FileTreeTest;

// Takes the reader by value, since counting uses it up. An ok result without a value ends the loop
// normally; an error records a test failure and returns the sizes seen so far.
std::vector<size_t> chunk_sizes(FileChunks chunks) {
  std::vector<size_t> out;
  for (;;) {
    auto c = chunks.next_chunk();
    EXPECT_TRUE(c.ok()) << error_of(c);
    if (!c.ok() || !*c) return out;
    out.push_back((*c)->size());
  }
}

TEST_F(FileRead, EveryFormOfThePathReadsTheTextFile) {
  store("docs/a.txt", "hello");
  EXPECT_EQ(list("/docs").at(0).content_type, "text/plain");
  for (std::string_view path : {"/docs/a.txt", "docs/a.txt", "/docs//a.txt/"}) {
    SCOPED_TRACE(path);
    // Read again on each round because each read moves both counters: by one read and by the five
    // bytes of "hello".
    const uint64_t reads = counter(Counter::kReads);
    const uint64_t read_bytes = counter(Counter::kBytesRead);
    EXPECT_EQ(read(path), "hello");
    EXPECT_EQ(counter(Counter::kReads), reads + 1);
    EXPECT_EQ(counter(Counter::kBytesRead), read_bytes + 5);
  }
}

TEST_F(FileRead, DirectoriesAndTheRootExistButAreNotFiles) {
  store("/docs/a.txt", "hello");
  EXPECT_EQ(error_of(engine::read_file(e(), "/docs")),
            EngineError::not_found("/docs").debug_string());
  EXPECT_EQ(error_of(engine::read_file(e(), "/")), EngineError::not_found("/").debug_string());
  // The error carries the normalized path, so the trailing slash is gone from the message.
  EXPECT_EQ(error_of(engine::read_file(e(), "/nothing/")),
            EngineError::not_found("/nothing").debug_string());
  // exists answers true for directories and the root, although read_file reports the same paths as
  // not found.
  for (auto [path, expected] : std::vector<std::pair<std::string_view, bool>>{
           {"/docs", true}, {"/", true}, {"/docs/a.txt", true}, {"/nothing", false}}) {
    EXPECT_EQ(*exists(e(), path), expected) << path;
  }
}

TEST_F(FileRead, ChunksComeInFileOrderAndAnEmptyFileEndsAtOnce) {
  const Bytes data = varied_bytes(600000);
  ASSERT_TRUE(store_file(e(), RequestContext::system(), "/big", data, std::nullopt).ok());
  store("/empty", "");
  // 600000 is 2 * 262144 + 75712. The last chunk keeps its real length and is not padded.
  EXPECT_EQ(chunk_sizes(*engine::read_file(e(), "/big")),
            (std::vector<size_t>{262144, 262144, 75712}));
  EXPECT_TRUE(chunk_sizes(*engine::read_file(e(), "/empty")).empty());
  EXPECT_EQ(*read_file_to_bytes(e(), "/big"), data);
}

TEST_F(FileRead, MissingChunkEndsTheStreamWithItsKey) {
  auto stored =
      store_file(e(), RequestContext::system(), "/big", varied_bytes(600000), std::nullopt);
  ASSERT_TRUE(stored.ok());
  const Bytes second = stored->chunk_hashes[1];
  // Only the chunk entry goes; the file record stays and still names it. Opening the reader
  // therefore succeeds, and the loss shows when the stream reaches that chunk.
  ASSERT_TRUE(e().mark_entry_deleted(second).ok());
  FileChunks chunks = *engine::read_file(e(), "/big");
  EXPECT_TRUE(chunks.next_chunk().ok());
  const std::string missing =
      EngineError::not_found("Chunk not found: " + to_hex(second)).debug_string();
  EXPECT_EQ(error_of(chunks.next_chunk()), missing);
  EXPECT_TRUE(chunks.next_chunk().ok());  // the position moved past the failed one
  // Reading the whole file gives the error and no partial content.
  EXPECT_EQ(error_of(read_file_to_bytes(e(), "/big")), missing);
}

TEST_F(FileRead, ReaderMadeBeforeAStoreKeepsTheOldVersion) {
  store("/doc", "old content");
  // The reader is opened before the path is stored again, and must not pick up the newer record
  // when it is drained later.
  FileChunks before = *engine::read_file(e(), "/doc");
  store("/doc", "new content");
  auto old = file_content_bytes(std::move(before));
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(std::string(old->begin(), old->end()), "old content");
  EXPECT_EQ(read("/doc"), "new content");
}

TEST_F(FileRead, ZstdChunkFromAnotherWriterReadsBackDecompressed) {
  const std::string text(5000, 'z');
  FileRecord r = store("/z", text);
  Bytes packed = *compress_zstd(as_bytes(text), 3);
  ASSERT_LT(packed.size(), text.size());
  // Replaces the value under the same key, which is still the hash of the plain text. 5000 bytes
  // fit in one chunk, so this entry is the whole file and the read has to decompress it.
  ASSERT_TRUE(
      e().store_entry(EntryType::Chunk, r.chunk_hashes[0], packed, EntryOptions{.compression = 1})
          .ok());
  EXPECT_EQ(read("/z"), text);
}

// Readers and guards keep the engine alive: the caller's handle may go
// first, and the engine is released (its file closed, its lock let go) when
// the last of them ends.
TEST_F(FileRead, ReadersAndGuardsOutliveTheCallersHandle) {
  const Bytes data = varied_bytes(600000);
  ASSERT_TRUE(store_file(e(), RequestContext::system(), "/big", data, std::nullopt).ok());
  // A weak pointer observes the engine without keeping it alive.
  std::weak_ptr<StorageEngine> watch = engine_;

  auto reader = engine::read_file(e(), "/big");
  ASSERT_TRUE(reader.ok()) << error_of(reader);
  engine_.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(*file_content_bytes(std::move(*reader)), data);
  // The content was moved out above, but the result object still holds the moved-from reader.
  // Assigning an error destroys it, and with it the last hold on the engine.
  reader = unexpected(EngineError::not_found("gone"));
  EXPECT_TRUE(watch.expired());

  engine_ = open();
  ASSERT_TRUE(engine_);
  watch = engine_;
  {
    auto tx = engine_->begin_transaction();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(engine_->store_entry(EntryType::FileRecord, key_of(1), to_bytes("v")).ok());
    // Declared after the transaction, so it is destroyed before it when the block ends.
    auto head = engine_->lock_head();  // nested in the transaction
    ASSERT_TRUE(head.ok());
    engine_.reset();
    ASSERT_FALSE(watch.expired());
    // The commit works on an engine that only the two guards still hold.
    EXPECT_TRUE(tx->commit().ok());
  }
  EXPECT_TRUE(watch.expired());

  engine_ = open();
  ASSERT_TRUE(engine_);
  // Read from a reopened engine, so the value must have reached the file and not just the old
  // engine's memory.
  auto back = engine_->get_entry(key_of(1));
  ASSERT_TRUE(back.ok() && back->has_value()) << error_of(back);
  EXPECT_EQ((*back)->value, to_bytes("v"));
  EXPECT_EQ(*read_file_to_bytes(e(), "/big"), data);
}

}  // namespace
}  // namespace fenndb::engine

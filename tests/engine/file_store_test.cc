/*
 * Stores files and checks what each store leaves behind: chunks keyed by their hash, file records,
 * directory listings, counters and events. Tests write through the fixture's store or through
 * store_file with a request context, then inspect the result with list, read and get_entry. Where
 * a store must be refused, they compare the writer offset or the head from before and after to
 * show that nothing was written or linked. The last two tests run several threads on one engine,
 * and the final one also reopens it to see what reached the file.
 */
#include "engine/file_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "engine/entry_keys.h"
#include "engine/metrics.h"
#include "file_tree_fixture.h"

namespace fenndb::engine {
namespace {

using FileStore = FileTreeTest;

// The content hash expected in a record: plain BLAKE3 over the whole data, in the vector form that
// records use. Chunk keys are computed by chunk_hash instead, so the two are checked separately.
Bytes blake3_bytes(ByteView data) { return key_bytes(blake3(data)); }

TEST_F(FileStore, DataIsCutIntoFixedChunksStoredUnderTheirHash) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  };
  // The sizes sit around the chunk limit of 262144: exactly one full chunk, then one byte more,
  // which becomes a chunk of its own. Empty data has no chunks.
  const Case cases[] = {
      {0, {}},
      {262144, {262144}},
      {262145, {262144, 1}},
      {600000, {262144, 262144, 75712}},
  };
  uint64_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // A new seed for each size keeps the cases from sharing chunks. A chunk already stored counts
    // as deduplicated and would not raise kChunks.
    const Bytes data = varied_bytes(c.size, seed++);
    const uint64_t chunks_before = counter(Counter::kChunks);
    auto r =
        store_file(e(), RequestContext::system(), fmt::format("/f{}", c.size), data, std::nullopt);
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(r->size, c.size);
    EXPECT_EQ(r->content_hash, blake3_bytes(data));
    ASSERT_EQ(r->chunk_hashes.size(), c.chunks.size());
    EXPECT_EQ(counter(Counter::kChunks) - chunks_before, c.chunks.size());
    size_t at = 0;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      // at is the running sum of the chunk sizes before this one, so each stored chunk is compared
      // with its own slice of the data.
      const ByteView piece = ByteView(data).subspan(at, c.chunks[i]);
      EXPECT_EQ(r->chunk_hashes[i], key_bytes(*chunk_hash(piece, 1)));
      auto stored = e().read_chunk_verified(r->chunk_hashes[i]);
      ASSERT_TRUE(stored.ok() && stored->has_value());
      EXPECT_EQ(**stored, Bytes(piece.begin(), piece.end()));
      at += c.chunks[i];
    }
  }
}

TEST_F(FileStore, EmptyDataStoresNoChunkAndHashesToBlake3OfNothing) {
  const uint64_t offset = e().TEST_writer_offset();
  FileRecord r = store("/e", "");
  EXPECT_TRUE(r.chunk_hashes.empty());
  EXPECT_EQ(r.size, 0u);
  EXPECT_EQ(r.content_hash, blake3_bytes({}));
  EXPECT_EQ(r.content_type, "application/octet-stream");
  // No chunk entry among what was written: only records and directories.
  std::vector<KeyValue> chunks = *e().entries_by_type(kv_type_code(EntryType::Chunk));
  EXPECT_TRUE(chunks.empty());
  // The writer still moved forward, since the record and its directory entries are written even
  // without a chunk.
  EXPECT_GT(e().TEST_writer_offset(), offset);
}

TEST_F(FileStore, SameDataAtTwoPathsAddsNoChunk) {
  const Bytes data = varied_bytes(600000);
  ASSERT_TRUE(store_file(e(), RequestContext::system(), "/a", data, std::nullopt).ok());
  const uint64_t chunks = counter(Counter::kChunks);
  const uint64_t dedup = counter(Counter::kChunksDeduplicated);
  const size_t chunk_entries = e().entries_by_type(kv_type_code(EntryType::Chunk))->size();
  ASSERT_TRUE(store_file(e(), RequestContext::system(), "/b", data, std::nullopt).ok());
  EXPECT_EQ(counter(Counter::kChunks), chunks);
  // 600000 bytes make three chunks, and all three were already there from the store at /a.
  EXPECT_EQ(counter(Counter::kChunksDeduplicated), dedup + 3);
  EXPECT_EQ(e().entries_by_type(kv_type_code(EntryType::Chunk))->size(), chunk_entries);
  EXPECT_EQ(*read_file_to_bytes(e(), "/b"), data);
}

TEST_F(FileStore, RootPathsAreRefusedBeforeAnythingIsWritten) {
  auto& timings = metrics::histogram(kFileStoreDurationSeconds);
  // Different spellings that all normalize to the root: an empty path, a step back up, a lone dot
  // and surrounding spaces.
  for (std::string_view path : {"/", "", "/x/..", "./", "  /  "}) {
    SCOPED_TRACE(path);
    const uint64_t offset = e().TEST_writer_offset();
    // Compared as a difference, because the histogram keeps counting from one round to the next.
    const uint64_t timed = timings.snapshot().count;
    auto r = store_file(e(), RequestContext::system(), path, bytes("x"), std::nullopt);
    EXPECT_EQ(error_of(r), invalid_input("Cannot store at root path"));
    EXPECT_EQ(e().TEST_writer_offset(), offset);
    EXPECT_EQ(timings.snapshot().count, timed + 1);  // failures are timed too
  }
}

TEST_F(FileStore, HelloAtDocsIsTextListedUnderItsParentWithOneEvent) {
  EventSink sink = make_event_sink(8);
  // Subscribed before the store, so the subscriber is already there when the event is sent.
  EventSubscriber sub = sink->subscribe();
  RequestContext alice{"alice", std::nullopt, sink};
  auto r = store_file(e(), alice, "docs/a.txt", bytes("hello"), std::nullopt);
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(r->path, "/docs/a.txt");
  EXPECT_EQ(r->content_type, "text/plain");
  // The caller stored only the file; the missing directory was created and linked into the root
  // along the way.
  EXPECT_EQ(names_of(list("/")), std::vector<std::string>{"docs"});
  EXPECT_EQ(names_of(list("/docs")), std::vector<std::string>{"a.txt"});

  std::optional<EngineEvent> ev = sub.try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event_type, "entries_created");
  EXPECT_EQ(ev->user_id, "alice");
  ASSERT_EQ(ev->payload["entries"].size(), 1u);
  const EventJson& entry = ev->payload["entries"][0];
  EXPECT_EQ(entry["path"], "/docs/a.txt");
  EXPECT_EQ(entry["entry_type"], "file");
  EXPECT_EQ(entry["size"], 5);
  EXPECT_EQ(entry["hash"], to_hex(blake3(as_bytes("hello"))));
  // The path is new, so there is no earlier content whose hash could be given.
  EXPECT_FALSE(entry.contains("previous_hash"));
  // A second receive finds nothing: the file gives one event, and creating /docs gives none of its
  // own.
  EXPECT_FALSE(sub.try_recv());

  const RequestContext system = RequestContext::system();
  EXPECT_EQ(system.user_id, "system");
  EXPECT_FALSE(system.event_sink);
}

TEST_F(FileStore, EventsGoOutOnlyAfterTheWriteSucceeded) {
  EventSink sink = make_event_sink(8);
  EventSubscriber sub = sink->subscribe();
  RequestContext ctx{"alice", std::nullopt, sink};
  store("/dir/x", "1");
  // Refused: a directory lives at the path.
  EXPECT_FALSE(store_file(e(), ctx, "/dir", bytes("2"), std::nullopt).ok());
  // Written, but the commit cannot make it durable: the caller sees the failure.
  writer_plan_->fail_nth_sync(1);
  auto r = store_file(e(), ctx, "/y", bytes("3"), std::nullopt);
  EXPECT_TRUE(!r.ok() && r.error().is(EngineError::Kind::DurabilityFailure)) << error_of(r);
  // One check covers both failures: neither the refused store nor the one whose sync failed may
  // have left an event.
  EXPECT_FALSE(sub.try_recv());
}

TEST_F(FileStore, StoringAgainKeepsCreatedAtAndMovesTheCounters) {
  FileRecord first = store("/docs/a.txt", "hello");
  const uint64_t files = counter(Counter::kLiveFiles);
  const uint64_t logical = counter(Counter::kLogicalBytes);
  const uint64_t writes = counter(Counter::kWrites);
  FileRecord second = store("/docs/a.txt", "hi");
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_GE(second.updated_at, first.updated_at);
  // Replacing a file does not count as another live file.
  EXPECT_EQ(counter(Counter::kLiveFiles), files);
  // From "hello" to "hi" is 2 - 5 = -3. The third store is measured from the same starting point:
  // 11 - 5 = +6.
  EXPECT_EQ(counter(Counter::kLogicalBytes), logical - 3);
  EXPECT_EQ(counter(Counter::kWrites), writes + 1);
  store("/docs/a.txt", "hello world");
  EXPECT_EQ(counter(Counter::kLogicalBytes), logical + 6);
  EXPECT_EQ(names_of(list("/docs")), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(read("/docs/a.txt"), "hello world");
}

TEST_F(FileStore, SystemPathsAreFlaggedAndNeverLinkedIntoTheRoot) {
  store("/docs/a.txt", "hello");
  const Bytes head_before = head();
  FileRecord r = store("/.fenndb-config/indexes.json", "{\"x\":1}");
  // The head did not move, so the root directory was not rewritten for the system path.
  EXPECT_EQ(head(), head_before);
  EXPECT_EQ(names_of(list("/")), std::vector<std::string>{"docs"});
  // Leaving it out of the root hides the directory only from the root's listing; it can still be
  // listed by its own path.
  EXPECT_EQ(names_of(list("/.fenndb-config")), std::vector<std::string>{"indexes.json"});
  auto chunk = e().get_entry(r.chunk_hashes.at(0));
  ASSERT_TRUE(chunk.ok() && chunk->has_value());
  // The chunk and the record both carry the flag, while the ordinary file at the end has 0.
  EXPECT_EQ((*chunk)->header.flags, 1);
  auto record = e().get_entry(*file_key("/.fenndb-config/indexes.json", 1));
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_EQ((*record)->header.flags, 1);
  EXPECT_EQ((*record)->header.entry_version, 1);
  auto plain = e().get_entry(*file_key("/docs/a.txt", 1));
  EXPECT_EQ((*plain)->header.flags, 0);
}

TEST_F(FileStore, GivenContentTypeIsKeptUnlessItSaysNothing) {
  struct Case {
    std::optional<std::string_view> given;
    std::string_view data;
    std::string_view stored;
  };
  // An empty type or the generic application/octet-stream is treated as no answer, so the type is
  // worked out from the data. The last row gives its length because the text starts with a zero
  // byte, at which a plain literal would end.
  const Case cases[] = {
      {"image/png", "plain words", "image/png"},
      {"application/octet-stream", "hello\n", "text/plain"},
      {"", "hello\n", "text/plain"},
      {std::nullopt, std::string_view("\x00\x01\x02", 3), "application/octet-stream"},
  };
  int i = 0;
  for (const Case& c : cases) {
    FileRecord r = store(fmt::format("/t{}", i++), c.data, c.given);
    EXPECT_EQ(r.content_type, std::string(c.stored)) << c.data;
  }
}

TEST_F(FileStore, UpsertFillsAnEmptyContentHashAndRefusesAWrongLength) {
  FileRecord stored = store("/a", "chunk data");
  // upsert_file_record is called directly here, so the test opens the transaction that store_file
  // would not need from its caller.
  auto tx = e().begin_transaction();
  ASSERT_TRUE(tx.ok());
  FileWrite w;
  w.path = "/copy";
  // Only the chunk list is given. With content_hash left empty the upsert has to read the chunks
  // and hash their content.
  w.chunk_hashes = stored.chunk_hashes;
  w.content_type = "text/plain";
  w.size = stored.size;
  auto filled = upsert_file_record(e(), w);
  ASSERT_TRUE(filled.ok()) << error_of(filled);
  EXPECT_EQ(filled->record.content_hash, blake3_bytes(as_bytes("chunk data")));
  EXPECT_FALSE(filled->existed);

  w.content_hash = Bytes(16, 7);
  EXPECT_EQ(
      error_of(upsert_file_record(e(), w)),
      invalid_input("FileRecord content hash length 16 does not match expected hash length 32"));

  // Emptied again so that the hash is computed and the length check just tested does not get in
  // the way.
  w.content_hash.clear();
  w.path = "/a";
  w.created_at = 1000;
  auto replaced = upsert_file_record(e(), w);
  ASSERT_TRUE(replaced.ok());
  EXPECT_TRUE(replaced->existed);
  EXPECT_EQ(replaced->previous_size, stored.size);
  EXPECT_EQ(replaced->record.created_at, 1000);  // keep_created_at is off

  // No chunk is stored under this key. The empty content hash forces the chunks to be read, which
  // is how the missing one is found.
  w.chunk_hashes.push_back(Bytes(32, 9));
  EXPECT_EQ(error_of(upsert_file_record(e(), w)),
            EngineError::not_found("Chunk not found while computing file content hash: " +
                                   to_hex(Bytes(32, 9)))
                .debug_string());
}

TEST_F(FileStore, RegressionFileOverADirectoryOrUnderAFileIsRefused) {
  store("/docs/a.txt", "hello");
  store("/f", "file");
  const Bytes head_before = head();
  struct Case {
    std::string_view path;
    std::string_view error;
  };
  // A file may not replace a directory, and nothing may be stored below a file. In the last row
  // the immediate parent /f/deeper does not exist, so the search has to go on upward and the error
  // names /f.
  const Case cases[] = {
      {"/docs", "A directory exists at path: /docs"},
      {"/f/child", "Parent path is a file: /f"},
      {"/f/deeper/child", "Parent path is a file: /f"},
  };
  for (const Case& c : cases) {
    auto r = store_file(e(), RequestContext::system(), c.path, bytes("x"), std::nullopt);
    EXPECT_EQ(error_of(r), EngineError::already_exists(std::string(c.error)).debug_string());
  }
  EXPECT_EQ(head(), head_before);
  EXPECT_EQ(names_of(list("/")), (std::vector<std::string>{"docs", "f"}));
  EXPECT_EQ(read("/f"), "file");
}

TEST_F(FileStore, RegressionPathOrTypeNotUtf8IsRefusedBeforeItCorruptsItsParent) {
  store("/docs/a.txt", "hello");
  const uint64_t offset = e().TEST_writer_offset();
  // The hex escape ends at the dot, which is no hex digit, so the name starts with the single byte
  // FF.
  auto bad_path =
      store_file(e(), RequestContext::system(), "/docs/\xff.txt", bytes("x"), std::nullopt);
  EXPECT_EQ(error_of(bad_path), invalid_input("Path is not valid UTF-8"));
  auto bad_type = store_file(e(), RequestContext::system(), "/docs/b.txt", bytes("x"),
                             std::string_view("text/\xfe"));
  EXPECT_EQ(error_of(bad_type), invalid_input("Content type is not valid UTF-8"));
  // Neither attempt moved the writer, so the data was not stored before the texts were checked.
  EXPECT_EQ(e().TEST_writer_offset(), offset);
  EXPECT_EQ(names_of(list("/docs")), std::vector<std::string>{"a.txt"});
}

TEST_F(FileStore, PathDeeperThanTheClimbIsRefusedBeforeAnythingIsWritten) {
  std::string deep;
  // Two characters for each segment give 1000 segments; adding "/f" makes 1001, one too many.
  for (int i = 0; i < 1000; ++i) deep += "/d";
  const uint64_t offset = e().TEST_writer_offset();
  auto r = store_file(e(), RequestContext::system(), deep + "/f", bytes("x"), std::nullopt);
  EXPECT_EQ(error_of(r), invalid_input("Directory depth exceeds maximum of 1000 levels"));
  EXPECT_EQ(e().TEST_writer_offset(), offset);
  // 1,000 segments are the most a path may have.
  store(deep, "deepest");
  EXPECT_EQ(read(deep), "deepest");
  // Dropping the last two characters removes one "/d" and leaves the parent directory.
  EXPECT_EQ(names_of(list(deep.substr(0, deep.size() - 2))), std::vector<std::string>{"d"});
}

}  // namespace
}  // namespace fenndb::engine

namespace fenndb::engine {
namespace {

TEST_F(FileStore, ConcurrentStoresIntoOneDirectoryAreAllListedWhileReadersList) {
  constexpr int kWriters = 4;
  constexpr int kEach = 40;
  std::atomic<bool> done{false};
  std::atomic<int> reader_failures{0};
  std::thread reader([&] {
    size_t seen = 0;
    while (!done) {
      auto listed = list_directory(e(), "/shared");
      if (!listed.ok()) continue;  // not created yet
      // Files are only added, so a listing shorter than the one before would mean that the reader
      // saw a directory with entries missing.
      if (listed->size() < seen) ++reader_failures;
      seen = listed->size();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the thread is already running.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto r = store_file(e(), RequestContext::system(), fmt::format("/shared/w{}-{}", w, i),
                            bytes(fmt::format("{}:{}", w, i)), std::nullopt);
        EXPECT_TRUE(r.ok()) << error_of(r);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  // Set after all writers have ended, so the reader lists during the whole run; it must be set
  // before the join below, or the reader would never stop.
  done = true;
  reader.join();
  EXPECT_EQ(reader_failures, 0);
  // 4 * 40 = 160 names. Two stores that both rewrote /shared from the same old listing would lose
  // one of them.
  EXPECT_EQ(list("/shared").size(), static_cast<size_t>(kWriters * kEach));
  EXPECT_EQ(read("/shared/w3-39"), "3:39");
}

// Another thread's transaction that writes the same chunk and is then
// abandoned takes its writes with it: a store made meanwhile must not have
// counted on that chunk.
TEST_F(FileStore, AChunkOfAnAbandonedTransactionIsNotReusedByAConcurrentStore) {
  // 1000 bytes fit in one chunk, so the key below is that of the file's only chunk.
  const Bytes data = varied_bytes(1000);
  const Hash32 hash = *chunk_hash(data, e().hash_algorithm());
  const Bytes key(hash.begin(), hash.end());
  // Filled by the other thread and read only after the join, so it needs no lock.
  std::optional<EngineResult<FileRecord>> stored;
  // Declared outside the block so that it can be joined after the transaction has ended. Joining
  // inside could wait forever on a store that itself waits for the transaction.
  std::thread other;
  {
    auto tx = e().begin_transaction();
    ASSERT_TRUE(tx.ok());
    // Same key and data as the store about to start, but valid only if this transaction commits,
    // which it does not.
    ASSERT_TRUE(e().store_entry(EntryType::Chunk, key, data).ok());
    other = std::thread([&] {
      stored.emplace(store_file(e(), RequestContext::system(), "/a", data, std::nullopt));
    });
    // Time for the store to reach the head lock (or, before, the chunk).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }  // abandoned
  other.join();
  ASSERT_TRUE(stored && stored->ok()) << (stored ? error_of(*stored) : "no result");
  // Compared inside EXPECT_TRUE so that a failure does not print a thousand raw bytes.
  EXPECT_TRUE(read("/a") == as_text(data));
  // Reopening drops what the engine held in memory, so the second read shows that the chunk itself
  // is in the file and the record does not point at an abandoned write.
  engine_.reset();
  engine_ = open();
  ASSERT_TRUE(engine_);
  EXPECT_TRUE(read("/a") == as_text(data));
}

}  // namespace
}  // namespace fenndb::engine

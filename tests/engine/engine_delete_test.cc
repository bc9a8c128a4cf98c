/*
 * Deletes files through delete_path and checks the traces left: listings, reads, counters, the
 * event sent to the caller's sink, the deletion record and the automatic snapshot. del() runs as
 * the system context, while tests that look at events build a context around their own sink and
 * subscribe before the call. A refused delete is shown to write nothing by comparing the writer
 * offset before and after. Tests that look up a deletion record pin the clock first, because the
 * time is part of its key.
 */
#include "engine/engine_delete.h"

#include <gtest/gtest.h>

#include "engine/deletion_record.h"
#include "engine/event_sink.h"
#include "engine/snapshot_ops.h"
#include "file_tree_fixture.h"

namespace fenndb::engine {
namespace {

class DeletePathTest : public FileTreeTest {
 protected:
  EngineResult<void> del(std::string_view path) {
    return delete_path(e(), RequestContext::system(), path);
  }
  // The deletion entry written for `path` at `at`.
  std::optional<StoredEntry> deletion_entry(std::string_view path, int64_t at) {
    // The key is built from the path and the time of the deletion, so a caller must pin the engine
    // clock and pass the same value as `at`, or the lookup finds nothing.
    auto entry = e().get_entry(key_bytes(*deletion_key(path, at, 1)));
    EXPECT_TRUE(entry.ok()) << error_of(entry);
    return entry.ok() ? *entry : std::nullopt;
  }
  size_t snapshot_count() {
    auto s = list_snapshots(e());
    EXPECT_TRUE(s.ok()) << error_of(s);
    return s.ok() ? s->size() : 0;
  }
};

TEST_F(DeletePathTest, DeletedFileLeavesListingReadsAndCounters) {
  store("/docs/a.txt", "hello", "text/plain");
  store("/docs/b.txt", "other");
  // Baselines are taken after both stores, so the differences below belong to the delete alone:
  // one file and the 5 bytes of "hello".
  const uint64_t files = counter(Counter::kLiveFiles);
  const uint64_t bytes_before = counter(Counter::kLogicalBytes);
  const uint64_t writes = counter(Counter::kWrites);
  EventSink sink = make_event_sink(8);
  EventSubscriber sub = sink->subscribe();
  const RequestContext alice{"alice", std::nullopt, sink};

  ASSERT_TRUE(delete_path(e(), alice, "/docs/a.txt").ok());

  EXPECT_EQ(names_of(list("/docs")), std::vector<std::string>{"b.txt"});
  auto gone = read_file_to_bytes(e(), "/docs/a.txt");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().to_string(), "Not found: /docs/a.txt");
  EXPECT_EQ(read("/docs/b.txt"), "other");
  EXPECT_EQ(counter(Counter::kLiveFiles), files - 1);
  EXPECT_EQ(counter(Counter::kLogicalBytes), bytes_before - 5);
  EXPECT_EQ(counter(Counter::kWrites), writes + 2);  // the automatic snapshot, the deletion

  auto event = sub.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_type, "entries_deleted");
  EXPECT_EQ(event->user_id, "alice");
  ASSERT_EQ(event->payload["entries"].size(), 1u);
  const EventJson& entry = event->payload["entries"][0];
  EXPECT_EQ(entry["path"], "/docs/a.txt");
  EXPECT_EQ(entry["entry_type"], "file");
  EXPECT_EQ(entry["content_type"], "text/plain");
  EXPECT_EQ(entry["size"], 5);
  EXPECT_EQ(entry["hash"], to_hex(blake3(as_bytes("hello"))));
  EXPECT_FALSE(entry.contains("previous_hash"));
  // The automatic snapshot taken by the same call sends no event of its own to this sink.
  EXPECT_FALSE(sub.try_recv());
}

TEST_F(DeletePathTest, WritesTheDeletionRecordOnceThenNotFound) {
  e().TEST_set_clock([] { return 1000; });
  store("/a", "x");
  ASSERT_TRUE(del("/a").ok());

  std::optional<StoredEntry> entry = deletion_entry("/a", 1000);
  ASSERT_TRUE(entry);
  // Little-endian: 0200 is the path length 2, 2f61 is "/a", e803000000000000 is the pinned time
  // 1000 (0x3e8), and two zero bytes end the value.
  EXPECT_EQ(to_hex(entry->value), "02002f61e8030000000000000000");
  EXPECT_EQ(entry->header.entry_type, static_cast<uint8_t>(EntryType::DeletionRecord));
  EXPECT_EQ(entry->header.flags, 0);
  EXPECT_EQ(entry->header.compression, 0);
  EXPECT_EQ(entry->header.entry_version, 0);

  const uint64_t end = e().TEST_writer_offset();
  auto again = del("/a");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "Not found: /a");
  EXPECT_EQ(e().TEST_writer_offset(), end);
}

TEST_F(DeletePathTest, SystemPathGetsFlagsAndNoSnapshot) {
  e().TEST_set_clock([] { return 5000; });
  store("/.fenndb-config/x.json", "{}");
  store("/docs/y", "y");
  // Taken after both stores; since the system delete must leave the head alone, the same value
  // also serves below as the root the snapshot has to record.
  const Bytes head_before = head();

  ASSERT_TRUE(del("/.fenndb-config/x.json").ok());
  std::optional<StoredEntry> system = deletion_entry("/.fenndb-config/x.json", 5000);
  ASSERT_TRUE(system);
  EXPECT_EQ(system->header.flags, kDeletionSystemPathFlags);
  EXPECT_EQ(snapshot_count(), 0u);
  EXPECT_EQ(head(), head_before);  // the system tree is not linked into the root

  ASSERT_TRUE(del("/docs/y").ok());
  std::optional<StoredEntry> user = deletion_entry("/docs/y", 5000);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->header.flags, 0);
  auto snapshots = list_snapshots(e());
  ASSERT_TRUE(snapshots.ok());
  ASSERT_EQ(snapshots->size(), 1u);
  // Taken before the deletion changed anything: it still records the file.
  EXPECT_EQ((*snapshots)[0].root_hash, head_before);
  EXPECT_EQ((*snapshots)[0].name, "auto-pre-delete 1970-01-01 00:00:05.000");
  EXPECT_EQ((*snapshots)[0].metadata.at("type"), "auto");
}

TEST_F(DeletePathTest, WhatIsNotALiveFileIsNotFoundAndUntouched) {
  store("/docs/a.txt", "a");
  // Stored straight into the engine under a symlink key, so something exists at this path but no
  // file record for the delete to find.
  ASSERT_TRUE(
      e().store_entry(EntryType::Symlink, key_bytes(*symlink_key("/ln", 1)), bytes("not read"))
          .ok());
  EventSink sink = make_event_sink(8);
  EventSubscriber sub = sink->subscribe();
  const RequestContext ctx{"bob", std::nullopt, sink};
  struct Case {
    const char* path;
    const char* error;
  };
  const Case cases[] = {
      {"/docs", "Not found: /docs"},   // a directory
      {"/", "Not found: /"},           // the root
      {"/ln", "Not found: /ln"},       // a symlink
      {"/nope/", "Not found: /nope"},  // never stored
      {"docs/a.txt/b", "Not found: /docs/a.txt/b"},
  };
  for (const Case& c : cases) {
    const uint64_t end = e().TEST_writer_offset();
    const Bytes head_before = head();
    auto r = delete_path(e(), ctx, c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(e().TEST_writer_offset(), end) << c.path;
    EXPECT_EQ(head(), head_before) << c.path;
  }
  EXPECT_FALSE(sub.try_recv());
  EXPECT_EQ(snapshot_count(), 0u);
  EXPECT_EQ(read("/docs/a.txt"), "a");
}

TEST_F(DeletePathTest, PathIsNormalisedFirst) {
  store("/docs/a.txt", "a");
  // Normalising adds the leading slash, merges the double one and drops the trailing one, which
  // gives /docs/a.txt.
  ASSERT_TRUE(del("docs//a.txt/").ok());
  EXPECT_TRUE(list("/docs").empty());
  EXPECT_FALSE(read_file_to_bytes(e(), "/docs/a.txt").ok());
}

TEST_F(DeletePathTest, CountersStopAtZero) {
  store("/a", "abc");
  // Set lower than the file accounts for: 1 logical byte minus 3 would wrap round in a uint64_t,
  // so the subtraction has to stop at 0.
  e().counters()->set(Counter::kLiveFiles, 0);
  e().counters()->set(Counter::kLogicalBytes, 1);
  ASSERT_TRUE(del("/a").ok());
  EXPECT_EQ(counter(Counter::kLiveFiles), 0u);
  EXPECT_EQ(counter(Counter::kLogicalBytes), 0u);
}

TEST_F(DeletePathTest, RunsInsideTheCallersTransaction) {
  store("/a", "1");
  store("/b", "2");
  {
    auto tx = e().begin_transaction();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(del("/a").ok());
    ASSERT_TRUE(del("/b").ok());
    // Each delete must close whatever it opened itself: depth 1 means just the caller's
    // transaction is still open, and its commit decides.
    EXPECT_EQ(e().TEST_transaction_depth(), 1u);
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_TRUE(list("/").empty());
}

TEST_F(DeletePathTest, DeletionSurvivesReopen) {
  store("/docs/a.txt", "a");
  store("/docs/b.txt", "b");
  ASSERT_TRUE(del("/docs/a.txt").ok());
  // Released before the reopen, because the assignment alone would run open() while this fixture
  // still held the old engine.
  engine_.reset();
  engine_ = open();
  ASSERT_TRUE(engine_);
  EXPECT_EQ(names_of(list("/docs")), std::vector<std::string>{"b.txt"});
  EXPECT_FALSE(read_file_to_bytes(e(), "/docs/a.txt").ok());
  EXPECT_EQ(counter(Counter::kLiveFiles), 1u);
}

TEST_F(DeletePathTest, StoringAgainMakesANewLiveFile) {
  store("/a", "old");
  ASSERT_TRUE(del("/a").ok());
  // The earlier deletion record must not hide this later store, and the name must be listed once,
  // not twice.
  store("/a", "new");
  EXPECT_EQ(read("/a"), "new");
  EXPECT_EQ(names_of(list("/")), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace fenndb::engine

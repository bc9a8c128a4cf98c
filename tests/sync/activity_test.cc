/*
 * Exercises the per-relationship activity history kept in the state database. Storing an event
 * writes a document of its own and updates an index of the newest hundred; listing reads that
 * index and rebuilds it from the documents when it is missing. Progress events are the exception
 * and stay in memory. The fixture tests share one database handle with the log, so they can
 * inspect or damage its documents directly.
 */
#include "sync/activity.h"

#include <string>
#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_util/temp_dir.h"
#include "sync/activity_summary.h"

namespace fenndb::sync {
namespace {

using records::SyncEvent;

// Id and timestamp have no defaults because they decide both the sort order and the record's key.
SyncEvent ev(std::string id, int64_t ts, std::string type = "pull", std::string rel = "r1") {
  SyncEvent e;
  e.id = std::move(id);
  e.relationship_id = std::move(rel);
  e.relationship_name = "Docs";
  e.event_type = std::move(type);
  e.summary = "s";
  e.timestamp = ts;
  return e;
}

std::vector<std::string> ids(const std::vector<SyncEvent>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.id);
  return out;
}

class ActivityLogTest : public ::testing::Test {
 protected:
  // Declaration order matters: the folder must exist before the database opens in it, and the log
  // needs the open database. Destruction runs the other way round.
  fenndb::test::TempDir dir;
  client::StateDb db = *client::open_state_db(dir.path() / "state.fenndb");
  ActivityLog log{db};
};

// Newest first, with equal times ordered by id descending, so "bb" comes before "b". Of the two
// "c" events the one at time 3 survives and the one at 1 goes. The cut comes last, so duplicates
// take up no places.
TEST(NormalizeActivity, SortsDedupsAndCuts) {
  std::vector<SyncEvent> v = {ev("a", 1), ev("c", 3), ev("b", 3), ev("d", 3), ev("c", 1), ev("bb", 3)};
  normalize_activity_list(v, 10);
  EXPECT_EQ(ids(v), (std::vector<std::string>{"d", "c", "bb", "b", "a"}));
  normalize_activity_list(v, 2);
  EXPECT_EQ(ids(v), (std::vector<std::string>{"d", "c"}));
}

// The id becomes one segment of a document key, so separators, control characters and the two
// special dot names are refused. "..." is an ordinary name.
TEST(RelationshipIds, OnlyPlainSegmentsBecomeKeys) {
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "..\\x", std::string("a\0b", 3), "a\nb"})
    EXPECT_FALSE(validate_relationship_id(bad).ok()) << bad;
  for (const std::string& good : std::vector<std::string>{"r1", "0b1c2d3e-aaaa-4bbb-8ccc-0123456789ab", "a.b", "...", "Ünï"})
    EXPECT_TRUE(validate_relationship_id(good).ok()) << good;
}

// Only eight characters of the id enter the key, so two events of one relationship with the same
// time and the same first eight would share a document.
TEST_F(ActivityLogTest, RecordKeysUseTimestampAndFirstEightOfId) {
  EXPECT_EQ(activity_record_key(ev("0123456789", 42)), "/sync/activity/r1/42-01234567.json");
  EXPECT_EQ(activity_record_key(ev("abc", 7)), "/sync/activity/r1/7-abc.json");
}

TEST_F(ActivityLogTest, StoredRecordsListNewestFirstAndIndexKeepsTheNewestHundred) {
  for (int i = 0; i < 105; ++i) ASSERT_TRUE(log.store_activity_event(ev("id" + std::to_string(i), 1000 + i)).ok());
  // The limit of 1,000 cannot reach past the index: of 105 events the five oldest, id0 to id4, are
  // not listed.
  auto listed = log.list_activity("r1", 1000);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 100u);
  EXPECT_EQ(listed->front().id, "id104");
  EXPECT_EQ(listed->back().id, "id5");
  // Every record has its own document too.
  EXPECT_TRUE(client::read_doc(db, activity_record_key(ev("id0", 1000))).has_value());
  // A limit of 0 and an unknown relationship both give an empty list, not an error.
  EXPECT_TRUE(log.list_activity("r1", 0)->empty());
  EXPECT_TRUE(log.list_activity("other", 5)->empty());
}

// Only the latest progress event is held, so p2 replaces p1. Storing a finished event then clears
// it, and neither ever reaches the index.
TEST_F(ActivityLogTest, ProgressLivesInMemoryUntilTheNextStoredRecord) {
  ASSERT_TRUE(log.store_activity_event(ev("p1", 10, "progress")).ok());
  ASSERT_TRUE(log.store_activity_event(ev("p2", 20, "progress")).ok());
  EXPECT_FALSE(client::doc_exists(db, activity_dir_key("r1")).value());
  auto listed = log.list_activity("r1", 10);
  EXPECT_EQ(ids(*listed), std::vector<std::string>{"p2"});
  // No index was written for a progress-only listing.
  EXPECT_FALSE(client::read_doc(db, activity_index_key("r1")).has_value());

  ASSERT_TRUE(log.store_activity_event(ev("done", 30, "push")).ok());
  EXPECT_EQ(ids(*log.list_activity("r1", 10)), std::vector<std::string>{"done"});
  auto index = records::sync_events_from_json(*client::read_doc(db, activity_index_key("r1")));
  EXPECT_EQ(ids(*index), std::vector<std::string>{"done"});
}

TEST_F(ActivityLogTest, AMissingIndexIsRebuiltFromTheNewestDocuments) {
  // All these times have six digits, so sorting the document names as text also sorts them by
  // time.
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(log.store_activity_event(ev("e" + std::to_string(1000 + i), 100000 + i)).ok());
  }
  ASSERT_TRUE(client::delete_doc(db, activity_index_key("r1")).ok());
  // A stray document that is no record, and a corrupt record, are skipped.
  ASSERT_TRUE(client::store_doc(db, "/sync/activity/r1/latest-progress.json", "{}").ok());
  // Both strays sort above the real records, so a rebuild going from the highest name down meets
  // them first and must still find 20 good ones.
  ASSERT_TRUE(client::store_doc(db, "/sync/activity/r1/999999-zzzz.json", "not json").ok());
  // The newest record by time, under a name that sorts below every other:
  // it lies beyond the 2 * 20 + 10 names a rebuild reads.
  SyncEvent late = ev("late", 999999999);
  // In "1000-late" the dash sorts before a digit, which puts it below "100000-" despite its late
  // timestamp.
  ASSERT_TRUE(client::store_doc(db, "/sync/activity/r1/1000-late.json", records::sync_event_to_document(late)).ok());
  auto listed = log.list_activity("r1", 20);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 20u);
  EXPECT_EQ(listed->front().id, "e1119");
  EXPECT_EQ(listed->back().id, "e1100");
  // The rebuild also stores what it found, so the new index holds just the 20 listed events.
  auto index = records::sync_events_from_json(*client::read_doc(db, activity_index_key("r1")));
  EXPECT_EQ(ids(*index), ids(*listed));
}

TEST_F(ActivityLogTest, AHandEditedIndexIsListedSortedWithoutDuplicatesOrProgress) {
  // Listing repairs the order itself: "a" keeps its copy from time 9, which puts it before "b" at
  // 5, and the progress entry is dropped.
  std::vector<SyncEvent> raw = {ev("a", 1), ev("b", 5), ev("a", 9), ev("p", 7, "progress")};
  ASSERT_TRUE(client::store_doc(db, activity_index_key("r1"), records::sync_events_to_document(raw)).ok());
  EXPECT_EQ(ids(*log.list_activity("r1", 10)), (std::vector<std::string>{"a", "b"}));
}

// Each store reads the index, adds an entry and writes it back; if two overlapped, one entry would
// vanish. Forty events stay under the limit of 100, so a smaller count can only mean a loss.
TEST_F(ActivityLogTest, ConcurrentStoresOfOneRelationshipLoseNoIndexEntry) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(log.store_activity_event(ev("t" + std::to_string(t) + "-" + std::to_string(i), 1 + i)).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(log.list_activity("r1", 100)->size(), 40u);
}

TEST_F(ActivityLogTest, BadRelationshipIdsNeverReachTheDatabase) {
  // Put into a key unchecked, this id would point outside the activity documents.
  auto r = log.store_activity_event(ev("x", 1, "pull", "../identity"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), client::ClientError::Kind::BadRequest);
  EXPECT_FALSE(log.list_activity("a/b", 5).ok());
}

TEST_F(ActivityLogTest, StoringBuildersWriteTheirType) {
  PullResult p;
  p.files_pulled = 1;
  ASSERT_TRUE(log_pull_activity(log, "r1", "Docs", p).ok());
  ASSERT_TRUE(log_error_activity(log, "r1", "Docs", "bad").ok());
  auto listed = *log.list_activity("r1", 10);
  ASSERT_EQ(listed.size(), 2u);
  std::vector<std::string> types = {listed[0].event_type, listed[1].event_type};
  // Both events may carry the same timestamp, and then their generated ids decide the order, so
  // the types are sorted before comparing.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"error", "pull"}));
}

}  // namespace
}  // namespace fenndb::sync

namespace fenndb::sync {
namespace {

// A loop abandoned after the stop timeout may still hold the activity log
// when the database is shut down: its calls then fail, they touch nothing.
TEST_F(ActivityLogTest, CallsAfterTheDatabaseShutDownFail) {
  ASSERT_TRUE(log.store_activity_event(ev("before", 1)).ok());
  ASSERT_TRUE(client::shutdown_state_db(db).ok());
  EXPECT_FALSE(log.store_activity_event(ev("after", 2)).ok());
  auto listed = log.list_activity("r1", 10);
  // Listing may either fail or still answer, but an answer must not show the event refused above.
  if (listed.ok()) EXPECT_TRUE(listed->empty() || listed->front().id == "before");
}

}  // namespace
}  // namespace fenndb::sync

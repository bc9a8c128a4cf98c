/*
 * Checks how a finished pass is described to people: one-line summaries, activity events, the
 * event sent over the bus and the log lines. The results are filled in by hand, so no sync runs.
 * Counts and error lists are independent fields here, and a test that needs them to agree has to
 * set both.
 */
#include "sync/activity_summary.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/log.h"
#include "sync/retry.h"

namespace fenndb::sync {
namespace {

// All six arguments have the same type, so swapped ones still compile. The order is files moved,
// skipped, failed, deleted, then bytes and milliseconds.
PullResult pull(uint64_t pulled, uint64_t skipped, uint64_t failed, uint64_t deleted, uint64_t bytes, uint64_t ms) {
  PullResult r;
  r.files_pulled = pulled;
  r.files_skipped = skipped;
  r.files_failed = failed;
  r.files_deleted = deleted;
  r.total_bytes = bytes;
  r.duration_ms = ms;
  return r;
}
// Takes its arguments in the same order as pull, so the rows of both tables read alike.
PushResult push(uint64_t pushed, uint64_t skipped, uint64_t failed, uint64_t deleted, uint64_t bytes, uint64_t ms) {
  PushResult r;
  r.files_pushed = pushed;
  r.files_skipped = skipped;
  r.files_failed = failed;
  r.files_deleted = deleted;
  r.total_bytes = bytes;
  r.duration_ms = ms;
  return r;
}

// Units step by 1024: 1,310,720 bytes are 1.25 MB, and over 2.4 s that is about 546,133 bytes a
// second, or 533 KB/s. Times from one second up switch from ms to s. The row lasting 0 ms shows no
// rate, since there is nothing to divide by.
TEST(Summaries, PullTexts) {
  struct Case {
    PullResult r;
    const char* text;
  } cases[] = {
      {pull(0, 0, 0, 0, 0, 5), "No receive needed · 0 files already current · 5ms"},
      {pull(0, 12, 0, 0, 0, 340), "No receive needed · 12 files already current · 340ms"},
      {pull(0, 0, 2, 0, 0, 1200), "2 failed · 1.2s"},
      {pull(0, 0, 0, 1, 0, 850), "Deleted 1 local file · 850ms"},
      {pull(3, 10, 0, 0, 1310720, 2400), "Received 3 files (1.25 MB) · 10 unchanged · 2.4s · 533 KB/s"},
      {pull(1, 0, 0, 0, 100, 0), "Received 1 file (100 B) · 0ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_pull(c.r), c.text);
}

// Files can be committed without sending bytes, which is worded "Committed" and shows no rate. One
// failure is enough to replace "No upload needed" with plain counts.
TEST(Summaries, PushTexts) {
  struct Case {
    PushResult r;
    const char* text;
  } cases[] = {
      {push(0, 40, 0, 0, 0, 120), "No upload needed · 40 files already current · 120ms"},
      {push(2, 0, 0, 0, 0, 300), "Committed 2 remote updates (0 B sent) · 300ms"},
      {push(1, 0, 0, 2, 2048, 1000), "Uploaded 1 file (2.00 KB) · Deleted 2 remote files · 1.0s · 2.00 KB/s"},
      {push(0, 3, 1, 0, 0, 10), "3 unchanged · 1 failed · 10ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_push(c.r), c.text);
}

TEST(Summaries, SyncTexts) {
  EXPECT_EQ(summarize_sync({}), "Sync completed in 0.00 minutes · No sync work needed");
  // The minutes come from both durations together: 2,400 + 120 ms is 2.52 s, or 0.042 minutes,
  // shown as 0.04.
  ReplicationResult both;
  both.pull = pull(3, 0, 0, 0, 1310720, 2400);
  both.push = push(0, 40, 0, 0, 0, 120);
  EXPECT_EQ(summarize_sync(both),
            "Sync completed in 0.04 minutes · Received 3 files (1.25 MB) · 2.4s · 533 KB/s / "
            "No upload needed · 40 files already current · 120ms");
}

// Affected files include symlinks and deletions from both sides, 11 here. Bytes and durations are
// plain sums.
TEST(ActivityEvents, FullSyncSumsBothDirectionsPullErrorsFirst) {
  ReplicationResult r;
  r.pull = pull(2, 0, 0, 1, 100, 10);
  r.pull->symlinks_pulled = 1;
  r.pull->errors = {"pull-a"};
  r.push = push(3, 0, 0, 4, 50, 20);
  r.push->errors = {"push-a", "push-b"};
  auto e = sync_activity_event("r1", "Docs", r);
  EXPECT_EQ(e.event_type, "full_sync");
  EXPECT_EQ(e.files_affected, 2u + 1 + 1 + 3 + 4);
  EXPECT_EQ(e.bytes_transferred, 150u);
  EXPECT_EQ(e.duration_ms, 30u);
  EXPECT_EQ(e.errors, (std::vector<std::string>{"pull-a", "push-a", "push-b"}));
  EXPECT_EQ(e.id.size(), 36u);
  EXPECT_FALSE(e.progress_percent.has_value());

  // An error event carries its message twice, as the summary and as its only error, and gets an id
  // of its own.
  auto err = error_activity_event("r1", "Docs", "it broke");
  EXPECT_EQ(err.event_type, "error");
  EXPECT_EQ(err.summary, "it broke");
  EXPECT_EQ(err.errors, std::vector<std::string>{"it broke"});
  EXPECT_NE(err.id, e.id);
}

// Numbering starts at 0, so the hundredth and last kept entry ends in 99.
std::vector<std::string> numbered(const std::string& prefix, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// A list of exactly 100 is left alone; beyond that, one closing line makes 101 entries. The limit
// applies to the joined list: 60 pull and 60 push errors keep all of the first and 40 of the
// second, leaving 20 to count.
TEST(ActivityEvents, ARecordKeepsTheFirstHundredErrorsAndCountsTheRest) {
  struct Case { size_t pull_errors, push_errors; std::string last; size_t kept; } cases[] = {
      {100, 0, "pull-99", 100},
      {101, 0, "... and 1 more error", 101},
      {354647, 0, "... and 354,547 more errors", 101},
      {60, 60, "... and 20 more errors", 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    PullResult p = pull(0, 0, c.pull_errors, 0, 0, 5);
    p.errors = numbered("pull-", c.pull_errors);
    PushResult q = push(0, 0, c.push_errors, 0, 0, 5);
    q.errors = numbered("push-", c.push_errors);
    ReplicationResult both;
    both.pull = p;
    both.push = q;
    // The pull event is checked only when there are no push errors. In the last row it would hold
    // just 60 errors, and the expected count and closing line would not fit it.
    const auto events = c.push_errors == 0
                            ? std::vector<records::SyncEvent>{pull_activity_event("r1", "Docs", p),
                                                              sync_activity_event("r1", "Docs", both)}
                            : std::vector<records::SyncEvent>{sync_activity_event("r1", "Docs", both)};
    for (const auto& e : events) {
      ASSERT_EQ(e.errors.size(), c.kept);
      EXPECT_EQ(e.errors.front(), c.pull_errors ? "pull-0" : "push-0");
      EXPECT_EQ(e.errors.back(), c.last);
      // The summary's failed count is the whole count.
      EXPECT_NE(e.summary.find(fmt::format("{} failed", c.pull_errors > 999 ? "354,647" : std::to_string(c.pull_errors))),
                std::string::npos) << e.summary;
    }
  }
}

TEST(ActivityEvents, PublishSendsCompactSyncActivity) {
  auto bus = client::EventBus::create();
  auto sub = bus->subscribe();
  publish_error_activity(bus, "r1", "Docs", "oops");
  // Nothing waits here, so the event must already be queued when the publishing call returns.
  auto got = sub->try_next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->event, "sync_activity");
  auto back = records::sync_event_from_json(got->data);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->summary, "oops");
  EXPECT_EQ(back->relationship_id, "r1");
  // Nobody listening: dropped silently.
  sub.reset();
  publish_error_activity(bus, "r1", "Docs", "again");
}

// Skipped files alone do not earn a count line, but a single failure does. A direction that did
// not run gets none either.
TEST(CompletionLines, CountLinesOnlyWhenSomethingOtherThanSkippedHappened) {
  log::TEST_Capture logs;
  ReplicationResult only_skipped;
  only_skipped.pull = pull(0, 7, 0, 0, 0, 1);
  log_sync_completed("Docs", only_skipped);
  EXPECT_EQ(logs.matching("sync completed for 'Docs'", kRunnerLogTarget).size(), 1u);
  EXPECT_TRUE(logs.matching("pull for 'Docs'").empty());

  // Without this the first half's record would be counted in the exact size check below.
  logs.clear();
  ReplicationResult failed_push;
  failed_push.push = push(0, 0, 1, 0, 0, 1);
  log_sync_completed("Docs", failed_push);
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 2u);
  // Order matters: the overall line comes first, then the counts for the direction.
  EXPECT_TRUE(recs[0].message.starts_with("sync completed for 'Docs': "));
  EXPECT_EQ(recs[1].message, "push for 'Docs': pushed=0, deleted=0, skipped=0, failed=1");
}

}  // namespace
}  // namespace fenndb::sync

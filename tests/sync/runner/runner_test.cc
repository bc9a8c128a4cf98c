/*
 * Tests the sync runner with everything around its loops under the test's control: passes that
 * record their calls and can be held or made to fail, watcher and server-event channels fed by
 * hand, and a clock that moves when told to. A test adds relationships to the config, starts them,
 * sends events or advances the clock, and then compares the recorded passes, log lines and
 * activity entries. The loops work concurrently with the test, so results are polled with
 * eventually, and a check that nothing happened needs a short real sleep or a marker event first.
 * The last tests leave the loops aside and check the status JSON and the relationship functions on
 * the config.
 */
#include "sync/runner/runner.h"

#include <chrono>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "runner_fixture.h"
#include "sync/relationships.h"
#include "sync/retry.h"

namespace fenndb::sync {
namespace {

using client::ClientError;
using records::SyncDirection;
using std::chrono::seconds;
using testing::eventually;
using testing::relationship;

using Calls = std::vector<std::string>;

class RunnerTest : public testing::RunnerFixture {
 protected:
  // Up to 100 entries of one relationship. A failed listing comes back as an empty list, so a test
  // that expects no entries cannot tell the two apart.
  std::vector<records::SyncEvent> activity(const std::string& id) {
    auto listed = services_.activity->list_activity(id, 100);
    return listed.ok() ? *listed : std::vector<records::SyncEvent>{};
  }
  // Each test has its own copy. A test that replaces a member, such as start_watcher, does so
  // before it constructs the runner from it.
  RunnerServices services_ = services();
};

// The pull-only relationship is started first and alone, so the missing local feed at that point
// can only be due to its direction. The first local feed that appears later then belongs to the
// push-only one.
TEST_F(RunnerTest, FeedsFollowTheDirection) {
  log::TEST_Capture logs;
  add(relationship("p", "PullOnly", SyncDirection::kPullOnly, dir.path() / "p"));
  add(relationship("q", "PushOnly", SyncDirection::kPushOnly, dir.path() / "q"));
  SyncRunner runner(services_);
  ASSERT_TRUE(runner.start_sync("p").ok());
  ASSERT_TRUE(eventually([&] { return server_feed() != nullptr; }));
  EXPECT_EQ(local_feed(), nullptr);
  EXPECT_EQ(listener_prefixes.front(), std::vector<std::string>{"/docs/"});
  ASSERT_TRUE(runner.start_sync("q").ok());
  ASSERT_TRUE(eventually([&] { return local_feed() != nullptr; }));
  // Index 1 would be a second listener; the one at index 0 belongs to PullOnly.
  EXPECT_EQ(server_feed(1), nullptr);
  runner.stop_all_syncs();
  EXPECT_EQ(logs.matching("filesystem watcher started for 'PullOnly'").size(), 0u);
  EXPECT_EQ(logs.matching("SSE listener started for 'PullOnly'").size(), 1u);
  EXPECT_EQ(logs.matching("filesystem watcher started for 'PushOnly'").size(), 1u);
  EXPECT_EQ(logs.matching("SSE listener started for 'PushOnly'").size(), 0u);
  // The initial passes ran by direction.
  auto calls = passes->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "pull:PullOnly"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "push:PushOnly:Lite"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "push:PullOnly:Lite"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "pull:PushOnly"), calls.end());
}

// Tells "no pass" from "not handled yet" by sending a server change after each local one: the pull
// it causes must be the very next pass when the local change was dropped, and the one after the
// push when it was not.
TEST_F(RunnerTest, LocalChangesRunPushesUnlessFilteredOrAnIgnoredRemoval) {
  auto rel = relationship("r", "Docs", SyncDirection::kBidirectional, dir.path() / "r");
  rel.filter = "*.md";
  rel.delete_propagation.local_to_remote = false;
  add(rel);
  SyncRunner runner(services_);
  ASSERT_TRUE(runner.start_sync("r").ok());
  // A bidirectional start runs one pull and one push. Both have to be finished before the counting
  // below starts from 2.
  ASSERT_TRUE(eventually([&] { return local_feed() != nullptr && passes->count() == 2; }));
  const std::filesystem::path root = rel.local_path;
  struct Case {
    WatchEvent ev;
    bool pass;
  } cases[] = {
      {{root / "notes.txt", WatchEvent::Kind::kModify}, false},  // filtered by name
      {{root / "a.md", WatchEvent::Kind::kRemove}, false},       // removal not propagated
      {{root / "sub" / "b.md", WatchEvent::Kind::kCreate}, true},  // the entry's own name matches
      {{root / "a.md", WatchEvent::Kind::kModify}, true},
      {{root / "x.txt", WatchEvent::Kind::kRescan}, true},       // lost events: always a pass
  };
  // Number of passes due so far. The two dropped changes add only their marker pull (3, then 4),
  // and the three others add a push and a pull each (6, 8, 10).
  size_t expected = 2;
  for (const auto& c : cases) {
    ASSERT_TRUE(local_feed()->send(c.ev));
    if (c.pass) ++expected;
    // Once the loop took the change, a marker server change shows when it
    // has handled it (sources that are ready together win in random order).
    ASSERT_TRUE(eventually([&] { return local_feed()->size() == 0; }));
    ASSERT_TRUE(server_feed()->send({"entries_created", "/docs/marker"}));
    ++expected;
    ASSERT_TRUE(eventually([&] { return passes->count() == expected; })) << c.ev.path;
    EXPECT_EQ(passes->calls().back(), "pull:Docs");
    // The marker's pull is the last call, at expected - 1, so the push for the change sits just
    // before it. For sub/b.md expected is 6: the push is calls[4] and the pull calls[5].
    if (c.pass) EXPECT_EQ(passes->calls()[expected - 2], "push:Docs:Lite") << c.ev.path;
  }
  runner.stop_all_syncs();
}

// Events that queue up behind a running pass are merged: local ones into a single push that
// carries the distinct paths, server ones into a single pull.
TEST_F(RunnerTest, ChangesThatArriveDuringAPassGiveOneFollowUpPushWithTheirPathsAndOnePull) {
  auto rel = relationship("r", "Docs", SyncDirection::kBidirectional, dir.path() / "r");
  add(rel);
  SyncRunner runner(services_);
  ASSERT_TRUE(runner.start_sync("r").ok());
  ASSERT_TRUE(eventually([&] { return local_feed() != nullptr && server_feed() != nullptr && passes->count() == 2; }));
  const std::filesystem::path root = rel.local_path;
  using Kind = WatchEvent::Kind;

  // Held passes do not return until release, so everything sent after in_pass reaches 1 has to
  // wait in the channels. Without that wait, some events could join the first push and the counts
  // below would vary.
  passes->hold();
  ASSERT_TRUE(local_feed()->send({root / "first", Kind::kModify}));
  ASSERT_TRUE(eventually([&] { return passes->in_pass.load() == 1; }));
  // While that push runs: ten changes (one path twice, removals that are
  // not propagated) and three server changes.
  ChangedPaths expected;
  // Odd numbers are creations and even ones removals, so f1, f3, f5 and f7 are expected, in the
  // order they were sent.
  for (int i = 0; i < 9; ++i) {
    const auto path = root / ("f" + std::to_string(i));
    if (i % 2) expected.push_back(path);
    ASSERT_TRUE(local_feed()->send({path, i % 2 ? Kind::kCreate : Kind::kRemove}));
  }
  // f3 is already among the creations. The push must list it once, at its first position.
  ASSERT_TRUE(local_feed()->send({root / "f3", Kind::kModify}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server_feed()->send({"entries_created", "/docs/s" + std::to_string(i)}));
  passes->release();
  // Two initial passes, the held push, one follow-up push and one pull make five.
  ASSERT_TRUE(eventually([&] { return passes->count() == 5; }));
  EXPECT_EQ(passes->calls(), (Calls{"pull:Docs", "push:Docs:Lite", "push:Docs:Lite", "push:Docs:Lite", "pull:Docs"}));
  auto changed = passes->changed_paths();
  // Three entries for five calls: pushes leave an entry here and pulls do not.
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_FALSE(changed[0]) << "the first pass walks the whole folder";
  EXPECT_EQ(changed[1], ChangedPaths{root / "first"});
  EXPECT_EQ(changed[2], expected);

  // Lost notifications in a burst: the push walks the whole folder.
  passes->hold();
  ASSERT_TRUE(local_feed()->send({root / "x", Kind::kModify}));
  ASSERT_TRUE(eventually([&] { return passes->in_pass.load() == 1; }));
  ASSERT_TRUE(local_feed()->send({root / "y", Kind::kModify}));
  ASSERT_TRUE(local_feed()->send({root, Kind::kRescan}));
  ASSERT_TRUE(local_feed()->send({root / "z", Kind::kModify}));
  passes->release();
  // The push for x is the sixth pass and the merged one for y, the rescan and z the seventh.
  ASSERT_TRUE(eventually([&] { return passes->count() == 7; }));
  changed = passes->changed_paths();
  ASSERT_EQ(changed.size(), 5u);
  // Entry 3 belongs to x and entry 4 to the burst. One rescan among the events is enough to drop
  // the path list, even with known paths before and after it.
  EXPECT_FALSE(changed[4]);
  runner.stop_all_syncs();
  // Still seven after the stop, so the burst left no further pass behind.
  EXPECT_EQ(passes->count(), 7u);
}

// Four passes in all: two transient failures, a success, and a failure caused by a local change.
// The waits announced after the failures are 1m, 2m and 1m again.
TEST_F(RunnerTest, TransientFailuresRetryAfterSixtyThenOneTwentySecondsAndSuccessResets) {
  log::TEST_Capture logs;
  add(relationship("r", "Docs", SyncDirection::kPushOnly, dir.path() / "r"));
  SyncRunner runner(services_);
  // Set before the start, because the initial pass is the one that has to fail.
  passes->fail_next(ClientError::upstream_unreachable("connection refused"));
  ASSERT_TRUE(runner.start_sync("r").ok());
  ASSERT_TRUE(eventually([&] { return local_feed() != nullptr; }));
  ASSERT_EQ(passes->count(), 1u);
  // The log line shows that the loop has dealt with the failure. The clock stays still until then,
  // so that the 60 seconds are counted from a known time.
  ASSERT_TRUE(eventually([&] { return !logs.matching("will retry in 1m").empty(); }));

  // The second pass (the first retry) fails transiently too.
  passes->fail_next(ClientError::upstream_server(503, "unavailable"));
  // One second short of the delay. The real sleep that follows gives a retry that fires too early
  // the time to show up in the count.
  clock->advance(seconds(59));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(passes->count(), 1u);
  clock->advance(seconds(1));
  ASSERT_TRUE(eventually([&] { return passes->count() == 2; }));
  ASSERT_TRUE(eventually([&] { return !logs.matching("will retry in 2m").empty(); }));
  EXPECT_EQ(logs.matching("retrying sync for 'Docs' after transient remote issue").size(), 1u);

  // The second delay is 120 seconds, tested the same way with 119 and then 1.
  clock->advance(seconds(119));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(passes->count(), 2u);
  clock->advance(seconds(1));
  ASSERT_TRUE(eventually([&] { return passes->count() == 3; }));  // succeeds

  // After the success the back-off starts again at one minute.
  passes->fail_next(ClientError::upstream_unreachable("again"));
  ASSERT_TRUE(local_feed()->send({dir.path() / "r" / "a", WatchEvent::Kind::kModify}));
  ASSERT_TRUE(eventually([&] { return logs.matching("will retry in").size() == 3; }));
  // The first and the third failure. Had the success not reset the back-off, the third would
  // announce a longer wait and only one line would match.
  EXPECT_EQ(logs.matching("will retry in 1m after").size(), 2u);
  runner.stop_all_syncs();

  auto recs = activity("r");
  size_t errors = 0, full = 0, pushes = 0;
  for (const auto& e : recs) {
    errors += e.event_type == "error";
    full += e.event_type == "full_sync";
    pushes += e.event_type == "push";
  }
  // One error entry for each failed pass. The retry that succeeded is recorded as a full_sync and
  // not as a push, hence one of the former and none of the latter.
  EXPECT_EQ(errors, 3u);
  EXPECT_EQ(full, 1u);
  EXPECT_EQ(pushes, 0u);
  bool notice = false;
  for (const auto& e : recs) notice |= e.summary.starts_with("Temporary remote issue; retrying sync in 1m: ");
  EXPECT_TRUE(notice);
}

// The same start as in the retry test, but with a not-found error: its plain text goes into the
// activity, without the notice about a temporary issue, and no second pass follows.
TEST_F(RunnerTest, APermanentFailureRecordsItsTextAndArmsNoRetry) {
  add(relationship("r", "Docs", SyncDirection::kPushOnly, dir.path() / "r"));
  SyncRunner runner(services_);
  passes->fail_next(ClientError::not_found("remote folder gone"));
  ASSERT_TRUE(runner.start_sync("r").ok());
  // Waits for the activity entry and not for the pass count, since the entry is written once the
  // outcome of the pass is known.
  ASSERT_TRUE(eventually([&] { return activity("r").size() == 1; }));
  EXPECT_EQ(activity("r")[0].summary, ClientError::not_found("remote folder gone").display());
  clock->advance(seconds(3000));  // well past any retry, short of the hour
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(passes->count(), 1u);
  runner.stop_all_syncs();
}

// The relationship is push-only and its watcher cannot start, so there is no feed at all and the
// period alone drives the loop.
TEST_F(RunnerTest, PeriodicPassEndsTheLoopOfADisabledRelationshipAndStartIsAcceptedAgain) {
  log::TEST_Capture logs;
  add(relationship("r", "Docs", SyncDirection::kPushOnly, dir.path() / "r"));
  services_.start_watcher = [](const std::filesystem::path&) -> Result<Receiver<WatchEvent>, IoError> {
    return IoError::from_errno(ENOENT, "no folder");
  };
  SyncRunner runner(services_);
  ASSERT_TRUE(runner.start_sync("r").ok());
  ASSERT_TRUE(eventually([&] { return passes->count() == 1; }));
  ASSERT_TRUE(eventually([&] { return !logs.matching("failed to start watcher for 'Docs'").empty(); }));
  // Without any feed the period is the configured 60 s (the loop may still
  // be setting its first deadline, so time moves in steps).
  ASSERT_TRUE(eventually([&] {
    // Each poll moves the clock by 20 seconds, so three polls cover one period however late the
    // loop sets its deadline.
    clock->advance(seconds(20));
    return passes->count() >= 2;
  }));
  EXPECT_EQ(passes->calls()[1], "push:Docs:Lite");
  // Changes the config only; the runner is not told. The loop finds out by itself when its next
  // period is over.
  ASSERT_TRUE(update_relationship(*config, "r", {.enabled = false}).ok());
  ASSERT_TRUE(eventually([&] {
    clock->advance(seconds(20));
    return !logs.matching("was deleted or disabled, exiting sync loop").empty();
  }));
  // The runner keeps the entry of a loop that ended by itself, so is_running still answers true.
  // Callers cannot take it as proof that a loop is at work.
  EXPECT_TRUE(runner.is_running("r"));
  // A loop that ended by itself does not block the next start.
  ASSERT_TRUE(update_relationship(*config, "r", {.enabled = true}).ok());
  EXPECT_TRUE(runner.start_sync("r").ok());
  // This time the entry belongs to a live loop, and the start is refused.
  auto again = runner.start_sync("r");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "configuration error: sync already running for relationship r");
  runner.stop_all_syncs();
}

// Each refusal comes back from start_sync or stop_sync itself, with its exact text, and not later
// through the log or the activity.
TEST_F(RunnerTest, StartAndStopRefusals) {
  auto off = relationship("off", "Off", SyncDirection::kPushOnly, dir.path() / "off");
  off.enabled = false;
  add(off);
  auto orphan = relationship("o", "Orphan", SyncDirection::kPushOnly, dir.path() / "o");
  // No connection in the config has this id, so the relationship is found and enabled but still
  // cannot start.
  orphan.remote_connection_id = "gone";
  add(orphan);
  SyncRunner runner(services_);
  struct Case {
    const char* id;
    const char* text;
  } cases[] = {
      {"nope", "configuration error: sync relationship not found: nope"},
      {"off", "configuration error: sync relationship 'Off' is disabled"},
      {"o", "configuration error: connection not found: gone"},
      {"OFF", "configuration error: sync relationship not found: OFF"},
  };
  // The last case differs from an existing id only in case: ids are compared exactly.
  for (const auto& c : cases) {
    auto r = runner.start_sync(c.id);
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_EQ(r.error().display(), c.text);
  }
  auto s = runner.stop_sync("nope");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "configuration error: sync not running for relationship nope");
  // A refused start must not have run a pass either.
  EXPECT_EQ(passes->count(), 0u);
}

// Fine finishes its initial pass before the hold, so only Stuck is caught inside one. The stop has
// to wait for Stuck in vain and still end Fine normally.
TEST_F(RunnerTest, AStuckTaskIsAbandonedAfterTheTimeoutAndTheNextStillStops) {
  log::TEST_Capture logs;
  add(relationship("a", "Stuck", SyncDirection::kPushOnly, dir.path() / "a"));
  add(relationship("b", "Fine", SyncDirection::kPushOnly, dir.path() / "b"));
  SyncRunner runner(services_);
  ASSERT_TRUE(runner.start_sync("b").ok());
  ASSERT_TRUE(eventually([&] { return passes->count() == 1; }));
  passes->hold();
  ASSERT_TRUE(runner.start_sync("a").ok());
  ASSERT_TRUE(eventually([&] { return passes->in_pass.load() == 1; }));
  // While the stuck pass holds its lock, the status shows it executing.
  auto status = runner.runner_status({});
  ASSERT_EQ(status.size(), 2u);
  // Entries come in order of name and not of id: Fine has id b and Stuck has id a.
  EXPECT_EQ(status[0].relationship_name, "Fine");
  EXPECT_FALSE(status[0].executing);
  EXPECT_TRUE(status[1].executing);
  EXPECT_TRUE(status[1].running);
  // syncing is separate from executing and stays false although a pass is under way.
  EXPECT_FALSE(status[1].syncing);

  const auto t0 = std::chrono::steady_clock::now();
  runner.stop_all_syncs();
  const auto took = std::chrono::steady_clock::now() - t0;
  // Measured on the real clock, because the test's clock does not move here. The lower bound
  // leaves 100 ms of slack below the 5 second timeout.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_EQ(logs.matching("sync task for 'Stuck' (a) did not stop within 5s").size(), 1u);
  EXPECT_TRUE(logs.matching("sync task for 'Fine'").empty());
  EXPECT_FALSE(runner.is_running("a"));
  EXPECT_FALSE(runner.is_running("b"));
  // The abandoned pass keeps its lock until it returns: no second pass of
  // the relationship can overlap it.
  EXPECT_FALSE(runner.relationship_sync_lock("a")->try_lock());
  passes->release();
  // Polls until the lock is free. A successful try_lock has to be undone at once, or the test
  // itself would go on holding the relationship's lock.
  ASSERT_TRUE(eventually([&] {
    auto l = runner.relationship_sync_lock("a");
    if (!l->try_lock()) return false;
    l->unlock();
    return true;
  }));
  // The abandoned loop ends as its pass returns: it reports nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The initial passes of Fine and Stuck, and nothing after them.
  EXPECT_EQ(passes->count(), 2u);
  for (const auto& e : activity("a")) ADD_FAILURE() << "reported after the stop: " << e.summary;
}

// update_relationship writes the config and relationship_changed tells the runner, which compares
// the settings before and after to decide whether to keep, restart or stop the loop.
TEST_F(RunnerTest, ChangedSettingsRestartTheLoopAndADeletionStopsIt) {
  add(relationship("r", "Docs", SyncDirection::kBidirectional, dir.path() / "r"));
  SyncRunner runner(services_);
  ASSERT_TRUE(runner.start_sync("r").ok());
  ASSERT_TRUE(eventually([&] { return local_feed() != nullptr && server_feed() != nullptr; }));
  auto before = *get_relationship(*config, "r");

  // A new name alone keeps the loop.
  auto renamed = update_relationship(*config, "r", {.name = "Documents"});
  runner.relationship_changed(before, *renamed);
  // A restart would have created a second watcher, at index 1.
  EXPECT_EQ(local_feed(1), nullptr);

  // A new direction restarts it with the new settings: no listener now.
  auto pushed = update_relationship(*config, "r", {.direction = SyncDirection::kPushOnly});
  runner.relationship_changed(*renamed, *pushed);
  ASSERT_TRUE(eventually([&] { return local_feed(1) != nullptr; }));
  EXPECT_EQ(server_feed(1), nullptr);
  EXPECT_TRUE(runner.is_running("r"));
  // The old loop's feeds were dropped.
  EXPECT_TRUE(local_feed(0)->receiver_gone());
  EXPECT_TRUE(server_feed(0)->receiver_gone());

  // No settings after the change stands for a deletion. The loop is stopped by the time the call
  // returns, so the checks need no polling.
  runner.relationship_changed(*pushed, std::nullopt);
  EXPECT_FALSE(runner.is_running("r"));
  EXPECT_TRUE(local_feed(1)->receiver_gone());
}

// Compares the whole text, so a renamed, moved or missing key fails. Optional values that are not
// set are written as null and not left out.
TEST_F(RunnerTest, RunnerStatusJsonHasTheTenKeysInOrder) {
  RelationshipRunnerStatus s;
  s.relationship_id = "r";
  s.relationship_name = "Docs";
  s.remote_connection_id = "c1";
  EXPECT_EQ(serialize_runner_status(s),
            R"({"relationship_id":"r","relationship_name":"Docs","remote_connection_id":"c1","running":false,)"
            R"("executing":false,"syncing":false,"connection_health":"unknown","connection_healthy":false,)"
            R"("connection_checked_at":null,"connection_message":null})");
}

// Upper case sorts before lower case by byte value, so both Alphas precede alpha. Being equal,
// they keep the order in which they were added: id1, then id3.
TEST_F(RunnerTest, ListedRelationshipsSortByNameBytesStably) {
  const char* names[] = {"beta", "Alpha", "alpha", "Alpha"};
  int i = 0;
  for (const char* n : names) add(relationship("id" + std::to_string(i++), n, SyncDirection::kPushOnly, dir.path() / n));
  auto all = *list_relationships(*config);
  std::vector<std::string> got;
  for (const auto& r : all) got.push_back(r.name + "/" + r.id);
  EXPECT_EQ(got, (std::vector<std::string>{"Alpha/id1", "Alpha/id3", "alpha/id2", "beta/id0"}));
}

// Fields left out of the update keep their value. Backslashes in the remote path become slashes
// and one is added at either end, so a\b is stored as /a/b/; an empty filter removes the filter
// instead of storing an empty one.
TEST_F(RunnerTest, UpdateNormalisesTheRemotePathClearsAnEmptyFilterAndRefusesUnknownIds) {
  auto rel = relationship("r", "Docs", SyncDirection::kPushOnly, dir.path() / "r");
  rel.filter = "*.md";
  add(rel);
  auto u = update_relationship(*config, "r", {.remote_path = "a\\b", .filter = ""});
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->remote_path, "/a/b/");
  EXPECT_FALSE(u->filter.has_value());
  // Differs from the existing id only in case. The last check makes sure that this refused update
  // did not rename r.
  auto missing = update_relationship(*config, "R", {.name = "x"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ClientError::Kind::NotFound);
  EXPECT_EQ(get_relationship(*config, "r")->value().name, "Docs");
}

}  // namespace
}  // namespace fenndb::sync

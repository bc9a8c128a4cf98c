/*
 * Checks manual and automatic snapshots on an engine whose clock is the fixture's now_, so a test
 * moves time by hand. create_snapshot answers with the existing snapshot while the head is
 * unchanged and otherwise stores a new entry. Automatic snapshots come from delete_path or a
 * direct auto_snapshot call and share one time slot, last_auto_snapshot_ms. Results are read back
 * through the listing and through a count of stored entries, which also shows whether a refused
 * call left something behind. Events, counters and captured log lines cover the side effects.
 */
#include "engine/snapshot_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/engine_delete.h"
#include "engine/event_sink.h"
#include "engine/lifecycle_ops.h"
#include "file_tree_fixture.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

// Must stay equal to the name in the filter string of
// AutoSnapshotSkipsWithWritesDisabledAndSaysSo, or the debug line looked up under this target is
// not let through.
constexpr const char* kTarget = "fenndb::engine::version_manager";
// 2026-07-14 09:05:03.042 UTC.
constexpr int64_t kT0 = 1784019903042;

class SnapshotOpsTest : public FileTreeTest {
 protected:
  void SetUp() override {
    FileTreeTest::SetUp();
    // The lambda loads now_ on each call, so a change to now_ counts from the engine's next look
    // at the clock.
    e().TEST_set_clock([this] { return now_.load(); });
  }

  // Tests that check events call create_snapshot directly instead, because the sink travels in the
  // RequestContext.
  EngineResult<SnapshotInfo> create(std::string_view name,
                                    std::map<std::string, std::string> metadata = {}) {
    return create_snapshot(e(), RequestContext::system(), name, std::move(metadata));
  }
  // A failed listing marks the test as failed but returns an empty vector, so the caller runs on.
  // A test that expects the failure calls list_snapshots itself.
  std::vector<SnapshotInfo> snapshots() {
    auto s = list_snapshots(e());
    EXPECT_TRUE(s.ok()) << error_of(s);
    return s.ok() ? *s : std::vector<SnapshotInfo>{};
  }
  // Counts stored entries, not listed snapshots; a failed query counts as 0.
  size_t snapshot_entries() {
    auto s = e().entries_by_type(kSnapshotKvType);
    return s.ok() ? s->size() : 0;
  }
  void disable_writes() {
    ASSERT_TRUE(save_lifecycle_config(e(), LifecycleConfig{false, {}}).ok());
  }

  // Atomic because creations on several threads may read the clock at once.
  std::atomic<int64_t> now_{kT0};
};

TEST_F(SnapshotOpsTest, RecordsTheHeadAndSendsOneEvent) {
  store("/a", "a");
  EventSink sink = make_event_sink(8);
  EventSubscriber sub = sink->subscribe();
  // Both counters are read after the store above, so the increase of one checked below belongs to
  // the snapshot alone.
  const uint64_t writes = counter(Counter::kWrites);
  const uint64_t count = counter(Counter::kSnapshots);

  auto made = create_snapshot(e(), RequestContext{"dave", std::nullopt, sink}, "nightly", {});
  ASSERT_TRUE(made.ok()) << error_of(made);
  EXPECT_EQ(made->name, "nightly");
  EXPECT_EQ(made->root_hash, head());
  EXPECT_EQ(made->timestamp, kT0);
  // Empty metadata is filled with the type "manual"; a type given by the caller stays, as "weekly"
  // does in TakenNameWithAnotherHeadIsRefused.
  EXPECT_EQ(made->metadata, (std::map<std::string, std::string>{{"type", "manual"}}));
  EXPECT_EQ(snapshots(), std::vector<SnapshotInfo>{*made});
  EXPECT_EQ(counter(Counter::kWrites), writes + 1);
  EXPECT_EQ(counter(Counter::kSnapshots), count + 1);

  auto event = sub.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_type, "versions_created");
  EXPECT_EQ(event->user_id, "dave");
  // The text is compared whole, so the order of members matters too. Doubled braces are fmt's
  // escape for single ones.
  EXPECT_EQ(event->payload.dump(),
            fmt::format(R"({{"versions":[{{"name":"nightly","version_type":"snapshot",)"
                        R"("root_hash":"{}","created_at":{}}}]}})",
                        to_hex(head()), kT0));
  EXPECT_FALSE(sub.try_recv());
}

TEST_F(SnapshotOpsTest, SameHeadGivesBackTheExistingSnapshot) {
  store("/a", "a");
  EventSink sink = make_event_sink(8);
  EventSubscriber sub = sink->subscribe();
  const RequestContext ctx{"dave", std::nullopt, sink};
  auto first = create_snapshot(e(), ctx, "nightly", {});
  ASSERT_TRUE(first.ok());
  // With the clock moved, a snapshot made anew would differ from the first in its timestamp.
  now_ += 5000;
  for (const char* name : {"nightly", "other"}) {
    // The head decides before the name does: even "other" with its own metadata gets the first
    // snapshot back unchanged.
    auto again = create_snapshot(e(), ctx, name, {{"type", "x"}});
    ASSERT_TRUE(again.ok()) << name << ": " << error_of(again);
    EXPECT_EQ(*again, *first) << name;
  }
  EXPECT_EQ(snapshot_entries(), 1u);
  // The one event is from the first creation; the two repeats send none.
  EXPECT_TRUE(sub.try_recv());
  EXPECT_FALSE(sub.try_recv());
}

TEST_F(SnapshotOpsTest, TakenNameWithAnotherHeadIsRefused) {
  store("/a", "a");
  ASSERT_TRUE(create("nightly").ok());
  // Moves the head. On the old head the second call would succeed with the existing snapshot
  // instead of being refused.
  store("/b", "b");
  auto again = create("nightly");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "Already exists: Snapshot already exists: nightly");

  // One millisecond gives the two snapshots different timestamps, so oldest first has a single
  // right answer below.
  now_ += 1;
  auto second = create("second", {{"type", "weekly"}});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->metadata.at("type"), "weekly");
  std::vector<SnapshotInfo> all = snapshots();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "nightly");  // oldest first
  EXPECT_EQ(all[1].name, "second");
}

TEST_F(SnapshotOpsTest, DeletedSnapshotFreesItsName) {
  store("/a", "a");
  ASSERT_TRUE(create("nightly").ok());
  // Deletes the entry by its key, underneath the snapshot functions; both the listing and the name
  // check must then pass over it.
  ASSERT_TRUE(e().mark_entry_deleted(key_bytes(*snapshot_key("nightly", 1))).ok());
  EXPECT_TRUE(snapshots().empty());
  store("/b", "b");
  auto again = create("nightly");
  ASSERT_TRUE(again.ok()) << error_of(again);
  EXPECT_EQ(again->root_hash, head());
}

TEST_F(SnapshotOpsTest, WritesDisabledRefusesAndWritesNothing) {
  disable_writes();
  auto r = create("nightly");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::SnapshotWritesDisabled);
  EXPECT_EQ(r.error().to_string(), "Snapshot writes are disabled by lifecycle configuration");
  EXPECT_EQ(snapshot_entries(), 0u);
}

TEST_F(SnapshotOpsTest, TooLongNameIsRefused) {
  auto r = create(std::string(65536, 'n'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Invalid input: Snapshot name too long: 65536 bytes exceeds u16 max (65535)");
  EXPECT_EQ(snapshot_entries(), 0u);
}

TEST_F(SnapshotOpsTest, DamagedSnapshotEntryFailsListingAndCreation) {
  // A single byte is no complete snapshot record. Creation must fail as well, not step over an
  // entry whose name it cannot read.
  ASSERT_TRUE(
      e().store_entry_typed(EntryType::Snapshot, key_of(1), bytes("\x01"), kSnapshotKvType).ok());
  EXPECT_FALSE(list_snapshots(e()).ok());
  EXPECT_FALSE(create("nightly").ok());
}

// Without a lock around the name check and the store, both threads of a
// pair could pass the check and each write a snapshot of one name.
TEST_F(SnapshotOpsTest, ConcurrentCreationOfOneNameWritesOne) {
  constexpr int kRounds = 10;
  constexpr int kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    store(fmt::format("/f{}", round), "x");  // a new head for each round
    const std::string name = fmt::format("race-{}", round);
    std::vector<SnapshotInfo> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The threads that come later find the same head and get the first one's snapshot, so all
        // four calls succeed with equal results.
        auto r = create(name);
        ASSERT_TRUE(r.ok()) << error_of(r);
        // Each thread writes only its own element, and the vector is read after the joins, so no
        // lock is needed here.
        got[t] = *r;
      });
    }
    for (std::thread& t : threads) t.join();
    for (const SnapshotInfo& s : got) EXPECT_EQ(s, got[0]);
    EXPECT_EQ(snapshot_entries(), static_cast<size_t>(round + 1));
  }
}

// The deletes run at 0, 30, 61 and 51 seconds after kT0. The first and third take a snapshot; the
// second is too early after the first, and the fourth lies 10 seconds before the last one.
TEST_F(SnapshotOpsTest, AutoSnapshotAtMostOncePerMinute) {
  for (const char* p : {"/a", "/b", "/c", "/d"}) store(p, p);
  ASSERT_TRUE(delete_path(e(), RequestContext::system(), "/a").ok());
  now_ += 30'000;
  ASSERT_TRUE(delete_path(e(), RequestContext::system(), "/b").ok());
  EXPECT_EQ(snapshots().size(), 1u);
  now_ += 31'000;  // 61 s after the first
  ASSERT_TRUE(delete_path(e(), RequestContext::system(), "/c").ok());
  now_ -= 10'000;  // a clock that went back holds it back too
  ASSERT_TRUE(delete_path(e(), RequestContext::system(), "/d").ok());

  std::vector<SnapshotInfo> all = snapshots();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "auto-pre-delete 2026-07-14 09:05:03.042");
  EXPECT_EQ(all[1].name, "auto-pre-delete 2026-07-14 09:06:04.042");
  EXPECT_EQ(all[1].metadata, (std::map<std::string, std::string>{{"type", "auto"}}));
  // Still the time of the third delete: a held-back request does not move the slot.
  EXPECT_EQ(e().last_auto_snapshot_ms().load(), kT0 + 61'000);
}

TEST_F(SnapshotOpsTest, AutoSnapshotSkipsWithWritesDisabledAndSaysSo) {
  disable_writes();
  store("/a", "a");
  // The skip is logged at debug level, which plain "info" would drop, so this one target is opened
  // further.
  ASSERT_TRUE(log::set_filter("info,fenndb::engine::version_manager=debug"));
  log::TEST_Capture capture;
  ASSERT_TRUE(delete_path(e(), RequestContext::system(), "/a").ok());
  log::set_filter("info");
  auto skipped = capture.matching(
      "Auto-snapshot (auto-pre-delete) skipped because snapshot writes are disabled", kTarget);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, spdlog::level::debug);
  EXPECT_EQ(snapshot_entries(), 0u);
  // A skip does not use up the slot, so no minute has to pass once writes are enabled again.
  EXPECT_EQ(e().last_auto_snapshot_ms().load(), 0);
}

TEST_F(SnapshotOpsTest, FailedAutoSnapshotWarnsAndFreesTheSlot) {
  ASSERT_TRUE(
      e().store_entry_typed(EntryType::Snapshot, key_of(1), bytes("\x01"), kSnapshotKvType).ok());
  log::TEST_Capture capture;
  auto_snapshot(e(), "test");
  auto failed = capture.matching("Auto-snapshot (test) failed: ", kTarget);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, spdlog::level::warn);
  EXPECT_EQ(e().last_auto_snapshot_ms().load(), 0);  // the next request may try at once

  ASSERT_TRUE(e().mark_entry_deleted(key_of(1)).ok());
  // The clock has not moved since the failure, so this succeeds only because the failed attempt
  // gave its slot back.
  auto_snapshot(e(), "test");
  EXPECT_EQ(snapshots().size(), 1u);
  EXPECT_EQ(capture.matching("Auto-snapshot (test) snapshot=test 2026-07-14", kTarget).size(), 1u);
}

}  // namespace
}  // namespace fenndb::engine

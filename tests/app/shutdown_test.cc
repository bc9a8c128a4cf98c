/*
 * Runs the shutdown steps against a real sync runner and state database and judges them by elapsed
 * time, runner state and captured log lines. stop_step ends running loops and makes the runner
 * refuse later starts, database_step closes the database, and shutdown_after_exit joins the two in
 * that order. Both steps have to bear being run twice.
 */
#include "app/shutdown.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "sync/retry.h"
#include "sync/runner/runner_fixture.h"

namespace fenndb::app {
namespace {

using namespace std::chrono_literals;

class StopStep : public sync::testing::RunnerFixture {
 protected:
  std::shared_ptr<sync::SyncRunner> runner = std::make_shared<sync::SyncRunner>(services());
};

TEST_F(StopStep, StopsLoopsWaitsForOnDemandPassesAndRefusesLaterStarts) {
  add(sync::testing::relationship("ra", "a", records::SyncDirection::kPushOnly, dir.path() / "a"));
  add(sync::testing::relationship("rb", "b", records::SyncDirection::kPushOnly, dir.path() / "b"));
  ASSERT_TRUE(runner->start_sync("ra").ok());
  // An on-demand pass of "rb" (the trigger) under way, done in 300 ms.
  auto lock = runner->relationship_sync_lock("rb");
  // The test goes on only once the thread holds the lock. Otherwise stop_step could find it free,
  // return at once and fail the time check.
  std::atomic<bool> held{false};
  std::thread pass([&] {
    std::lock_guard g(*lock);
    held = true;
    std::this_thread::sleep_for(300ms);
  });
  while (!held) std::this_thread::sleep_for(1ms);

  log::TEST_Capture logs;
  const auto t0 = std::chrono::steady_clock::now();
  stop_step(*runner);
  // The bound lies below the 300 ms of the pass, because some of that time has gone by before t0
  // is taken.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms) << "the pass under way was waited for";
  pass.join();
  EXPECT_EQ(logs.matching("stopping sync for 'a' (ra)", sync::kRunnerLogTarget).size(), 1u);
  EXPECT_FALSE(runner->is_running("ra"));
  EXPECT_TRUE(runner->shutting_down());
  auto refused = runner->start_sync("rb");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "client is shutting down");

  // A second sequence stops nothing and writes no line of its own.
  logs.clear();
  stop_step(*runner);
  // An empty pattern matches whatever the runner logged, so this demands complete silence from it.
  EXPECT_TRUE(logs.matching("", sync::kRunnerLogTarget).empty());
}

TEST_F(StopStep, DatabaseStepMayRunTwice) {
  log::TEST_Capture logs;
  database_step(db);
  database_step(db);
  EXPECT_EQ(logs.matching("shutting down local state database...", kAppLogTarget).size(), 2u);
  EXPECT_TRUE(logs.matching("state database shutdown failed").empty());
}

TEST_F(StopStep, AfterExitSequenceStopsThenShutsTheDatabaseDown) {
  add(sync::testing::relationship("ra", "a", records::SyncDirection::kPushOnly, dir.path() / "a"));
  ASSERT_TRUE(runner->start_sync("ra").ok());
  log::TEST_Capture logs;
  // The first three handles are null: the sequence has to work with only a runner and a database.
  ShutdownHandles handles{nullptr, nullptr, nullptr, runner, db};
  shutdown_after_exit(handles);
  EXPECT_TRUE(handles.done->fired());
  std::vector<std::string> order;
  for (const auto& r : logs.records()) {
    // Lines from two log targets go into one list, so the runner's own stop line can be placed
    // between the two lines of the sequence.
    if (r.target == kAppLogTarget || r.message.starts_with("stopping sync for")) order.push_back(r.message);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"stopping all sync runners...", "stopping sync for 'a' (ra)",
                                             "shutting down local state database..."}));
}

}  // namespace
}  // namespace fenndb::app

// The runner end to end: two relationships on fenndb-test-server, the real
// pull and push over the remote client, the folder watcher and the event
// stream listener, with a real state database and real folders.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "runner_fixture.h"
#include "sync/replication_remote.h"
#include "sync/runner/runner.h"
#include "sync/runner/sse_listener.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb::sync {
namespace {

using records::SyncDirection;
using testing::read_file;
using testing::eventually;
namespace fs = std::filesystem;


class RunnerE2E : public testing::RemoteRunnerFixture {
 protected:
  RunnerE2E() {
    auto a = testing::relationship("ra", "Alpha", SyncDirection::kBidirectional, tmp.path() / "alpha");
    a.remote_path = "/alpha/";
    auto b = testing::relationship("rb", "Beta", SyncDirection::kBidirectional, tmp.path() / "beta");
    b.remote_path = "/beta/";
    for (auto* r : {&a, &b}) r->delete_propagation = {true, true};
    configure({a, b});
  }

  bool update_relationship_enabled(const std::string& id, bool enabled) {
    return client::update_config(*config, [&](records::ClientConfig& cfg) -> client::ClientResult<void> {
             for (auto& r : cfg.relationships)
               if (r.id == id) r.enabled = enabled;
             return {};
           }).ok();
  }
  bool has_activity(const std::string& id, const std::string& type) {
    auto listed = activity->list_activity(id, 100);
    if (!listed.ok()) return false;
    for (const auto& e : *listed)
      if (e.event_type == type) return true;
    return false;
  }
};

TEST_F(RunnerE2E, LocalWritesReachTheServerAndServerWritesReachTheFolder) {
  log::TEST_Capture logs;
  auto sub = bus->subscribe();
  runner->start_all_syncs();
  ASSERT_TRUE(eventually([&] { return has_activity("ra", "full_sync") && has_activity("rb", "full_sync"); },
                         std::chrono::seconds(20)));
  ASSERT_TRUE(eventually([&] { return server.counter("event_streams_open") >= 2; }, std::chrono::seconds(10)));
  ASSERT_TRUE(eventually([&] { return logs.matching("filesystem watcher started for 'Beta'").size() == 1; }));

  // Local -> server, through the watcher and a push pass.
  std::ofstream(tmp.path() / "alpha" / "note.txt", std::ios::binary) << "written locally";
  ASSERT_TRUE(eventually([&] { return remote_file("/alpha/note.txt") == "written locally"; },
                         std::chrono::seconds(10)));
  ASSERT_TRUE(eventually([&] { return has_activity("ra", "push"); }));

  // Server -> folder, through the event stream and a pull pass.
  auto put = server.authed("PUT", "/files/beta/remote.txt", "written on the server",
                           {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(put.status, 201) << put.body;
  ASSERT_TRUE(eventually([&] { return read_file(tmp.path() / "beta" / "remote.txt") == "written on the server"; },
                         std::chrono::seconds(10)));
  ASSERT_TRUE(eventually([&] { return has_activity("rb", "pull"); }));

  // The other relationship saw neither file.
  EXPECT_FALSE(fs::exists(tmp.path() / "alpha" / "remote.txt"));
  EXPECT_FALSE(fs::exists(tmp.path() / "beta" / "note.txt"));

  // Every record also went out on the bus as "sync_activity".
  size_t published = 0;
  while (auto ev = sub->try_next()) published += ev->event == "sync_activity";
  EXPECT_GE(published, 4u);

  const auto t0 = std::chrono::steady_clock::now();
  runner->stop_all_syncs();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  EXPECT_FALSE(runner->is_running("ra"));
}

TEST_F(RunnerE2E, AServerChangeMadeWhileTheStreamWasDownIsPulledOnceItReconnects) {
  // The first stream loses every event, as one that is down would.
  server.add_fault({{"path", "/system/events"}, {"stream", "mute"}, {"times", 1}});
  ASSERT_TRUE(update_relationship_enabled("rb", false));
  ASSERT_TRUE(runner->start_sync("ra").ok());
  ASSERT_TRUE(eventually([&] { return has_activity("ra", "full_sync"); }, std::chrono::seconds(20)));
  ASSERT_TRUE(eventually([&] { return server.counter("event_streams_open") >= 1; }, std::chrono::seconds(10)));
  auto put = server.authed("PUT", "/files/alpha/missed.txt", "made while no stream listened",
                           {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(put.status, 201) << put.body;
  server.close_event_streams();
  EXPECT_TRUE(eventually([&] { return read_file(tmp.path() / "alpha" / "missed.txt") == "made while no stream listened"; },
                         std::chrono::seconds(15)));
  runner->stop_all_syncs();
}

TEST_F(RunnerE2E, AStopEndsThePassUnderWayAtItsNextBatch) {
  // Six batches to push, each commit answered after a second: longer than
  // the stop timeout.
  for (int i = 0; i < 6 * 32; ++i) std::ofstream(tmp.path() / "alpha" / ("f" + std::to_string(i))) << i;
  ASSERT_TRUE(update_relationship_enabled("rb", false));
  RunnerServices s = runner->services();
  s.stop_timeout = std::chrono::milliseconds(2500);
  runner.emplace(std::move(s));
  server.add_fault({{"path", "/blobs/commit"}, {"delay_ms", 1000}});
  ASSERT_TRUE(runner->start_sync("ra").ok());
  ASSERT_TRUE(eventually([&] { return server.counter("blob_commits") >= 1; }, std::chrono::seconds(30)));
  auto stopped = runner->stop_sync("ra");
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(*stopped) << "stop answered while the pass was still running";
  // A pass left running would hold the sync lock until its last commit.
  { std::lock_guard ended(*runner->relationship_sync_lock("ra")); }
  EXPECT_LT(server.counter("blob_commits"), 6u);
}

TEST_F(RunnerE2E, ATransientServerFailureIsRecordedWithItsRetry) {
  server.add_fault({{"path", "/blobs/config"}, {"status", 503}, {"times", 2}});
  ASSERT_TRUE(update_relationship_enabled("rb", false));
  ASSERT_TRUE(runner->start_sync("ra").ok());
  ASSERT_TRUE(eventually([&] { return has_activity("ra", "error"); }, std::chrono::seconds(20)));
  auto listed = *activity->list_activity("ra", 10);
  bool retry_text = false;
  for (const auto& e : listed) retry_text |= e.summary.starts_with("Temporary remote issue; retrying sync in 1m: ");
  EXPECT_TRUE(retry_text);
  runner->stop_all_syncs();
}

}  // namespace
}  // namespace fenndb::sync

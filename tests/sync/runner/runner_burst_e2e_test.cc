// Bursts of local changes end to end: the runner with the real watcher,
// pull and push against fenndb-test-server. A burst gives a few passes, not
// one per path, and a lite push after an edit looks at the changed paths
// only. The CI sizes are small (the first pass of a large folder takes
// minutes in a sanitizer build); FENNDB_SYNC_LONG=1 runs the users' sizes:
// 1,000 files copied into a folder of 10,000, an edit in one of 100,000.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "runner_fixture.h"
#include "sync/push/push_progress.h"
#include "sync/replication_remote.h"
#include "sync/runner/runner.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb::sync {
namespace {

using records::SyncDirection;
using testing::eventually;
namespace fs = std::filesystem;

bool long_mode() {
  const char* v = std::getenv("FENNDB_SYNC_LONG");
  return v && *v && std::string(v) != "0";
}
int sized(int users, int ci) { return long_mode() ? users : ci; }
// Waits long enough for a first pass of the folder.
std::chrono::seconds first_pass_limit() { return std::chrono::seconds(long_mode() ? 7200 : 120); }

// `n` small files, a hundred to a folder.
void fill(const fs::path& root, int n, const std::string& prefix) {
  for (int i = 0; i < n; ++i) {
    const fs::path dir = root / (prefix + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / (prefix + std::to_string(i) + ".txt"), std::ios::binary) << prefix << i;
  }
}

class RunnerBurstE2E : public testing::RemoteRunnerFixture {
 protected:
  RunnerBurstE2E() {
    auto a = testing::relationship("ra", "Alpha", SyncDirection::kBidirectional, root);
    a.remote_path = "/alpha/";
    a.delete_propagation = {true, true};
    configure({a});
  }

  // The records of passes (and failures) from `t0` on, newest first.
  std::vector<records::SyncEvent> records_since(int64_t t0) {
    std::vector<records::SyncEvent> out;
    for (auto& e : activity->list_activity("ra", 1000).value_or(std::vector<records::SyncEvent>{})) {
      const bool pass = e.event_type == "push" || e.event_type == "pull" || e.event_type == "full_sync" ||
                        e.event_type == "error";
      if (pass && e.timestamp >= t0) out.push_back(std::move(e));
    }
    return out;
  }
  static size_t count(const std::vector<records::SyncEvent>& events, const std::string& type) {
    size_t n = 0;
    for (const auto& e : events) n += e.event_type == type;
    return n;
  }
  // Started, first pass done, both feeds running and the pull for the
  // opened stream recorded: from here on every pass is one of the test's.
  void start_and_settle(const log::TEST_Capture& logs) {
    ASSERT_TRUE(runner->start_sync("ra").ok());
    ASSERT_TRUE(eventually([&] { return count(records_since(0), "full_sync") == 1; }, first_pass_limit()));
    ASSERT_TRUE(eventually([&] { return logs.matching("filesystem watcher started for 'Alpha'").size() == 1; }));
    ASSERT_TRUE(eventually([&] { return count(records_since(0), "pull") >= 1; }, std::chrono::seconds(20)));
  }

  fs::path root = tmp.path() / "alpha";
};

TEST_F(RunnerBurstE2E, FilesCopiedIntoAFolderGiveAFewPushesAndPulls) {
  log::TEST_Capture logs;
  // More than the watcher's channel holds, so the copy comes in pieces.
  const int copied = sized(1000, 600);
  fill(root, sized(10000, 300), "old");
  fill(tmp.path() / "source", copied, "new");
  start_and_settle(logs);
  const uint64_t committed = server.counter("files_committed");

  const int64_t t0 = unix_now_ms();
  fs::copy(tmp.path() / "source", root, fs::copy_options::recursive);
  ASSERT_TRUE(eventually([&] { return server.counter("files_committed") >= committed + copied; },
                         first_pass_limit()));
  // The pushes of the copy end with a pull of what the server then reports
  // (its own events for them).
  ASSERT_TRUE(eventually(
      [&] {
        auto events = records_since(t0);  // newest first
        uint64_t pushed = 0;
        for (const auto& e : events) pushed += e.event_type == "push" ? e.files_affected : 0;
        return pushed >= static_cast<uint64_t>(copied) && !events.empty() && events.front().event_type == "pull";
      },
      std::chrono::seconds(60)));
  runner->stop_all_syncs();
  auto events = records_since(t0);
  EXPECT_LE(count(events, "push"), 3u);
  EXPECT_LE(count(events, "pull"), 3u);
  EXPECT_EQ(count(events, "error"), 0u);
  const std::string last = std::to_string(copied - 1);
  EXPECT_EQ(remote_file("/alpha/new" + std::to_string((copied - 1) / 100) + "/new" + last + ".txt"), "new" + last);
  // Every push of the burst stat'ed the changed paths only.
  EXPECT_EQ(logs.matching("local entries under").size(), 1u);
}

TEST_F(RunnerBurstE2E, AnEditInALargeFolderReachesTheServerWithoutAWholeWalk) {
  log::TEST_Capture logs;
  const int files = sized(100000, 300);
  fill(root, files, "f");
  start_and_settle(logs);
  ASSERT_EQ(logs.matching("found " + std::to_string(files) + " local entries").size(), 1u);

  const std::string edit(4096, 'e');
  const int n = files / 2;
  const std::string path = "f" + std::to_string(n / 100) + "/f" + std::to_string(n) + ".txt";
  std::ofstream(root / path, std::ios::binary | std::ios::trunc) << edit;
  ASSERT_TRUE(eventually([&] { return remote_file("/alpha/" + path) == edit; }, std::chrono::seconds(30)));
  runner->stop_all_syncs();
  // One walk, the first pass's; the edit's push looked at that one path.
  EXPECT_EQ(logs.matching("local entries under").size(), 1u);
  EXPECT_GE(logs.matching("looking at 1 changed entries").size(), 1u);
}

}  // namespace
}  // namespace fenndb::sync

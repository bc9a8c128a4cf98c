// What passes write to the state database, end to end: the runner with real
// pull and push passes against fenndb-test-server, its loop moved by a
// hand-driven clock. A pass that finds nothing to do stores its activity
// record and nothing else; a pass that changes files writes each bucket
// document it touches once.
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "client/checkpoints.h"
#include "client/file_metadata.h"
#include "sync/runner/runner_fixture.h"
#include "sync/replication_remote.h"
#include "sync/runner/runner.h"

namespace fenndb::sync {
namespace {

using engine::Counter;
using records::SyncDirection;
using testing::eventually;
namespace fs = std::filesystem;

class PassWritesE2E : public testing::RemoteRunnerFixture {
 protected:
  PassWritesE2E() {
    auto a = testing::relationship("ra", "Alpha", SyncDirection::kBidirectional, root);
    a.remote_path = "/alpha/";
    a.delete_propagation = {true, true};
    configure({a});
    RunnerServices s = runner->services();
    s.clock = clock;
    runner.emplace(std::move(s));
  }

  uint64_t writes() const { return db.engine().counters()->get(Counter::kWrites); }
  // Every stored record of the relationship (passes, failures, heartbeats).
  std::vector<records::SyncEvent> stored_records() {
    auto listed = activity->list_activity("ra", 100).value_or(std::vector<records::SyncEvent>{});
    std::erase_if(listed, [](const records::SyncEvent& e) { return e.event_type == "progress"; });
    return listed;
  }
  size_t count(const std::string& type) {
    size_t n = 0;
    for (const auto& e : stored_records()) n += e.event_type == type;
    return n;
  }
  // A periodic pass, waited for until its record is stored. The clock
  // moves on until one comes: the loop sets its next deadline only once it
  // is back from the pass before.
  void periodic_pass() {
    const size_t before = count("full_sync");
    ASSERT_TRUE(eventually(
        [&] {
          clock->advance(std::chrono::hours(2));
          return count("full_sync") > before;
        },
        std::chrono::seconds(60)));
  }
  // Started, its first pass recorded.
  void start() {
    const size_t before = count("full_sync");
    ASSERT_TRUE(runner->start_sync("ra").ok());
    ASSERT_TRUE(eventually([&] { return count("full_sync") > before; }, std::chrono::seconds(60)));
  }
  // Engine writes and stored records once the loop has ended: a pass it
  // was in when stopped is not recorded, and one that finds nothing to do
  // wrote nothing.
  std::pair<uint64_t, size_t> stopped() {
    runner->stop_all_syncs();
    return {writes(), stored_records().size()};
  }
  // The pull has settled what the first push noted for it.
  bool pushes_settled() {
    auto ledger = client::get_pull_ledger(db, "ra");
    return ledger && ledger->pushed.empty() && client::get_checkpoint(db, "ra");
  }

  fs::path root = tmp.path() / "alpha";
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
};

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST_F(PassWritesE2E, APassThatFindsNothingToDoWritesOnlyItsActivityRecord) {
  for (int i = 0; i < 40; ++i) write_file(root / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i)), "local");
  for (int i = 0; i < 10; ++i) {
    auto put = server.authed("PUT", "/files/alpha/remote/r" + std::to_string(i), "from the server",
                             {{"Content-Type", "application/octet-stream"}});
    ASSERT_EQ(put.status, 201) << put.body;
  }
  start();
  ASSERT_TRUE(eventually([&] {
    clock->advance(std::chrono::hours(2));
    return pushes_settled();
  }));
  const auto [w0, r0] = stopped();
  // A start's pass and periodic ones, none with anything to do.
  start();
  periodic_pass();
  periodic_pass();
  const auto [w1, r1] = stopped();
  ASSERT_GE(r1 - r0, 3u);
  // Each stored record is its document and the relationship's index.
  EXPECT_EQ(w1 - w0, 2 * (r1 - r0));
  EXPECT_EQ(testing::read_file(root / "remote" / "r9"), "from the server");
}

// Names whose records all share one bucket document.
std::vector<std::string> names_in_one_bucket(size_t n) {
  std::map<std::string, std::vector<std::string>> by_bucket;
  for (int i = 0;; ++i) {
    std::string name = "same-bucket-" + std::to_string(i);
    auto& names = by_bucket[std::string(client::bucket_of(client::path_hash_hex("/alpha/" + name)))];
    names.push_back(std::move(name));
    if (names.size() == n) return names;
  }
}

TEST_F(PassWritesE2E, FilesDeletedTogetherRewriteTheirBucketOnce) {
  const std::vector<std::string> names = names_in_one_bucket(6);
  for (const auto& name : names) write_file(root / name, name);
  start();
  ASSERT_TRUE(eventually([&] {
    clock->advance(std::chrono::hours(2));
    return pushes_settled();
  }));
  const auto [w0, r0] = stopped();
  for (const auto& name : names) fs::remove(root / name);
  // The push deletes them on the server, and a pull then finds its own
  // deletions there.
  start();
  const auto affected_six = [&] {
    auto listed = stored_records();  // newest first
    listed.resize(listed.size() - r0);
    size_t n = 0;
    for (const auto& e : listed) n += e.files_affected == names.size();
    return n;
  };
  ASSERT_TRUE(eventually([&] {
    clock->advance(std::chrono::hours(2));
    return affected_six() == 2;
  }));
  const auto [w1, r1] = stopped();
  for (const auto& name : names) EXPECT_EQ(server.authed("GET", "/files/alpha/" + name).status, 404) << name;
  // The bucket once, the checkpoint the pull moves on, and the activity.
  EXPECT_EQ(w1 - w0, 2 + 2 * (r1 - r0));
  EXPECT_TRUE(client::load_file_metas(db, "ra")->empty());
}

}  // namespace
}  // namespace fenndb::sync

// Soak of the runner, not run in CI:
//   FENNDB_SOAK_SECONDS=600 build/release/tests/sync/sync_tests \
//     --gtest_also_run_disabled_tests --gtest_filter='RunnerSoak.*'
// Ten relationships on fenndb-test-server; random local and server writes
// while the server fails a share of requests; at the end every folder holds
// what was last written on either side, so does the server, and the
// process's resident memory has not kept growing.
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "runner_fixture.h"
#include "sync/replication_remote.h"
#include "sync/runner/runner.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb::sync {
namespace {

namespace fs = std::filesystem;
using records::SyncDirection;
using testing::read_file;

size_t rss_kib() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (static_cast<size_t>(::sysconf(_SC_PAGESIZE)) / 1024);
}


TEST(RunnerSoak, DISABLED_RandomChangesOnBothSidesConverge) {
  const char* env = std::getenv("FENNDB_SOAK_SECONDS");
  const int seconds = env ? std::atoi(env) : 600;
  constexpr int kRelationships = 10;
  fenndb::testing::TestServer server;
  fenndb::test::TempDir tmp;
  auto config = *client::load_config(tmp.path() / "config.yaml");
  records::RemoteConnection c;
  c.id = "c1";
  c.name = "Soak";
  c.url = server.base_url();
  c.auth_type = records::AuthType::kApiKey;
  c.api_key = server.api_key();
  std::vector<records::SyncRelationship> rels;
  for (int i = 0; i < kRelationships; ++i) {
    auto r = testing::relationship("r" + std::to_string(i), "Rel " + std::to_string(i), SyncDirection::kBidirectional,
                                   tmp.path() / ("f" + std::to_string(i)));
    r.remote_path = "/soak" + std::to_string(i) + "/";
    fs::create_directories(r.local_path);
    rels.push_back(r);
  }
  ASSERT_TRUE(client::update_config(*config, [&](records::ClientConfig& cfg) -> client::ClientResult<void> {
                cfg.connections = {c};
                cfg.relationships = rels;
                return {};
              }).ok());
  auto db = *client::open_state_db(tmp.path() / "state.fenndb");
  auto bus = client::EventBus::create();
  auto activity = std::make_shared<ActivityLog>(db);
  auto passes = std::make_shared<RemoteReplicationPasses>(db, std::make_shared<remote::HttpClient>(),
                                                          std::make_shared<remote::JwtCache>(), activity, bus);
  RunnerServices s{config, activity, bus, passes};
  auto runner = std::make_unique<SyncRunner>(s);
  runner->start_all_syncs();

  std::mt19937 rng(12345);
  // relationship -> name -> last content written (local names "l*", server names "s*").
  std::vector<std::map<std::string, std::string>> expected(kRelationships);
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  size_t rss_early = 0;
  uint64_t step = 0;
  const char* fault_paths[] = {"/blobs/commit", "/sync/diff", "/blobs/check", "/sync/chunks"};
  while (std::chrono::steady_clock::now() < until) {
    ++step;
    const int r = static_cast<int>(rng() % kRelationships);
    const std::string content = "v" + std::to_string(step) + std::string(rng() % 3000, 'x');
    if (rng() % 2) {
      const std::string name = "l" + std::to_string(rng() % 20) + ".txt";
      std::ofstream(fs::path(rels[r].local_path) / name, std::ios::binary) << content;
      expected[r][name] = content;
    } else {
      const std::string name = "s" + std::to_string(rng() % 20) + ".txt";
      auto put = server.authed("PUT", "/files" + rels[r].remote_path + name, content,
                               {{"Content-Type", "application/octet-stream"}});
      ASSERT_EQ(put.status, 201);
      expected[r][name] = content;
    }
    if (step % 40 == 0) {
      server.add_fault({{"path", fault_paths[rng() % 4]}, {"status", 503}, {"times", 1 + rng() % 3}});
    }
    if (!rss_early && std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds) / 4) rss_early = rss_kib();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  server.clear_faults();
  // Let the feeds settle, then stop and bring every relationship up to date
  // once more (what a retry or periodic pass would do later).
  std::this_thread::sleep_for(std::chrono::seconds(5));
  runner->stop_all_syncs();
  for (const auto& rel : rels) {
    for (int round = 0; round < 2; ++round) {
      auto done = replicate_relationship(*passes, rel, c, rels, false);
      ASSERT_TRUE(done.ok()) << done.error().display();
    }
  }
  // Converged: every file the same in the folder and on the server. Nothing
  // lost: the last content written of every name is in the folder, under
  // its name or in a conflict copy beside it.
  size_t conflicts = 0;
  for (int r = 0; r < kRelationships; ++r) {
    const fs::path root = rels[r].local_path;
    for (const auto& [name, content] : expected[r]) {
      auto local = read_file(root / name);
      ASSERT_TRUE(local.has_value()) << rels[r].name << " " << name;
      auto got = server.authed("GET", "/files" + rels[r].remote_path + name);
      EXPECT_EQ(got.status, 200) << rels[r].name << " " << name;
      EXPECT_TRUE(got.body == *local) << rels[r].name << " " << name << " differs from the server";
      bool kept = *local == content;
      const std::string stem = fs::path(name).stem().string();
      for (const auto& e : fs::directory_iterator(root)) {
        const std::string n = e.path().filename().string();
        if (!kept && n.starts_with(stem + " (conflict ") && read_file(e.path()) == content) {
          kept = true;
          ++conflicts;
        }
      }
      EXPECT_TRUE(kept) << rels[r].name << " " << name << ": the last write is lost";
    }
  }
  std::printf("soak: %zu last writes kept as conflict copies\n", conflicts);
  const size_t rss_end = rss_kib();
  std::printf("soak: %llu changes in %d s; resident memory %zu KiB at a quarter, %zu KiB at the end\n",
              static_cast<unsigned long long>(step), seconds, rss_early, rss_end);
  if (rss_early) EXPECT_LT(rss_end, rss_early * 2 + 64 * 1024);
  runner.reset();
  (void)client::shutdown_state_db(db);
}

}  // namespace
}  // namespace fenndb::sync

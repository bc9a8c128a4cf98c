// A push killed at random moments never leaves a record that would let a
// later pass skip a file the server does not hold as it is on disk (the
// record matches the local file but not the server), and the next pass
// completes the work. A record older than the local file is harmless: the
// next pass sees the change.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "client/file_metadata.h"
#include "client/state_db.h"
#include "push_test_files.h"
#include "remote/jwt_cache.h"
#include "remote/remote_client.h"
#include "sync/push_paths.h"
#include "sync/push_remote.h"
#include "sync/push_scan.h"
#include "sync/push_state_db.h"
#include "test_util/crash_harness.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb::sync {
namespace {

namespace fs = std::filesystem;

TEST(PushCrashTest, KilledPassLeavesOnlyTrueRecords) {
  fenndb::testing::TestServer server;
  fenndb::test::TempDir dir;
  fs::path root = dir.path() / "local";
  for (int i = 0; i < 300; ++i) {
    test::write_file(root / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)), test::pattern(3000 + i, i));
  }
  records::RemoteConnection conn;
  conn.id = "c";
  conn.url = server.base_url();
  conn.auth_type = records::AuthType::kApiKey;
  conn.api_key = server.api_key();
  records::SyncRelationship rel;
  rel.id = "r";
  rel.name = "crash";
  rel.remote_connection_id = "c";
  rel.remote_path = "/docs";
  rel.local_path = root.string();
  fs::path db_path = dir.path() / "state.fenndb";
  auto pass = [&]() -> client::ClientResult<PushResult> {
    auto db = client::open_state_db(db_path);
    if (!db) return db.error();
    StateDbPushState state(*db);
    remote::JwtCache tokens;
    RemotePushServer remote(remote::RemoteClient(conn, std::make_shared<remote::HttpClient>(), tokens.slot("c")));
    return push_scan(remote, state, rel, {rel}, nullptr, ScanMode::kLite);
  };

  int killed = 0;
  std::mt19937 rng(GTEST_FLAG_GET(random_seed) + 18);
  for (int round = 0; round < 4; ++round) {
    // Rewrite a few files so each round has work to do.
    for (int i = round; i < 300; i += 37) test::write_file(root / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)), test::pattern(2000, 1000 * round + i));
    auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 600)(rng));
    auto run = fenndb::test::run_child([&](fenndb::test::AckWriter&) { return pass().ok() ? 0 : 1; }, delay);
    killed += run.killed ? 1 : 0;

    auto db = client::open_state_db(db_path);
    ASSERT_TRUE(db) << db.error().display();
    auto metas = client::load_file_metas(*db, rel.id);
    ASSERT_TRUE(metas) << metas.error().display();
    for (const auto& m : *metas) {
      fs::path local = root / m.path.substr(std::string("/docs/").size());
      std::ifstream in(local, std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), {});
      if (test::hash_of(content) != m.content_hash) continue;
      auto reply = server.authed("GET", "/files" + percent_encode_path(m.path));
      ASSERT_EQ(reply.status, 200) << m.path;
      EXPECT_EQ(test::hash_of(reply.body), m.content_hash) << m.path;
    }
  }
  EXPECT_GT(killed, 0) << "no pass was cut short";
  auto finished = pass();
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_EQ(finished->files_failed, 0u);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string rel_path = fs::relative(entry.path(), root).string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    auto reply = server.authed("GET", "/files/docs/" + percent_encode_path(rel_path));
    ASSERT_EQ(reply.status, 200) << rel_path;
    EXPECT_EQ(reply.body, content) << rel_path;
  }
}

}  // namespace
}  // namespace fenndb::sync

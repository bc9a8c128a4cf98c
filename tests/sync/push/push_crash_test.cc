// A push killed at a random step never leaves a record that would let a
// later pass skip a file the server does not hold as it is on disk (the
// record matches the local file but not the server), and the next pass
// completes the work. A record older than the local file is harmless: the
// next pass sees the change. The pass kills itself at a step it is sure to
// reach (a chunk upload, a commit sent, a commit answered), so every round is
// cut short however fast the machine is.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>

#include "client/file_metadata.h"
#include "client/state_db.h"
#include "push_test_files.h"
#include "remote/jwt_cache.h"
#include "remote/remote_client.h"
#include "sync/push/push_paths.h"
#include "sync/push/push_remote.h"
#include "sync/push/push_scan.h"
#include "sync/push/push_state_db.h"
#include "test_util/crash_harness.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb::sync {
namespace {

namespace fs = std::filesystem;

// Hands every call on to the real server and kills the process at the
// `kill_at`-th step; a commit is two steps, before it is sent and after its
// answer, so a kill also falls between the server's commit and the record.
enum class Steps {
  kAll,              // chunk uploads and commits
  kAllAndDeletions,  // and remote deletions (after their answers)
  kCommits,          // commits alone
};

class SelfKillingServer final : public PushServer {
 public:
  SelfKillingServer(PushServer& inner, int kill_at, Steps steps)
      : inner_(inner), kill_at_(kill_at), deletes_(steps == Steps::kAllAndDeletions),
        commits_only_(steps == Steps::kCommits) {}
  client::ClientResult<records::BlobConfig> blob_config() override { return inner_.blob_config(); }
  client::ClientResult<records::BlobCheckResponse> blob_check(const std::vector<std::string>& hashes) override {
    return inner_.blob_check(hashes);
  }
  client::ClientResult<void> upload_chunk(const std::string& hash, ByteView bytes) override {
    if (!commits_only_) step();
    return inner_.upload_chunk(hash, bytes);
  }
  client::ClientResult<void> blob_commit(const std::string& body) override {
    step();
    auto r = inner_.blob_commit(body);
    step();
    return r;
  }
  client::ClientResult<void> upload_file_stream(const std::string& remote_path,
                                                const std::optional<std::string>& content_type,
                                                const BodyReader& body) override {
    step();
    return inner_.upload_file_stream(remote_path, content_type, body);
  }
  Result<HttpAnswer, std::string> delete_file(const std::string& remote_path) override {
    auto r = inner_.delete_file(remote_path);
    if (deletes_) step();
    return r;
  }
  Result<HttpAnswer, std::string> inspect_link(const std::string& remote_path) override {
    return inner_.inspect_link(remote_path);
  }
  Result<HttpAnswer, std::string> put_link(const std::string& remote_path, const std::string& target) override {
    return inner_.put_link(remote_path, target);
  }
  client::ClientResult<void> rename_remote_path(const std::string& from, const std::string& to) override {
    return inner_.rename_remote_path(from, to);
  }
  client::ClientResult<bool> query_hashes(const std::string& scope, const std::string& path,
                                          const std::string& hash) override {
    return inner_.query_hashes(scope, path, hash);
  }
  client::ClientResult<records::RemoteSyncDiffResponse> sync_diff(
      const std::optional<std::string>& since_root_hash) override {
    return inner_.sync_diff(since_root_hash);
  }
  client::ClientResult<std::vector<ServerFileVersion>> version_history(const std::string& remote_path) override {
    return inner_.version_history(remote_path);
  }
  client::ClientResult<void> restore_version(const std::string& remote_path, const std::string& version_id) override {
    step();
    return inner_.restore_version(remote_path, version_id);
  }

 private:
  void step() {
    if (steps_.fetch_add(1) + 1 == kill_at_) ::kill(::getpid(), SIGKILL);
  }

  PushServer& inner_;
  const int kill_at_;
  const bool deletes_;
  const bool commits_only_;
  std::atomic<int> steps_{0};
};

// The connection and relationship both crash tests push through.
records::RemoteConnection connection_to(const fenndb::testing::TestServer& server) {
  records::RemoteConnection conn;
  conn.id = "c";
  conn.url = server.base_url();
  conn.auth_type = records::AuthType::kApiKey;
  conn.api_key = server.api_key();
  return conn;
}

records::SyncRelationship relationship_at(const fs::path& root) {
  records::SyncRelationship rel;
  rel.id = "r";
  rel.name = "crash";
  rel.remote_connection_id = "c";
  rel.remote_path = "/docs";
  rel.local_path = root.string();
  return rel;
}

// One pass over a fresh state handle and connection that kills the process
// at the `kill_at`-th step (0: never).
client::ClientResult<PushResult> killing_pass(const records::RemoteConnection& conn,
                                              const records::SyncRelationship& rel, const fs::path& db_path,
                                              int kill_at, Steps steps, ScanMode mode) {
  auto db = client::open_state_db(db_path);
  if (!db) return db.error();
  StateDbPushState state(*db);
  remote::JwtCache tokens;
  RemotePushServer remote(remote::RemoteClient(conn, std::make_shared<remote::HttpClient>(), tokens.slot("c")));
  SelfKillingServer server_steps(remote, kill_at, steps);
  return push_scan(server_steps, state, rel, {rel}, nullptr, mode);
}

// Every record that matches its local file names what the server holds.
void expect_only_true_records(const fenndb::testing::TestServer& server, const fs::path& db_path,
                              const records::SyncRelationship& rel, const fs::path& root) {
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

void expect_all_on_server(const fenndb::testing::TestServer& server, const fs::path& root) {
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

TEST(PushCrashTest, KilledPassLeavesOnlyTrueRecords) {
  fenndb::testing::TestServer server;
  fenndb::test::TempDir dir;
  fs::path root = dir.path() / "local";
  for (int i = 0; i < 300; ++i) {
    test::write_file(root / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)), test::pattern(3000 + i, i));
  }
  const records::RemoteConnection conn = connection_to(server);
  records::SyncRelationship rel = relationship_at(root);
  fs::path db_path = dir.path() / "state.fenndb";
  auto pass = [&](int kill_at) { return killing_pass(conn, rel, db_path, kill_at, Steps::kAll, ScanMode::kLite); };

  int killed = 0;
  std::mt19937 rng(GTEST_FLAG_GET(random_seed) + 18);
  for (int round = 0; round < 4; ++round) {
    // Rewrite a few files so each round has work to do.
    for (int i = round; i < 300; i += 37) test::write_file(root / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)), test::pattern(2000, 1000 * round + i));
    // Each round rewrites at least 8 files, a chunk and a commit step each.
    const int kill_at = std::uniform_int_distribution<int>(1, 8)(rng);
    auto run = fenndb::test::run_child([&](fenndb::test::AckWriter&) { return pass(kill_at).ok() ? 0 : 1; },
                                       std::nullopt);
    killed += run.killed ? 1 : 0;

    expect_only_true_records(server, db_path, rel, root);
  }
  EXPECT_GT(killed, 0) << "no pass was cut short";
  auto finished = pass(0);
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_EQ(finished->files_failed, 0u);
  expect_all_on_server(server, root);
}

// A pass of several batches sends a batch while the one before commits and
// the records of those before that are written: a kill before or after any
// of its commits leaves only true records, and the next pass completes.
TEST(PushCrashTest, KilledAtEachCommitOfAManyBatchPassLeavesOnlyTrueRecords) {
  fenndb::testing::TestServer server;
  fenndb::test::TempDir dir;
  fs::path root = dir.path() / "local";
  const records::RemoteConnection conn = connection_to(server);
  records::SyncRelationship rel = relationship_at(root);
  fs::path db_path = dir.path() / "state.fenndb";
  auto pass = [&](int kill_at) { return killing_pass(conn, rel, db_path, kill_at, Steps::kCommits, ScanMode::kLite); };
  // Each round adds 100 new files (and has those a kill left unrecorded):
  // at least four batches, eight commit steps.
  for (int kill_at = 1; kill_at <= 8; ++kill_at) {
    SCOPED_TRACE(kill_at);
    for (int i = 0; i < 100; ++i) {
      test::write_file(root / ("r" + std::to_string(kill_at)) / ("f" + std::to_string(i)),
                       test::pattern(700, 100 * kill_at + i));
    }
    auto run = fenndb::test::run_child([&](fenndb::test::AckWriter&) { return pass(kill_at).ok() ? 0 : 1; },
                                       std::nullopt);
    EXPECT_TRUE(run.killed);
    expect_only_true_records(server, db_path, rel, root);
  }
  auto finished = pass(0);
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_EQ(finished->files_failed, 0u);
  expect_all_on_server(server, root);
}

// The records of files deleted on the server go together after the
// deletions: a kill among them leaves records of files the server no longer
// holds, which the next pass settles; it never costs a file that stays.
TEST(PushCrashTest, KilledAmongRemoteDeletionsLosesNoFileAndTheNextPassSettlesThem) {
  fenndb::testing::TestServer server;
  fenndb::test::TempDir dir;
  fs::path root = dir.path() / "local";
  auto file = [&](int i) { return root / ("d" + std::to_string(i % 5)) / ("f" + std::to_string(i)); };
  for (int i = 0; i < 60; ++i) test::write_file(file(i), test::pattern(500 + i, i));
  const records::RemoteConnection conn = connection_to(server);
  records::SyncRelationship rel = relationship_at(root);
  rel.delete_propagation.local_to_remote = true;
  fs::path db_path = dir.path() / "state.fenndb";
  auto pass = [&](int kill_at) {
    return killing_pass(conn, rel, db_path, kill_at, Steps::kAllAndDeletions, ScanMode::kFull);
  };
  ASSERT_TRUE(pass(0));
  auto on_server = [&](int i) {
    return server.authed("GET", "/files/docs/d" + std::to_string(i % 5) + "/f" + std::to_string(i)).status == 200;
  };

  std::mt19937 rng(GTEST_FLAG_GET(random_seed) + 19);
  int killed = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = round; i < 60; i += 3) fs::remove(file(i));  // 20 deletions per round
    const int kill_at = std::uniform_int_distribution<int>(1, 20)(rng);
    auto run = fenndb::test::run_child([&](fenndb::test::AckWriter&) { return pass(kill_at).ok() ? 0 : 1; },
                                       std::nullopt);
    killed += run.killed ? 1 : 0;
    for (int i = 0; i < 60; ++i)
      if (fs::exists(file(i))) EXPECT_TRUE(on_server(i)) << "f" << i << " is still here";
  }
  EXPECT_EQ(killed, 3);
  auto finished = pass(0);
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_EQ(finished->files_failed, 0u);
  for (int i = 0; i < 60; ++i) EXPECT_FALSE(on_server(i)) << "f" << i;
  auto db = client::open_state_db(db_path);
  ASSERT_TRUE(db);
  auto metas = client::load_file_metas(*db, rel.id);
  ASSERT_TRUE(metas);
  EXPECT_EQ(metas->size(), 0u);
}

}  // namespace
}  // namespace fenndb::sync

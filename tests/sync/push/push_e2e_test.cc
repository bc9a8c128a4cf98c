// Push passes against the real test server on loopback, through the remote
// client, with real folders and a real state database.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/checkpoints.h"
#include "client/file_metadata.h"
#include "client/state_db.h"
#include "push_test_files.h"
#include "remote/jwt_cache.h"
#include "remote/remote_client.h"
#include "sync/push/push_driver.h"
#include "sync/push/push_entry.h"
#include "sync/push/push_paths.h"
#include "sync/push/push_remote.h"
#include "sync/push/push_scan.h"
#include "sync/push/push_state_db.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb::sync {
namespace {

namespace fs = std::filesystem;
using test::pattern;
using test::write_file;

class PushE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "local";
    fs::create_directories(root);
    conn.id = "conn-1";
    conn.url = server.base_url();
    conn.auth_type = records::AuthType::kApiKey;
    conn.api_key = server.api_key();
    rel.id = "rel-1";
    rel.name = "docs";
    rel.remote_connection_id = conn.id;
    rel.remote_path = "/docs";
    rel.local_path = root.string();
    auto opened = client::open_state_db(dir.path() / "state.fenndb");
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(*opened);
  }

  client::ClientResult<PushResult> run(ScanMode mode = ScanMode::kLite) {
    return push_relationship(*db, conn, rel, http, tokens, {rel}, reporter_ptr, mode);
  }
  PushResult run_ok(ScanMode mode = ScanMode::kLite) {
    auto r = run(mode);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    if (r && !r->errors.empty()) ADD_FAILURE() << r->errors[0];
    return r ? *r : PushResult{};
  }
  std::optional<std::string> remote_file(const std::string& path) {
    auto reply = server.authed("GET", "/files" + percent_encode_path(path));
    if (reply.status != 200) return std::nullopt;
    return reply.body;
  }
  size_t requests_of(std::string_view method, std::string_view prefix) {
    size_t n = 0;
    for (const auto& r : server.requests()) {
      if (r["method"] == method && r["target"].get<std::string>().rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }

  fenndb::testing::TestServer server;
  fenndb::test::TempDir dir;
  fs::path root;
  records::RemoteConnection conn;
  records::SyncRelationship rel;
  std::shared_ptr<remote::HttpClient> http = std::make_shared<remote::HttpClient>();
  remote::JwtCache tokens;
  std::optional<client::StateDb> db;
  const PushReporter* reporter_ptr = nullptr;
};

TEST_F(PushE2eTest, FirstPushEditAndDelete) {
  write_file(root / "a.txt", "alpha");
  write_file(root / "sub" / "b with space.md", "bravo");
  write_file(root / "sub" / "big.bin", pattern(600000, 7));  // three chunks of 256 KiB
  write_file(root / "empty", "");
  PushResult first = run_ok();
  EXPECT_EQ(first.files_pushed, 4u);
  EXPECT_EQ(remote_file("/docs/a.txt"), "alpha");
  EXPECT_EQ(remote_file("/docs/sub/b with space.md"), "bravo");
  EXPECT_EQ(remote_file("/docs/sub/big.bin"), pattern(600000, 7));
  EXPECT_EQ(remote_file("/docs/empty"), "");

  server.clear_requests();
  PushResult idle = run_ok();
  EXPECT_EQ(idle.files_skipped, 4u);
  EXPECT_EQ(requests_of("POST", "/blobs/commit"), 0u);

  // Edit: only the changed chunk travels.
  std::string edited = pattern(600000, 7);
  edited[599999] ^= 1;
  write_file(root / "sub" / "big.bin", edited);
  server.clear_requests();
  PushResult edit = run_ok();
  EXPECT_EQ(edit.files_pushed, 1u);
  EXPECT_EQ(requests_of("PUT", "/blobs/chunks/"), 1u);
  EXPECT_EQ(remote_file("/docs/sub/big.bin"), edited);

  // Delete: without local_to_remote nothing goes; with it the server copy goes.
  fs::remove(root / "a.txt");
  run_ok();
  EXPECT_EQ(remote_file("/docs/a.txt"), "alpha");
  rel.delete_propagation.local_to_remote = true;
  PushResult del = run_ok();
  EXPECT_EQ(del.files_deleted, 1u);
  EXPECT_FALSE(remote_file("/docs/a.txt"));
  auto metas = client::load_file_metas(*db, rel.id);
  ASSERT_TRUE(metas);
  EXPECT_EQ(metas->size(), 3u);
}

// A Lite rescan of a tree large enough to be looked at in parts finds
// exactly the files whose size, time or record says they may have changed.
TEST_F(PushE2eTest, LiteRescanOfALargeTreeFindsEveryChangedFile) {
  std::vector<records::FileSyncMeta> recorded;
  for (int i = 0; i < 2500; ++i) {
    const std::string name = "d" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".txt";
    write_file(root / name, "v1 " + std::to_string(i));
    struct stat st;
    ASSERT_EQ(::lstat((root / name).c_str(), &st), 0);
    const int64_t mtime_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    recorded.push_back({"/docs/" + name, std::string(64, '0'), static_cast<uint64_t>(st.st_size), mtime_ms,
                        records::SyncStatus::kSynced, 0});
  }
  write_file(root / "d0/f7.txt", "v2 grown");
  recorded[600].modified_at += 1;
  recorded[1200].sync_status = records::SyncStatus::kPendingPush;
  recorded.erase(recorded.begin() + 1800);
  ASSERT_TRUE(client::save_file_metas(*db, rel.id, recorded));
  PushResult r = run_ok();
  EXPECT_EQ(r.files_pushed, 4u);
  EXPECT_EQ(r.files_skipped, 2496u);
  EXPECT_EQ(remote_file("/docs/d0/f7.txt"), "v2 grown");
  EXPECT_EQ(remote_file("/docs/d1/f600.txt"), "v1 600");
  EXPECT_EQ(remote_file("/docs/d2/f1200.txt"), "v1 1200");
  EXPECT_EQ(remote_file("/docs/d3/f1800.txt"), "v1 1800");
  EXPECT_FALSE(remote_file("/docs/d0/f8.txt"));
}

// With an activity reporter every progress record reaches the event bus as
// "sync_activity", and the store sees them.
TEST_F(PushE2eTest, ProgressReachesTheEventBus) {
  struct Store : PushActivityStore {
    std::vector<records::SyncEvent> events;
    client::ClientResult<void> store_activity_event(const records::SyncEvent& e) override {
      events.push_back(e);
      return {};
    }
  } store;
  auto bus = client::EventBus::create();
  auto sub = bus->subscribe();
  PushReporter reporter{rel.id, rel.name, &store, bus};
  reporter_ptr = &reporter;
  for (int i = 0; i < 3; ++i) write_file(root / ("f" + std::to_string(i)), "x" + std::to_string(i));
  PushResult r = run_ok();
  EXPECT_EQ(r.files_pushed, 3u);
  ASSERT_FALSE(store.events.empty());
  EXPECT_EQ(store.events.front().summary, "Lite scanning 3 local entries in " + rel.local_path);
  EXPECT_EQ(store.events.back().summary, "Uploading 3 of 3 entries (100%) · 3 committed · totaling 6 B");
  EXPECT_EQ(store.events.back().progress_percent, 100.0);
  size_t published = 0;
  while (auto ev = sub->try_next()) {
    EXPECT_EQ(ev->event, "sync_activity");
    ++published;
  }
  EXPECT_EQ(published, store.events.size());
}

TEST_F(PushE2eTest, SymlinkAfterFiles) {
  write_file(root / "target.txt", "t");
  fs::create_symlink("target.txt", root / "link");
  PushResult r = run_ok();
  EXPECT_EQ(r.files_pushed, 2u);
  auto head = server.authed("HEAD", "/files/docs/link?nofollow=true");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("x-fenndb-symlink-target"), "target.txt");
  // The link request came after the file's commit.
  std::vector<std::string> order;
  for (const auto& q : server.requests()) {
    std::string t = q["target"];
    if (t.rfind("/blobs/commit", 0) == 0 || t.rfind("/links/", 0) == 0) order.push_back(t);
  }
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "/blobs/commit");
  EXPECT_EQ(order[1], "/links/docs/link");
  // An unchanged link costs nothing in a lite pass.
  server.clear_requests();
  PushResult again = run_ok();
  EXPECT_EQ(again.files_skipped, 2u);
  EXPECT_EQ(requests_of("PUT", "/links"), 0u);
}

TEST_F(PushE2eTest, MovedRootIsMigratedOnTheServer) {
  rel.remote_path = "/old";
  write_file(root / "a.txt", "alpha");
  write_file(root / "sub" / "b.txt", "bravo");
  run_ok();
  rel.remote_path = "/docs";
  ASSERT_TRUE(client::set_path_migration(*db, rel.id, "/old", "/docs", rel.local_path, rel.local_path));
  server.clear_requests();
  PushResult r = run_ok();
  EXPECT_EQ(r.files_pushed, 2u);
  EXPECT_EQ(requests_of("POST", "/blobs/commit"), 0u);
  EXPECT_EQ(requests_of("PATCH", "/files/"), 2u);
  EXPECT_EQ(remote_file("/docs/sub/b.txt"), "bravo");
  EXPECT_FALSE(remote_file("/old/a.txt"));
  EXPECT_FALSE(client::get_path_migration(*db, rel.id).has_value());
}

TEST_F(PushE2eTest, ASecondMoveBeforeTheFirstRanStillRenamesOnTheServer) {
  rel.remote_path = "/old";
  write_file(root / "a.txt", "alpha");
  write_file(root / "sub" / "b.txt", "bravo");
  run_ok();
  ASSERT_TRUE(client::set_path_migration(*db, rel.id, "/old", "/mid", rel.local_path, rel.local_path));
  ASSERT_TRUE(client::set_path_migration(*db, rel.id, "/mid", "/docs", rel.local_path, rel.local_path));
  rel.remote_path = "/docs";
  server.clear_requests();
  PushResult r = run_ok();
  EXPECT_EQ(r.files_pushed, 2u);
  EXPECT_EQ(requests_of("POST", "/blobs/commit"), 0u);
  EXPECT_EQ(requests_of("PATCH", "/files/"), 2u);
  EXPECT_EQ(remote_file("/docs/sub/b.txt"), "bravo");
  EXPECT_FALSE(remote_file("/old/a.txt"));
  EXPECT_FALSE(remote_file("/mid/a.txt"));
}

TEST_F(PushE2eTest, ServerFailingMidBatch) {
  for (int i = 0; i < 3; ++i) write_file(root / ("f" + std::to_string(i)), pattern(1000, i));
  // Unavailable: the pass ends with the transient error and records nothing.
  server.add_fault({{"path", "/blobs/commit"}, {"status", 503}, {"times", 1}});
  auto down = run();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().status(), 503);
  EXPECT_TRUE(client::load_file_metas(*db, rel.id)->empty());
  // A refused batch is retried file by file: here every file then succeeds.
  server.add_fault({{"path", "/blobs/commit"}, {"status", 400}, {"times", 1}});
  PushResult r = run_ok();
  EXPECT_EQ(r.files_pushed, 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(remote_file("/docs/f" + std::to_string(i)), pattern(1000, i));
}

// A pass of several batches sends the next batch while the one before
// commits. A failure of the first batch's commit is that batch's alone:
// deferred, nothing after it commits and nothing is recorded; refused, its
// files go one by one and only then does the next batch commit.
TEST_F(PushE2eTest, AFailedBatchIsSettledBeforeTheNextCommits) {
  struct Case {
    int status;
    size_t commits;  // commit requests of the failing pass
  };
  for (const Case& c : {Case{503, 1}, Case{400, 1 + 32 + 2}}) {
    SCOPED_TRACE(c.status);
    const std::string dir_name = "s" + std::to_string(c.status);
    root = dir.path() / dir_name;
    fs::create_directories(root);
    rel.id = dir_name;
    rel.local_path = root.string();
    rel.remote_path = "/" + dir_name;
    for (int i = 0; i < 70; ++i) write_file(root / ("f" + std::to_string(i)), pattern(100, i + c.status));
    server.add_fault({{"path", "/blobs/commit"}, {"status", c.status}, {"times", 1}});
    server.clear_requests();
    auto first = run();
    std::vector<size_t> files_per_commit;
    for (const auto& r : server.requests()) {
      if (r["method"] != "POST" || r["target"] != "/blobs/commit") continue;
      files_per_commit.push_back(nlohmann::json::parse(r["body"].get<std::string>())["files"].size());
    }
    EXPECT_EQ(files_per_commit.size(), c.commits);
    if (c.status == 503) {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().status(), 503);
      EXPECT_TRUE(client::load_file_metas(*db, rel.id)->empty());
    } else {
      ASSERT_TRUE(first) << first.error().display();
      EXPECT_EQ(first->files_pushed, 70u);
      // The refused batch, its 32 files alone, then the other two batches.
      ASSERT_EQ(files_per_commit.size(), c.commits);
      EXPECT_EQ(files_per_commit[0], 32u);
      for (size_t i = 1; i <= 32; ++i) EXPECT_EQ(files_per_commit[i], 1u) << i;
      EXPECT_EQ(files_per_commit[33], 32u);
      EXPECT_EQ(files_per_commit[34], 6u);
    }
    PushResult again = run_ok();
    EXPECT_EQ(again.files_pushed, c.status == 503 ? 70u : 0u);
    EXPECT_EQ(client::load_file_metas(*db, rel.id)->size(), 70u);
    for (int i = 0; i < 70; i += 23) {
      EXPECT_EQ(remote_file("/" + dir_name + "/f" + std::to_string(i)), pattern(100, i + c.status));
    }
  }
}

// A server under load answers a commit with 429 and a Retry-After: the
// pass ends at once, tries no file alone and records nothing; the next
// pass pushes every file.
TEST_F(PushE2eTest, TooManyRequestsEndThePassAndTheNextPushesEverything) {
  for (int i = 0; i < 3; ++i) write_file(root / ("f" + std::to_string(i)), pattern(1000, i));
  server.add_fault({{"path", "/blobs/commit"},
                    {"status", 429},
                    {"body", R"({"error":"slow down"})"},
                    {"headers", {{"Retry-After", "1"}}},
                    {"times", 1}});
  server.clear_requests();
  auto busy = run();
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().display().find("push aborted after unrecoverable remote auth/rate-limit error: "
                                        "upstream rejected (HTTP 429)"),
            std::string::npos)
      << busy.error().display();
  EXPECT_EQ(requests_of("POST", "/blobs/commit"), 1u);
  EXPECT_EQ(requests_of("PUT", "/files/"), 0u);
  EXPECT_TRUE(client::load_file_metas(*db, rel.id)->empty());
  EXPECT_FALSE(remote_file("/docs/f0"));

  PushResult r = run_ok();
  EXPECT_EQ(r.files_pushed, 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(remote_file("/docs/f" + std::to_string(i)), pattern(1000, i));
}

TEST_F(PushE2eTest, FileChangedWhilePreparing) {
  // A file that changes between its hashing and its upload planning fails
  // the batch; isolated again it fails alone and keeps no record, and the
  // next pass sends its new content.
  write_file(root / "a.txt", "first");
  write_file(root / "b.txt", "second");
  PushResult base = run_ok();
  EXPECT_EQ(base.files_pushed, 2u);
  write_file(root / "a.txt", "first, edited");
  write_file(root / "b.txt", "second, edited");
  // The scan hashed "first, edited"; the file changes again before the upload reads it.
  PreparedFile stale{root / "a.txt", "/docs/a.txt", test::hash_of("first, edited"), std::nullopt, 13, 0};
  write_file(root / "a.txt", "first, edited again");
  RemotePushServer remote(remote::RemoteClient(conn, http, tokens.slot(conn.id)));
  StateDbPushState state(*db);
  PushTally tally;
  PushBatch batch;
  records::BlobConfig cfg = *remote.blob_config();
  batch_add_file(batch, stale, cfg);
  PushContext ctx{rel.id, nullptr, &remote, &state, cfg};
  ASSERT_TRUE(push_batched(ctx, 1, 1, batch, tally));
  EXPECT_EQ(tally.files_failed, 1u);
  ASSERT_EQ(tally.errors.size(), 1u);
  EXPECT_NE(tally.errors[0].find("file changed while preparing upload for"), std::string::npos) << tally.errors[0];
  EXPECT_EQ(remote_file("/docs/a.txt"), "first");  // the server keeps the last good content
  PushResult next = run_ok();
  EXPECT_EQ(next.files_pushed, 2u);
  EXPECT_EQ(remote_file("/docs/a.txt"), "first, edited again");
}

}  // namespace
}  // namespace fenndb::sync

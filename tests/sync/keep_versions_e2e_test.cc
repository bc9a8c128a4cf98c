// Whole sync passes (the real pull, then the real push) of a bidirectional
// relationship against fenndb-test-server, in the situations where a user's
// version could be lost: a folder moved away, a local delete or rename, the
// client's own pushes coming back, a server edit the client has not pulled.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "client/checkpoints.h"
#include "client/event_bus.h"
#include "client/state_db.h"
#include "records/config_records.h"
#include "remote/http_client.h"
#include "remote/jwt_cache.h"
#include "sync/runner/runner_fixture.h"
#include "sync/activity.h"
#include "sync/push/push_paths.h"
#include "sync/replication.h"
#include "sync/replication_remote.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb::sync {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The regular files under `root`, by relative path, with their contents.
std::map<std::string, std::string> local_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = *read_file(e.path());
  }
  return out;
}

// The contents a tree holds, whatever their paths.
std::set<std::string> versions_in(const std::map<std::string, std::string>& tree) {
  std::set<std::string> out;
  for (const auto& [path, text] : tree) out.insert(text);
  return out;
}

class KeepVersionsE2E : public ::testing::Test {
 protected:
  explicit KeepVersionsE2E(fenndb::testing::TestServerOptions options = {}) : server(std::move(options)) {
    conn.id = "c1";
    conn.url = server.base_url();
    conn.auth_type = records::AuthType::kApiKey;
    conn.api_key = server.api_key();
    rel = testing::relationship("r1", "Docs", records::SyncDirection::kBidirectional, root);
    rel.remote_path = "/docs/";
    rel.delete_propagation = {true, true};
    fs::create_directories(root);
    passes = std::make_shared<RemoteReplicationPasses>(db, std::make_shared<remote::HttpClient>(),
                                                       std::make_shared<remote::JwtCache>(),
                                                       std::make_shared<ActivityLog>(db), client::EventBus::create());
  }
  ~KeepVersionsE2E() override {
    passes.reset();
    (void)client::shutdown_state_db(db);
  }

  client::ClientResult<ReplicationResult> sync() { return replicate_relationship(*passes, rel, conn, {rel}, false); }
  void sync_ok() {
    auto r = sync();
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  std::optional<std::string> remote_file(const std::string& path) {
    auto r = server.authed("GET", "/files" + percent_encode_path(path));
    if (r.status != 200) return std::nullopt;
    return r.body;
  }
  void server_put(const std::string& path, std::string_view body) {
    auto r = server.authed("PUT", "/files" + percent_encode_path(path), body,
                           {{"Content-Type", "application/octet-stream"}});
    ASSERT_EQ(r.status, 201) << r.body;
  }
  // A relationship of its own for case `n` of a table, over an empty folder;
  // returns the server path of its a.txt.
  std::string fresh_case(size_t n) {
    rel.id = "r-" + std::to_string(n);
    rel.remote_path = "/docs/" + rel.id + "/";
    fs::remove_all(root);
    fs::create_directories(root);
    return rel.remote_path + "a.txt";
  }
  void server_delete(const std::string& path) {
    ASSERT_EQ(server.authed("DELETE", "/files" + percent_encode_path(path)).status, 200);
  }
  void server_move(const std::string& from, const std::string& to) {
    ASSERT_EQ(server.authed("PATCH", "/files" + percent_encode_path(from), nlohmann::json({{"to", to}}).dump(),
                            {{"Content-Type", "application/json"}}).status,
              200);
  }
  // The server's files under the relationship's path, by path below it,
  // with their contents.
  std::map<std::string, std::string> remote_tree() {
    std::map<std::string, std::string> out;
    const nlohmann::json diff = server.authed("POST", "/sync/diff", R"({"since_root_hash":null})").json();
    for (const auto& e : diff["changes"]["files_added"]) {
      const std::string path = e["path"];
      if (path.starts_with(rel.remote_path)) out[path.substr(rel.remote_path.size())] = *remote_file(path);
    }
    return out;
  }
  size_t deletes_sent() {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r["method"] == "DELETE";
    return n;
  }

  fenndb::testing::TestServer server;
  fenndb::test::TempDir tmp;
  fs::path root = tmp.path() / "docs";
  records::RemoteConnection conn;
  records::SyncRelationship rel;
  client::StateDb db = *client::open_state_db(tmp.path() / "state.fenndb");
  std::shared_ptr<RemoteReplicationPasses> passes;
};

TEST_F(KeepVersionsE2E, AFolderMovedAwayOrReplacedDeletesNothingOnTheServer) {
  struct Case {
    const char* name;
    bool empty_folder_in_its_place;
  };
  for (const Case c : {Case{"moved away", false}, Case{"an empty folder in its place", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    write_text(root / "a.txt", "alpha");
    write_text(root / "sub" / "b.txt", "beta");
    write_text(root / "sub" / "c.txt", "gamma");
    rel.id = std::string("r-") + (c.empty_folder_in_its_place ? "empty" : "moved");
    rel.remote_path = "/docs/" + rel.id + "/";
    sync_ok();
    ASSERT_EQ(remote_tree().size(), 3u);
    server.clear_requests();

    const fs::path away = tmp.path() / (std::string("away-") + rel.id);
    fs::rename(root, away);
    if (c.empty_folder_in_its_place) fs::create_directories(root);
    for (int pass = 0; pass < 2; ++pass) {
      auto r = sync();
      if (c.empty_folder_in_its_place) {
        EXPECT_TRUE(r.ok()) << r.error().display();
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "local folder " + root.string() + " is missing");
        EXPECT_FALSE(fs::exists(root)) << "the missing folder was made again";
      }
    }
    EXPECT_EQ(deletes_sent(), 0u);
    EXPECT_EQ(remote_tree().size(), 3u);

    // Back in place, the relationship goes on as before.
    fs::remove_all(root);
    fs::rename(away, root);
    sync_ok();
    write_text(root / "a.txt", "alpha, edited");
    sync_ok();
    EXPECT_EQ(remote_file(rel.remote_path + "a.txt"), "alpha, edited");
    EXPECT_EQ(remote_tree().size(), 3u);
  }
}

TEST_F(KeepVersionsE2E, ALocalDeleteAndRenameSurviveTheNextPull) {
  for (const bool propagate : {true, false}) {
    SCOPED_TRACE(propagate ? "deletes propagated" : "deletes not propagated");
    rel.id = propagate ? "r-on" : "r-off";
    rel.remote_path = propagate ? "/docs/on/" : "/docs/off/";
    rel.delete_propagation = {propagate, propagate};
    fs::remove_all(root);
    write_text(root / "a.txt", "alpha");
    write_text(root / "dir" / "b.txt", "beta");
    write_text(root / "dir" / "c.txt", "gamma");
    sync_ok();  // pushed; the checkpoint is older than the client's own commits

    fs::remove(root / "a.txt");
    fs::rename(root / "dir", root / "moved");
    sync_ok();
    EXPECT_EQ(local_tree(root), (std::map<std::string, std::string>{{"moved/b.txt", "beta"}, {"moved/c.txt", "gamma"}}));
    EXPECT_FALSE(fs::exists(root / "dir"));
    const std::string base = rel.remote_path;
    EXPECT_EQ(remote_file(base + "moved/b.txt"), "beta");
    EXPECT_EQ(remote_file(base + "a.txt").has_value(), !propagate);
    EXPECT_EQ(remote_file(base + "dir/b.txt").has_value(), !propagate);
    sync_ok();
    EXPECT_EQ(local_tree(root).size(), 2u);
  }
}

TEST_F(KeepVersionsE2E, ThePullAfterAThousandFilePushWritesNothing) {
  for (int i = 0; i < 1000; ++i) write_text(root / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i)), std::to_string(i));
  sync_ok();
  ASSERT_EQ(remote_tree().size(), 1000u);
  std::map<std::string, ino_t> inodes;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    inodes[e.path().string()] = st.st_ino;
  }
  // The pull the server's event starts lists all 1,000 as added since the
  // checkpoint.
  auto pulled = passes->run_pull(rel, conn, {rel});
  ASSERT_TRUE(pulled.ok()) << pulled.error().display();
  EXPECT_EQ(pulled->files_pulled, 0u);
  EXPECT_EQ(pulled->files_failed, 0u);
  std::map<std::string, ino_t> after;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    after[e.path().string()] = st.st_ino;
  }
  EXPECT_EQ(after, inodes);
}

TEST_F(KeepVersionsE2E, APushNeverReplacesOrDeletesAServerVersionItHasNotPulled) {
  write_text(root / "a.txt", "v1");
  write_text(root / "b.txt", "b1");
  sync_ok();
  // The server changes both; before any pull, the user edits one and
  // deletes the other, and the watcher's push runs first.
  server_put("/docs/a.txt", "server edit");
  server_put("/docs/b.txt", "server edit of b");
  write_text(root / "a.txt", "local edit, longer");
  fs::remove(root / "b.txt");
  auto pushed = passes->run_push(rel, conn, {rel}, ScanMode::kLite);
  ASSERT_TRUE(pushed.ok()) << pushed.error().display();
  EXPECT_EQ(remote_file("/docs/a.txt"), "server edit");
  EXPECT_EQ(remote_file("/docs/b.txt"), "server edit of b");

  // The next passes bring the server's versions here and the local one there.
  sync_ok();
  sync_ok();
  const std::set<std::string> all{"server edit", "server edit of b", "local edit, longer"};
  EXPECT_EQ(versions_in(local_tree(root)), all);
  EXPECT_EQ(versions_in(remote_tree()), all);
  EXPECT_EQ(read_file(root / "a.txt"), "server edit");
  EXPECT_EQ(read_file(root / "b.txt"), "server edit of b");
  EXPECT_EQ(local_tree(root), remote_tree());
}

// The first pull fails before its checkpoint: the push that follows still
// compares with the server, so the user's unsynced file does not replace
// the server's version at the same path.
TEST_F(KeepVersionsE2E, APushAfterAFirstPullThatLeftNoCheckpointReplacesNoServerVersion) {
  server_put("/docs/a.txt", "the server's version");
  write_text(root / "a.txt", "the user's own, never synced");
  server.add_fault({{"path", "/sync/chunks"}, {"status", 500}, {"times", 1}});
  sync_ok();
  ASSERT_FALSE(client::get_checkpoint(db, rel.id).has_value());
  EXPECT_EQ(remote_file("/docs/a.txt"), "the server's version");

  sync_ok();
  sync_ok();
  const std::set<std::string> both{"the server's version", "the user's own, never synced"};
  EXPECT_EQ(versions_in(local_tree(root)), both);
  EXPECT_EQ(versions_in(remote_tree()), both);
  EXPECT_EQ(read_file(root / "a.txt"), "the server's version");
}

TEST_F(KeepVersionsE2E, TwoClientsEditingOneFileAtOnceBothKeepBothVersions) {
  const fs::path other_root = tmp.path() / "other";
  fs::create_directories(other_root);
  client::StateDb other_db = *client::open_state_db(tmp.path() / "other.fenndb");
  RemoteReplicationPasses other(other_db, std::make_shared<remote::HttpClient>(), std::make_shared<remote::JwtCache>(),
                                std::make_shared<ActivityLog>(other_db), client::EventBus::create());
  records::SyncRelationship other_rel = rel;
  other_rel.local_path = other_root.string();
  auto other_sync = [&] {
    auto r = replicate_relationship(other, other_rel, conn, {other_rel}, false);
    ASSERT_TRUE(r.ok()) << r.error().display();
  };
  write_text(root / "a.txt", "first");
  sync_ok();
  other_sync();
  ASSERT_EQ(read_file(other_root / "a.txt"), "first");

  // Both edit before either has pulled the other's edit; both pushes run.
  write_text(root / "a.txt", "edited here");
  write_text(other_root / "a.txt", "edited over there");
  ASSERT_TRUE(passes->run_push(rel, conn, {rel}, ScanMode::kLite).ok());
  ASSERT_TRUE(other.run_push(other_rel, conn, {other_rel}, ScanMode::kLite).ok());
  for (int round = 0; round < 2; ++round) {
    sync_ok();
    other_sync();
  }
  const std::set<std::string> both{"edited here", "edited over there"};
  for (const auto& tree : {local_tree(root), local_tree(other_root), remote_tree()}) {
    EXPECT_EQ(versions_in(tree), both);
    EXPECT_EQ(tree, remote_tree());
  }
  (void)client::shutdown_state_db(other_db);
}

TEST_F(KeepVersionsE2E, ALocalLinkSurvivesTheEchoOfItsOwnPush) {
  write_text(root / "a.txt", "alpha");
  fs::create_symlink("a.txt", root / "link");
  sync_ok();
  for (int pass = 0; pass < 2; ++pass) {
    auto r = sync();
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_TRUE(r->pull);
    EXPECT_EQ(r->pull->files_failed, 0u) << (r->pull->errors.empty() ? "" : r->pull->errors[0]);
  }
  ASSERT_TRUE(fs::is_symlink(root / "link"));
  EXPECT_EQ(fs::read_symlink(root / "link"), "a.txt");
  EXPECT_EQ(server.authed("HEAD", "/files/docs/link?nofollow=true").status, 200);
}

// A file this client pushed, then deleted, moved away or put back to its
// older version on the server before the next pull: the diff from the
// pull's checkpoint nets the push and the server's change to nothing.
TEST_F(KeepVersionsE2E, APushedFileTheServerThenChangesFollowsTheServerAtTheNextPass) {
  enum class Change { kDelete, kMove, kPutBack };
  struct Case {
    const char* name;
    Change change;
    std::map<std::string, std::string> after;
  };
  const std::vector<Case> cases = {
      {"deleted", Change::kDelete, {{"b.txt", "beta"}}},
      {"moved", Change::kMove, {{"b.txt", "beta"}, {"moved/a.txt", "pushed"}}},
      {"older version put back", Change::kPutBack, {{"a.txt", "older"}, {"b.txt", "beta"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = fresh_case(static_cast<size_t>(&c - cases.data()));
    if (c.change == Change::kPutBack) server_put(a, "older");
    sync_ok();
    write_text(root / "a.txt", "pushed");
    write_text(root / "b.txt", "beta");
    sync_ok();
    ASSERT_EQ(remote_file(a), "pushed");

    if (c.change == Change::kDelete) {
      server_delete(a);
    } else if (c.change == Change::kMove) {
      server_move(a, rel.remote_path + "moved/a.txt");
    } else {
      server_put(a, "older");
    }
    sync_ok();
    EXPECT_EQ(local_tree(root), c.after);
    EXPECT_EQ(remote_tree(), c.after);
    sync_ok();
    EXPECT_EQ(local_tree(root), c.after);
  }
}

// The same while the relationship pushes only: when it pulls again, the
// server's deletion or move of what it pushed meanwhile reaches the folder.
TEST_F(KeepVersionsE2E, APushOnlyPushTheServerThenChangesFollowsTheServerOncePullingAgain) {
  struct Case {
    const char* name;
    bool move;
    std::map<std::string, std::string> after;
  };
  const std::vector<Case> cases = {
      {"deleted", false, {{"b.txt", "beta"}}},
      {"moved", true, {{"b.txt", "beta"}, {"moved/a.txt", "pushed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = fresh_case(static_cast<size_t>(&c - cases.data()));
    rel.direction = records::SyncDirection::kBidirectional;
    sync_ok();
    rel.direction = records::SyncDirection::kPushOnly;
    write_text(root / "a.txt", "pushed");
    write_text(root / "b.txt", "beta");
    sync_ok();
    ASSERT_EQ(remote_file(a), "pushed");

    if (c.move) {
      server_move(a, rel.remote_path + "moved/a.txt");
    } else {
      server_delete(a);
    }
    rel.direction = records::SyncDirection::kBidirectional;
    sync_ok();
    EXPECT_EQ(local_tree(root), c.after);
    EXPECT_EQ(remote_tree(), c.after);
  }
}

class KeepVersionsRestoredE2E : public KeepVersionsE2E {
 protected:
  KeepVersionsRestoredE2E() : KeepVersionsE2E({.extra_args = {"--unknown-root-status", "404"}}) {}
};

// A server that refuses the checkpoint's root may be one restored from an
// older copy: a file pushed since then and missing there keeps its local copy.
TEST_F(KeepVersionsRestoredE2E, AFilePushedBeforeARestoreKeepsItsLocalCopy) {
  sync_ok();
  write_text(root / "a.txt", "pushed");
  sync_ok();
  ASSERT_EQ(remote_file("/docs/a.txt"), "pushed");
  server_delete("/docs/a.txt");
  ASSERT_TRUE(client::set_checkpoint(db, {rel.id, std::string(server.root_hash().size(), 'a'), 1}).ok());
  sync_ok();
  EXPECT_EQ(local_tree(root), (std::map<std::string, std::string>{{"a.txt", "pushed"}}));
}

}  // namespace
}  // namespace fenndb::sync

// The pull end to end: the real remote client against fenndb-test-server on
// loopback, a real state database and real folders.
#include <signal.h>

#include <thread>

#include <gmock/gmock.h>

#include "client/checkpoints.h"
#include "client/file_metadata.h"
#include "sync/pull/pull_fakes.h"
#include "sync/push/push_entry.h"
#include "sync/pull/pull_remote.h"
#include "sync/pull/pull_temp.h"
#include "test_util/crash_harness.h"
#include "test_util/temp_dir.h"
#include "test_util/pattern_bytes.h"
#include "test_util/test_server.h"
#include "test_util/without_file_override.h"

namespace fenndb::sync::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr size_t kChunk = 262144;  // the test server's chunk size

class PullE2E : public ::testing::Test {
 protected:
  PullE2E() : PullE2E(fenndb::testing::TestServerOptions{}) {}
  explicit PullE2E(fenndb::testing::TestServerOptions server_options) : server(std::move(server_options)) {
    conn.id = "c1";
    conn.url = server.base_url();
    conn.auth_type = records::AuthType::kApiKey;
    conn.api_key = server.api_key();
    rel.id = "r1";
    rel.name = "Docs";
    rel.remote_connection_id = "c1";
    rel.remote_path = "/docs/";
    rel.local_path = (tmp.path() / "local").string();
    rel.delete_propagation.remote_to_local = true;
    auto opened = client::open_state_db(tmp.path() / "state.fenndb");
    if (!opened) std::abort();
    db.emplace(*opened);
  }
  ~PullE2E() override {
    if (db) (void)client::shutdown_state_db(*db);
  }

  void put(const std::string& path, std::string_view content) {
    const auto r = server.authed("PUT", "/files" + path, content, {{"Content-Type", "application/octet-stream"}});
    ASSERT_EQ(r.status, 201) << r.body;
  }
  void remove(const std::string& path) { ASSERT_EQ(server.authed("DELETE", "/files" + path).status, 200); }

  PullResult pull() {
    auto r = pull_relationship(*db, conn, rel, {rel}, http, jwt, options);
    if (!r) ADD_FAILURE() << r.error().display();
    return r ? *r : PullResult{};
  }
  std::filesystem::path local(std::string_view p) const { return std::filesystem::path(rel.local_path) / p; }

  // Every name below the folder, relative to it.
  std::vector<std::string> local_tree() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(rel.local_path))
      out.push_back(e.path().lexically_relative(rel.local_path).generic_string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The root hash of the relationship's checkpoint; "" when it has none.
  std::string checkpoint_root(const std::string& id) const {
    const auto checkpoint = client::get_checkpoint(*db, id);
    return checkpoint ? checkpoint->remote_root_hash : std::string();
  }
  // Every file below the folder with its modification time.
  std::map<std::string, std::filesystem::file_time_type> local_stamps() const {
    std::map<std::string, std::filesystem::file_time_type> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(rel.local_path))
      out.emplace(e.path().lexically_relative(rel.local_path).generic_string(), e.last_write_time());
    return out;
  }
  std::vector<std::string> standing_errors(const PullResult& r) const {
    std::vector<std::string> out;
    for (const auto& e : r.errors)
      if (e.starts_with("standing error of ")) out.push_back(e);
    return out;
  }

  std::vector<nlohmann::json> requests_to(std::string_view target) {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.requests())
      if (r["target"] == target) out.push_back(r);
    return out;
  }

  static std::string pattern(size_t n, uint32_t seed) { return fenndb::test::pattern(n, seed); }

  fenndb::testing::TestServer server;
  fenndb::test::TempDir tmp;
  records::RemoteConnection conn;
  records::SyncRelationship rel;
  std::optional<client::StateDb> db;
  std::shared_ptr<remote::HttpClient> http = std::make_shared<remote::HttpClient>();
  remote::JwtCache jwt;
  PullOptions options;
};

TEST_F(PullE2E, FirstPullBringsTheTreeThenTheNextAsksFromItsRoot) {
  const std::string big = pattern(3 * kChunk + 1000, 1);
  put("/docs/a.txt", "alpha");
  put("/docs/empty", "");
  put("/docs/sub/deep/big.bin", big);
  put("/other/outside.txt", "not ours");
  const auto r = pull();
  EXPECT_EQ(r.files_pulled, 3u);
  EXPECT_EQ(r.files_failed, 0u) << (r.errors.empty() ? "" : r.errors[0]);
  EXPECT_EQ(read_file(local("a.txt")), "alpha");
  EXPECT_EQ(read_file(local("sub/deep/big.bin")), big);
  EXPECT_EQ(std::filesystem::file_size(local("empty")), 0u);
  EXPECT_FALSE(std::filesystem::exists(local("other")));
  EXPECT_FALSE(std::filesystem::exists(local("../other")));

  auto diffs = requests_to("/sync/diff");
  ASSERT_THAT(diffs, SizeIs(1));
  EXPECT_EQ(nlohmann::json::parse(diffs[0]["body"].get<std::string>()), nlohmann::json::parse(R"({"since_root_hash":null})"));
  const auto checkpoint = client::get_checkpoint(*db, "r1");
  ASSERT_TRUE(checkpoint.has_value());
  EXPECT_EQ(checkpoint->remote_root_hash, server.root_hash());
  auto meta = client::get_file_meta(*db, "r1", "/docs/sub/deep/big.bin");
  ASSERT_TRUE(meta.ok() && meta->has_value());
  EXPECT_EQ((*meta)->content_hash, content_hash_hex(as_bytes(big)));
  EXPECT_EQ((*meta)->size, big.size());

  server.clear_requests();
  const std::string root_a = checkpoint->remote_root_hash;
  put("/docs/b.txt", "beta");
  const auto r2 = pull();
  EXPECT_EQ(r2.files_pulled, 1u);
  diffs = requests_to("/sync/diff");
  ASSERT_THAT(diffs, SizeIs(1));
  EXPECT_EQ(nlohmann::json::parse(diffs[0]["body"].get<std::string>())["since_root_hash"], root_a);
}

// The server turns two folders into files of the same names: the one the
// pull emptied becomes the file, the one holding the user's own file stays
// a folder and is one conflict.
TEST_F(PullE2E, AFolderTheServerReplacedByAFileArrives) {
  put("/docs/x/inner.txt", "inner");
  put("/docs/y/inner.txt", "inner");
  pull();
  std::ofstream(local("y/mine.txt")) << "the user's own file";
  remove("/docs/x");
  remove("/docs/y");
  put("/docs/x", "now a file");
  put("/docs/y", "too");
  const auto r = pull();
  EXPECT_EQ(read_file(local("x")), "now a file");
  EXPECT_EQ(read_file(local("y/mine.txt")), "the user's own file");
  EXPECT_EQ(r.conflicts, 1u);
  EXPECT_EQ(local_tree(), (std::vector<std::string>{"x", "y", "y/mine.txt"}));
  // The conflict holds no checkpoint back and is not counted again.
  const auto checkpoint = client::get_checkpoint(*db, "r1");
  ASSERT_TRUE(checkpoint.has_value());
  EXPECT_EQ(checkpoint->remote_root_hash, server.root_hash());
  const auto again = pull();
  EXPECT_EQ(again.conflicts, 0u);
  EXPECT_THAT(standing_errors(again), ElementsAre(HasSubstr("/docs/y")));
  EXPECT_EQ(read_file(local("y/mine.txt")), "the user's own file");
}

TEST_F(PullE2E, OnlyTheChangedChunkIsFetched) {
  std::string v1 = pattern(3 * kChunk, 2);
  put("/docs/f.bin", v1);
  pull();
  server.reset_counters();
  std::string v2 = v1;
  v2.replace(2 * kChunk, 8, "XXXXXXXX");
  put("/docs/f.bin", v2);
  const auto r = pull();
  EXPECT_EQ(r.files_pulled, 1u);
  EXPECT_EQ(r.conflicts, 0u);
  EXPECT_EQ(server.counter("chunks_served"), 1u);
  EXPECT_EQ(read_file(local("f.bin")), v2);
}

TEST_F(PullE2E, LocalEditMeetsRemoteChangeAndRemoteDeletion) {
  put("/docs/edited.txt", "v1");
  put("/docs/doomed.txt", "to delete");
  put("/docs/kept.txt", "to delete, but edited here");
  pull();
  write_file(local("edited.txt"), "my local edit");
  write_file(local("kept.txt"), "I changed this");
  put("/docs/edited.txt", "v2 from the server");
  remove("/docs/doomed.txt");
  remove("/docs/kept.txt");
  const auto r = pull();
  EXPECT_EQ(r.files_pulled, 1u);
  EXPECT_EQ(r.files_deleted, 1u);
  EXPECT_EQ(r.conflicts, 2u);
  EXPECT_EQ(read_file(local("edited.txt")), "v2 from the server");
  EXPECT_FALSE(std::filesystem::exists(local("doomed.txt")));
  EXPECT_EQ(read_file(local("kept.txt")), "I changed this");
  size_t copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(rel.local_path)) {
    if (e.path().filename().string().starts_with("edited (conflict ")) {
      EXPECT_EQ(read_file(e.path()), "my local edit");
      ++copies;
    }
  }
  EXPECT_EQ(copies, 1u);
}

// The user writes a file after the pass found it unchanged, before the pass
// replaces or removes it: the user's bytes stay, and nothing is recorded
// for them.
TEST_F(PullE2E, AWriteThatLandsWhileTheFileIsReplacedOrRemovedIsKept) {
  put("/docs/replaced.txt", "v1");
  put("/docs/removed.txt", "v1");
  pull();
  put("/docs/replaced.txt", "v2 from the server");
  remove("/docs/removed.txt");
  const auto write_mine = [](const std::filesystem::path& target) {
    write_file(target, "mine: " + target.filename().string());
  };
  options.hooks.TEST_before_rename = write_mine;
  options.hooks.TEST_before_delete = write_mine;
  const auto r = pull();
  EXPECT_EQ(r.files_failed, 0u) << (r.errors.empty() ? "" : r.errors[0]);
  EXPECT_EQ(read_file(local("replaced.txt")), "v2 from the server");
  EXPECT_EQ(read_file(local("removed.txt")), "mine: removed.txt");
  std::vector<std::string> copies;
  for (const auto& e : std::filesystem::directory_iterator(rel.local_path))
    if (e.path().filename().string().starts_with("replaced (conflict ")) copies.push_back(read_file(e.path()));
  EXPECT_THAT(copies, ElementsAre("mine: replaced.txt"));
  EXPECT_THAT(local_tree(), SizeIs(3));  // no temporary file left

  const auto replaced = client::get_file_meta(*db, "r1", "/docs/replaced.txt");
  ASSERT_TRUE(replaced.ok() && replaced->has_value());
  EXPECT_EQ((*replaced)->content_hash, content_hash_hex(as_bytes(std::string_view("v2 from the server"))));
  // No record: the next push offers the user's file to the server.
  const auto removed = client::get_file_meta(*db, "r1", "/docs/removed.txt");
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(removed->has_value());
}

// A user's write of the same size after the file went in place, before its
// record: the record keeps the time of the pulled bytes, so the lite push
// sees the user's version as a change and sends it.
TEST_F(PullE2E, AWriteOfTheSameSizeRightAfterThePullPlacedTheFileIsPushed) {
  put("/docs/a.txt", "server");
  int barriers = 0;
  options.hooks.TEST_barrier = [&](const Dir&) -> Result<void, IoError> {
    if (++barriers == 2) {  // the folders' flush: the file is in place
      write_file(local("a.txt"), "mine!!");
      const timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 5, 0}};
      ::utimensat(AT_FDCWD, local("a.txt").c_str(), later, 0);
    }
    return {};
  };
  ASSERT_EQ(pull().files_pulled, 1u);
  options = {};
  rel.direction = records::SyncDirection::kBidirectional;
  const auto pushed = push_relationship(*db, conn, rel, http, jwt, {rel}, nullptr, ScanMode::kLite);
  ASSERT_TRUE(pushed.ok()) << pushed.error().display();
  EXPECT_EQ(pushed->files_pushed, 1u);
  EXPECT_EQ(server.authed("GET", "/files/docs/a.txt").body, "mine!!");
}

// A first pass stopped after its files were recorded leaves no checkpoint,
// so the next one lists the whole tree: a recorded file missing from it was
// deleted on the server, and goes as the delete rule says. A file changed
// here since, or one never synced, stays.
TEST_F(PullE2E, AServerDeletionAfterAFirstPassCutShortReachesTheFolder) {
  for (const bool propagate : {true, false}) {
    SCOPED_TRACE(propagate ? "deletions propagated" : "deletions not propagated");
    const std::string root = propagate ? "/docs/" : "/kept/";
    rel.id = propagate ? "r1" : "r2";
    rel.remote_path = root;
    rel.local_path = (tmp.path() / rel.id).string();
    rel.delete_propagation.remote_to_local = propagate;
    put(root + "a.txt", "alpha");
    put(root + "edited.txt", "beta");
    put(root + "stays.txt", "gamma");
    std::atomic<bool> stop{false};
    options.stop = &stop;
    options.hooks.TEST_barrier = [&](const Dir&) -> Result<void, IoError> {
      stop = true;
      return {};
    };
    const auto cut = pull_relationship(*db, conn, rel, {rel}, http, jwt, options);
    ASSERT_FALSE(cut.ok());
    options = {};
    ASSERT_FALSE(client::get_checkpoint(*db, rel.id).has_value());
    ASSERT_EQ(read_file(local("a.txt")), "alpha");
    write_file(local("edited.txt"), "edited here");
    write_file(local("mine.txt"), "never synced");
    remove(root + "a.txt");
    remove(root + "edited.txt");
    put(root + "mine.txt", "the server's own");
    remove(root + "mine.txt");

    const auto r = pull();
    EXPECT_EQ(r.files_failed, 0u) << (r.errors.empty() ? "" : r.errors[0]);
    if (propagate)
      EXPECT_THAT(local_tree(), ElementsAre("edited.txt", "mine.txt", "stays.txt"));
    else
      EXPECT_THAT(local_tree(), ElementsAre("a.txt", "edited.txt", "mine.txt", "stays.txt"));
    EXPECT_EQ(read_file(local("edited.txt")), "edited here");
    EXPECT_EQ(read_file(local("mine.txt")), "never synced");
    EXPECT_TRUE(client::get_checkpoint(*db, rel.id).has_value());
  }
}

// A pass that stops, or fails, after it placed files keeps its older
// checkpoint, so the next diff nets a file it placed and that the server
// deleted (or moved away) since to nothing: the file must still go.
TEST_F(PullE2E, AServerDeletionAfterAPassThatKeptItsCheckpointReachesTheFolder) {
  enum class Cut { kStopped, kFailed };
  for (const Cut cut : {Cut::kStopped, Cut::kFailed}) {
    SCOPED_TRACE(cut == Cut::kStopped ? "stopped" : "failed");
    const std::string root = cut == Cut::kStopped ? "/docs/" : "/docs2/";
    rel.id = cut == Cut::kStopped ? "r1" : "r2";
    rel.remote_path = root;
    rel.local_path = (tmp.path() / rel.id).string();
    put(root + "old.txt", "synced before");
    ASSERT_EQ(pull().files_pulled, 1u);
    const std::string before = checkpoint_root(rel.id);
    ASSERT_FALSE(before.empty());

    put(root + "100%25.bin", "the server's");
    ASSERT_EQ(server.authed("PATCH", "/files" + root + "100%25.bin",
                            nlohmann::json({{"to", root + "moved dir/a.txt"}}).dump(),
                            {{"Content-Type", "application/json"}}).status,
              200);
    std::atomic<bool> stop{false};
    if (cut == Cut::kStopped) {
      options.stop = &stop;
      options.hooks.TEST_barrier = [&](const Dir&) -> Result<void, IoError> {
        stop = true;
        return {};
      };
      ASSERT_FALSE(pull_relationship(*db, conn, rel, {rel}, http, jwt, options).ok());
      options = {};
    } else {
      // A second file, fetched in a window of its own, fails: that holds
      // the checkpoint.
      put(root + "z.txt", "zeta");
      options.fetch_budget_bytes = 1;
      options.fetch_ahead = false;  // the fault must come between the two windows
      bool faulted = false;
      options.hooks.TEST_wrap_temp_file = [&](std::unique_ptr<File> f) {
        if (!faulted) server.add_fault({{"path", "/sync/chunks"}, {"status", 500}, {"times", 1}});
        faulted = true;
        return f;
      };
      const auto r = pull();
      EXPECT_EQ(r.files_pulled, 1u);
      EXPECT_EQ(r.files_failed, 1u);
      options = {};
    }
    ASSERT_EQ(read_file(local("moved dir/a.txt")), "the server's");
    ASSERT_EQ(checkpoint_root(rel.id), before);

    remove(root + "moved%20dir/a.txt");
    const auto r = pull();
    EXPECT_EQ(r.files_failed, 0u) << (r.errors.empty() ? "" : r.errors[0]);
    EXPECT_FALSE(std::filesystem::exists(local("moved dir/a.txt")));
    EXPECT_EQ(read_file(local("old.txt")), "synced before");
    EXPECT_EQ(checkpoint_root(rel.id), server.root_hash());
  }
}

TEST_F(PullE2E, FailedChunkRequestHoldsTheCheckpointUntilTheNextPass) {
  put("/docs/a.txt", "alpha");
  server.add_fault({{"path", "/sync/chunks"}, {"status", 503}, {"body", "busy"}, {"times", 1}});
  const auto r = pull();
  EXPECT_EQ(r.files_failed, 1u);
  ASSERT_THAT(r.errors, SizeIs(1));
  EXPECT_THAT(r.errors[0], HasSubstr("skipping /docs/a.txt (sync_chunks failed: server error: sync_chunks returned HTTP 503"));
  EXPECT_FALSE(std::filesystem::exists(local("a.txt")));
  EXPECT_FALSE(client::get_checkpoint(*db, "r1").has_value());

  const auto again = pull();
  EXPECT_EQ(again.files_pulled, 1u);
  EXPECT_EQ(read_file(local("a.txt")), "alpha");
  EXPECT_EQ(checkpoint_root("r1"), server.root_hash());
}

// Two chunk requests are in flight at once: one is held by the server
// while the other fails. No request goes out once the failure is seen, no
// byte of the file is written, and the next pass brings it whole.
TEST_F(PullE2E, AChunkRequestThatFailsWhileAnotherIsInFlightWritesNothing) {
  const std::string content = pattern(8 * kChunk, 7);
  put("/docs/big.bin", content);
  options.request_max_bytes = kChunk;  // one chunk per request
  server.add_fault({{"path", "/sync/chunks"}, {"hold", true}, {"times", 1}});
  server.add_fault({{"path", "/sync/chunks"}, {"status", 503}, {"body", "busy"}, {"times", 1}});
  PullResult r;
  std::thread pass([&] { r = pull(); });
  server.wait_held();
  auto failed_once = [&] {
    for (const auto& q : requests_to("/sync/chunks"))
      if (q["status"] == 503) return true;
    return false;
  };
  bool seen = false;
  for (int i = 0; i < 1000 && !(seen = failed_once()); ++i) std::this_thread::yield();
  server.release_holds();
  pass.join();
  ASSERT_TRUE(seen) << "the second request never came while the first was held";
  EXPECT_EQ(r.files_failed, 1u);
  ASSERT_THAT(r.errors, SizeIs(1));
  EXPECT_THAT(r.errors[0], HasSubstr("skipping /docs/big.bin (sync_chunks failed: server error: "
                                     "sync_chunks returned HTTP 503"));
  EXPECT_LE(requests_to("/sync/chunks").size(), 3u);
  EXPECT_THAT(local_tree(), IsEmpty());
  EXPECT_FALSE(r.checkpoint_advanced);

  const auto again = pull();
  EXPECT_EQ(again.files_pulled, 1u);
  EXPECT_EQ(read_file(local("big.bin")), content);
  EXPECT_EQ(checkpoint_root("r1"), server.root_hash());
}

TEST_F(PullE2E, ChunkAnswersThatDoNotCheckOutChangeNothing) {
  write_file(local("a.txt"), "old");
  put("/docs/a.txt", "new content");
  const std::string name = chunk_hash_hex("chunk:", as_bytes("new content"));
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"wrong bytes", R"({"chunks":[{"hash":")" + name + R"(","data":"TkVXIENPTlRFTlQ="}]})", "does not match its content"},
      {"bad base64", R"({"chunks":[{"hash":")" + name + R"(","data":"%%%"}]})", "sync_chunks base64 decode"},
      {"not json", "nonsense", "sync_chunks parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.add_fault({{"path", "/sync/chunks"}, {"status", 200}, {"body", c.body}, {"times", 1}});
    const auto r = pull();
    EXPECT_EQ(r.files_failed, 1u);
    ASSERT_THAT(r.errors, SizeIs(1));
    EXPECT_THAT(r.errors[0], HasSubstr(c.error));
    EXPECT_EQ(read_file(local("a.txt")), "old");
    EXPECT_FALSE(r.checkpoint_advanced);
  }
}

TEST_F(PullE2E, RemoteLinkFailsForGoodWithoutTouchingALocalFile) {
  put("/docs/a.txt", "alpha");
  pull();
  remove("/docs/a.txt");
  ASSERT_EQ(server.authed("PUT", "/links/docs/a.txt", R"({"target":"elsewhere"})").status / 100, 2);
  rel.delete_propagation.remote_to_local = false;
  const auto r = pull();
  EXPECT_EQ(r.files_failed, 1u);
  EXPECT_THAT(r.errors, ::testing::Contains("symlinks not supported on this platform: /docs/a.txt"));
  EXPECT_EQ(read_file(local("a.txt")), "alpha");
  EXPECT_TRUE(r.checkpoint_advanced);
}

TEST_F(PullE2E, DiffIsSentOnceMoreAfterA401AndASecond401EndsThePass) {
  put("/docs/a.txt", "alpha");
  server.add_fault({{"path", "/sync/diff"}, {"unauthorized_next", 1}});
  EXPECT_EQ(pull().files_pulled, 1u);
  EXPECT_THAT(requests_to("/sync/diff"), SizeIs(2));

  server.clear_requests();
  server.add_fault({{"path", "/sync/diff"}, {"unauthorized_next", 2}});
  auto r = pull_relationship(*db, conn, rel, {rel}, http, jwt, options);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().display(), HasSubstr("sync/diff returned HTTP 401 Unauthorized: "));
  EXPECT_THAT(requests_to("/sync/diff"), SizeIs(2));
}

// Paths the folder cannot take, each beside a file that can. Each fails
// once, stands from then on without holding the checkpoint back, and the
// passes after it write nothing until the path changes.
TEST_F(PullE2E, APathTheFolderCannotTakeStandsAloneAndTheCheckpointMovesOn) {
  write_file(local("blocker"), "a local file where the server has a folder");
  std::filesystem::create_directories(local("taken.txt/inner"));
  write_file(local("taken.txt/inner/mine.txt"), "the user's own file");
  const std::string too_long(256, 'n');
  put("/docs/blocker/f.txt", "under a folder");
  put("/docs/taken.txt", "a file where a local folder is");
  put("/docs/" + too_long, "a name longer than the folder allows");
  put("/docs/ok.txt", "fine");
  const auto first = pull();
  EXPECT_EQ(first.files_pulled, 1u);
  EXPECT_EQ(first.files_failed, 3u);
  EXPECT_TRUE(first.checkpoint_advanced);
  EXPECT_EQ(checkpoint_root("r1"), server.root_hash());
  EXPECT_EQ(read_file(local("ok.txt")), "fine");

  server.clear_requests();
  const auto second = pull();
  EXPECT_EQ(second.files_pulled, 0u);
  EXPECT_EQ(second.files_failed, 0u);
  EXPECT_EQ(second.total_bytes, 0u);
  EXPECT_THAT(standing_errors(second), ElementsAre(StartsWith("standing error of /docs/blocker/f.txt: "),
                                                   StartsWith("standing error of /docs/" + too_long + ": "),
                                                   StartsWith("standing error of /docs/taken.txt: ")));
  EXPECT_THAT(requests_to("/sync/chunks"), IsEmpty());
  EXPECT_EQ(read_file(local("taken.txt/inner/mine.txt")), "the user's own file");
  EXPECT_THAT(local_tree(), ElementsAre("blocker", "ok.txt", "taken.txt", "taken.txt/inner", "taken.txt/inner/mine.txt"));

  // The user clears the way and the server's file changes: it arrives and
  // stands no more.
  std::filesystem::remove(local("blocker"));
  put("/docs/blocker/f.txt", "under a folder, again");
  const auto mended = pull();
  EXPECT_EQ(mended.files_pulled, 1u);
  EXPECT_EQ(read_file(local("blocker/f.txt")), "under a folder, again");
  EXPECT_THAT(standing_errors(pull()), SizeIs(2));
}

// The server deletes a file the user has since replaced by a folder of
// their own: the folder stays, and the deletion stands as an error of its
// path without holding the checkpoint back.
TEST_F(PullE2E, AServerDeletionOfWhatIsNowALocalFolderStandsAlone) {
  put("/docs/d.txt", "a file");
  pull();
  std::filesystem::remove(local("d.txt"));
  write_file(local("d.txt/mine.txt"), "the user's own file");
  remove("/docs/d.txt");
  put("/docs/ok.txt", "fine");
  const auto r = pull();
  EXPECT_EQ(r.files_pulled, 1u);
  EXPECT_EQ(r.files_deleted, 0u);
  EXPECT_EQ(r.files_failed, 1u);
  EXPECT_TRUE(r.checkpoint_advanced);
  EXPECT_EQ(checkpoint_root("r1"), server.root_hash());
  const auto again = pull();
  EXPECT_EQ(again.files_failed, 0u);
  EXPECT_THAT(standing_errors(again), ElementsAre(StartsWith("standing error of /docs/d.txt: ")));
  EXPECT_EQ(read_file(local("d.txt/mine.txt")), "the user's own file");
}

TEST_F(PullE2E, AFileThatFailsOnThreePassesInARowStopsHoldingTheCheckpoint) {
  put("/docs/a.txt", "alpha");
  const std::string name = chunk_hash_hex("chunk:", as_bytes("alpha"));
  const std::string wrong = R"({"chunks":[{"hash":")" + name + R"(","data":"QUxQSEE="}]})";
  server.add_fault({{"path", "/sync/chunks"}, {"status", 200}, {"body", wrong}, {"times", 3}});
  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE(pass);
    const auto r = pull();
    EXPECT_EQ(r.files_failed, 1u);
    EXPECT_EQ(r.checkpoint_advanced, pass == 3);
  }
  EXPECT_EQ(checkpoint_root("r1"), server.root_hash());

  server.clear_requests();
  const auto after = pull();
  EXPECT_EQ(after.files_pulled, 0u);
  EXPECT_THAT(requests_to("/sync/chunks"), IsEmpty());
  EXPECT_THAT(standing_errors(after), ElementsAre(StartsWith("standing error of /docs/a.txt: ")));
  put("/docs/a.txt", "alpha, changed");
  const auto changed = pull();
  EXPECT_EQ(changed.files_pulled, 1u);
  EXPECT_EQ(read_file(local("a.txt")), "alpha, changed");
  EXPECT_THAT(pull().errors, IsEmpty());
}

TEST_F(PullE2E, NoTemporaryFileIsLeftWhenItsFolderIsRenamedDuringThePass) {
  put("/docs/sub/a.txt", "alpha");
  bool moved = false;
  options.hooks.TEST_barrier = [&](const Dir&) -> Result<void, IoError> {
    if (!moved) std::filesystem::rename(local("sub"), local("moved"));
    moved = true;
    return {};
  };
  const auto r = pull();
  EXPECT_EQ(r.files_failed, 1u);
  EXPECT_THAT(local_tree(), ElementsAre("moved"));
  options.hooks = {};
  EXPECT_EQ(pull().files_pulled, 1u);
  EXPECT_THAT(local_tree(), ElementsAre("moved", "sub", "sub/a.txt"));
}

// A pass killed after its file was written whole but before it took its
// name leaves the temporary file. After the restart the next pass removes
// it, although the server no longer lists the file: only the mark of the
// unfinished pass leads to it.
TEST_F(PullE2E, ATemporaryFileOfAPassKilledBeforeItsRenameIsGoneAfterTheRestart) {
  put("/docs/sub/a.txt", "alpha");
  const auto db_path = tmp.path() / "state.fenndb";
  ASSERT_TRUE(client::shutdown_state_db(*db).ok());
  db.reset();
  const auto run = fenndb::test::run_child(
      [&](fenndb::test::AckWriter&) {
        auto child_db = client::open_state_db(db_path);
        if (!child_db) return 1;
        options.hooks.TEST_before_rename = [](const std::filesystem::path&) { ::raise(SIGKILL); };
        (void)pull_relationship(*child_db, conn, rel, {rel}, http, jwt, options);
        return 0;
      },
      std::nullopt);
  ASSERT_TRUE(run.killed);
  ASSERT_EQ(read_file(local("sub/" + pull_temp_name("a.txt"))), "alpha");

  remove("/docs/sub/a.txt");
  put("/docs/b.txt", "beta");
  auto reopened = client::open_state_db(db_path);
  ASSERT_TRUE(reopened.ok()) << reopened.error().display();
  db.emplace(*reopened);
  const auto r = pull();
  EXPECT_EQ(r.files_pulled, 1u);
  EXPECT_THAT(r.errors, IsEmpty());
  EXPECT_THAT(local_tree(), ElementsAre("b.txt", "sub"));
}

// A server under load answers 429 with a Retry-After. A refused diff ends
// the pass and is not taken for a root the server dropped (no listing from
// nothing follows); refused chunks skip the pass's files without making any
// of them a standing error, however many passes in a row. The checkpoint
// waits, and the first pass the server answers again brings everything.
TEST_F(PullE2E, TooManyRequestsHoldTheCheckpointUntilTheServerAnswersAgain) {
  put("/docs/a.txt", "alpha");
  pull();
  const std::string before = checkpoint_root("r1");
  put("/docs/b.txt", "beta");
  const nlohmann::json busy = {
      {"status", 429}, {"body", R"({"error":"slow down"})"}, {"headers", {{"Retry-After", "1"}}}};

  nlohmann::json rule = busy;
  rule["path"] = "/sync/diff";
  rule["times"] = 1;
  server.add_fault(rule);
  server.clear_requests();
  const auto refused = pull_relationship(*db, conn, rel, {rel}, http, jwt, options);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().display(), HasSubstr("sync/diff returned HTTP 429 Too Many Requests: "));
  EXPECT_THAT(requests_to("/sync/diff"), SizeIs(1));
  EXPECT_EQ(checkpoint_root("r1"), before);

  rule = busy;
  rule["path"] = "/sync/chunks";
  rule["times"] = 4;
  server.add_fault(rule);
  for (int pass = 1; pass <= 4; ++pass) {
    SCOPED_TRACE(pass);
    const auto r = pull();
    EXPECT_EQ(r.files_failed, 1u);
    EXPECT_THAT(r.errors, ElementsAre(HasSubstr("sync_chunks returned HTTP 429 Too Many Requests")));
    EXPECT_FALSE(r.checkpoint_advanced);
  }
  EXPECT_FALSE(std::filesystem::exists(local("b.txt")));
  const auto after = pull();
  EXPECT_EQ(after.files_pulled, 1u);
  EXPECT_THAT(after.errors, IsEmpty());
  EXPECT_EQ(read_file(local("b.txt")), "beta");
  EXPECT_EQ(checkpoint_root("r1"), server.root_hash());
}

// The announced chunk size is smaller than the one the stored files were
// cut at, as after a server's chunk size changed.
class PullE2EOlderChunks : public PullE2E {
 protected:
  PullE2EOlderChunks() : PullE2E(fenndb::testing::TestServerOptions{.extra_args = {"--chunk-size", "65536"}}) {}
};

// What once held the checkpoint for ever, each beside files that arrive. A
// name that leaves no room for a suffix and chunks longer than the chunk
// size announced now arrive; a read-only subfolder stands as an error of
// its one path. Either way the checkpoint moves on, later files keep
// arriving, and the pass after that writes nothing.
TEST_F(PullE2EOlderChunks, EachOnceStuckPathEndsOnItsOwnAndTheNextPassWritesNothing) {
  struct Case {
    const char* what;
    std::string name;  // below the relationship's root
    std::string content;
    bool read_only_folder;  // its folder is there, and the user made it read-only
  };
  const Case cases[] = {
      {"a 245-byte name", std::string(245, 'n'), "a name that leaves no room for a suffix", false},
      {"chunks longer than the announced chunk size", "big.bin", pattern(kChunk + 1000, 4), false},
      {"a read-only subfolder", "ro/f.txt", "refused by the folder", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = "/case" + std::to_string(++n) + "/";
    rel.id = "r" + std::to_string(n);
    rel.remote_path = root;
    rel.local_path = (tmp.path() / rel.id).string();
    std::optional<fenndb::test::WithoutFileOverride> as_a_user;
    if (c.read_only_folder) {
      std::filesystem::create_directories(local("ro"));
      std::filesystem::permissions(local("ro"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
      as_a_user.emplace();
      std::error_code refused;
      ASSERT_FALSE(std::filesystem::create_directory(local("ro/probe"), refused)) << "no way to make a folder read-only here";
    }
    const bool arrives = !c.read_only_folder;
    put(root + c.name, c.content);
    put(root + "first.txt", "first");
    const auto first = pull();
    EXPECT_EQ(first.files_pulled, arrives ? 2u : 1u);
    EXPECT_EQ(first.files_failed, arrives ? 0u : 1u) << (first.errors.empty() ? "" : first.errors[0]);
    EXPECT_TRUE(first.checkpoint_advanced);
    EXPECT_EQ(checkpoint_root(rel.id), server.root_hash());
    EXPECT_EQ(read_file(local("first.txt")), "first");
    if (arrives) EXPECT_EQ(read_file(local(c.name)), c.content);
    else EXPECT_FALSE(std::filesystem::exists(local(c.name)));

    const auto stands = [&](const PullResult& r) {
      if (arrives) {
        EXPECT_THAT(r.errors, IsEmpty());
      } else {
        EXPECT_THAT(standing_errors(r), ElementsAre(StartsWith("standing error of " + root + c.name + ": ")));
      }
    };
    put(root + "second.txt", "second");
    const auto second = pull();
    EXPECT_EQ(second.files_pulled, 1u);
    EXPECT_EQ(second.files_failed, 0u);
    EXPECT_EQ(read_file(local("second.txt")), "second");
    stands(second);

    server.clear_requests();
    const auto stamps = local_stamps();
    const auto third = pull();
    EXPECT_EQ(third.files_pulled, 0u);
    EXPECT_EQ(third.files_failed, 0u);
    EXPECT_EQ(third.total_bytes, 0u);
    EXPECT_THAT(requests_to("/sync/chunks"), IsEmpty());
    EXPECT_EQ(local_stamps(), stamps);
    stands(third);
  }
}

// Tokens that serve two requests each, as a server whose tokens expire
// mid-pass: every refused request is sent once more with a new token, and
// the pass brings every file.
class PullE2EShortTokens : public PullE2E {
 protected:
  PullE2EShortTokens() : PullE2E(fenndb::testing::TestServerOptions{.extra_args = {"--token-max-requests", "2"}}) {}
};

TEST_F(PullE2EShortTokens, ATokenThatExpiresMidPassIsExchangedAgainAndThePassCompletes) {
  for (int i = 0; i < 4; ++i) put("/docs/f" + std::to_string(i), pattern(1000, 10 + i));
  options.request_max_hashes = 1;  // a chunk request for each file
  server.reset_counters();
  const auto r = pull();
  EXPECT_EQ(r.files_pulled, 4u);
  EXPECT_THAT(r.errors, IsEmpty());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(read_file(local("f" + std::to_string(i))), pattern(1000, 10 + i));
  EXPECT_GE(server.counter("token_exchanges"), 3u);
  EXPECT_TRUE(r.checkpoint_advanced);
}

class PullE2EPrunedRoots : public PullE2E {
 protected:
  PullE2EPrunedRoots() : PullE2E(fenndb::testing::TestServerOptions{.extra_args = {"--unknown-root-status", "404"}}) {}
};

TEST_F(PullE2EPrunedRoots, ADiffSinceARootTheServerNoLongerHoldsIsAskedOnceMoreFromNothing) {
  put("/docs/a.txt", "alpha");
  const std::string unknown(server.root_hash().size(), 'a');
  // A relationship with a checkpoint pulls only into a folder that is there.
  std::filesystem::create_directories(rel.local_path);
  ASSERT_TRUE(client::set_checkpoint(*db, {"r1", unknown, 1}).ok());
  const auto r = pull();
  EXPECT_EQ(r.files_pulled, 1u);
  EXPECT_EQ(read_file(local("a.txt")), "alpha");
  const auto diffs = requests_to("/sync/diff");
  ASSERT_THAT(diffs, SizeIs(2));
  EXPECT_EQ(nlohmann::json::parse(diffs[0]["body"].get<std::string>())["since_root_hash"], unknown);
  EXPECT_TRUE(nlohmann::json::parse(diffs[1]["body"].get<std::string>())["since_root_hash"].is_null());
  EXPECT_EQ(checkpoint_root("r1"), server.root_hash());
}

}  // namespace
}  // namespace fenndb::sync::test

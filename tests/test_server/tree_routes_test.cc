// Links, rename, copy, query and search, versions, snapshots, restore,
// shares, persistence across a restart, and the diff at scale.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <set>
#include <thread>
#include <vector>
#include <string>

#include "records/server_records.h"
#include "test_util/test_server.h"

namespace fenndb {
namespace {

using nlohmann::json;
using testing::HttpReply;
using testing::TestServer;

using testing::chunk_name;
using testing::content_hash;

// GoogleTest builds a new fixture object for each TEST_F, so each test starts with its own
// TestServer and nothing written by one test shows up in another. The helpers all send
// authenticated requests to that one server, and a test may restart it midway.
class TreeRoutesTest : public ::testing::Test {
 protected:
  // Stores one text file and expects 201, for a new path and for an overwrite alike (the versions
  // test puts the same path twice). The fatal assertion needs a void function and returns only
  // from this helper, so a test goes on after a failed put and its later checks may fail as a
  // result.
  void put(const std::string& path, std::string_view data) {
    ASSERT_EQ(server_.authed("PUT", "/files" + path, data, {{"Content-Type", "text/plain"}}).status,
              201)
        << path;
  }
  // Asks what changed after the given root. It takes json, not a string, so that a caller can pass
  // null, which makes the whole tree count as added. A non-void function can't use ASSERT, so a
  // reply that fails to parse records a failure and yields an empty response; list sizes must
  // therefore be asserted before indexing.
  records::RemoteSyncDiffResponse diff(const json& since) {
    HttpReply r = server_.authed("POST", "/sync/diff", json{{"since_root_hash", since}}.dump());
    auto parsed = records::sync_diff_response_from_json(r.body);
    EXPECT_TRUE(parsed.ok()) << r.body;
    return parsed.ok() ? *parsed : records::RemoteSyncDiffResponse{};
  }
  // Returns the body whatever the status, so for a missing path the comparison in the test fails
  // against the error text.
  std::string get(const std::string& path) { return server_.authed("GET", "/files" + path).body; }
  int status_of(const std::string& path) { return server_.authed("GET", "/files" + path).status; }
  // Collects the entry names of a folder as a set, so that tests don't depend on listing order.
  // Callers pass the folder with a trailing slash.
  std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    // The listing is kept in a named local because the loop below refers into it; iterating over a
    // part of a temporary would leave the range dangling.
    const json listing = server_.authed("GET", "/files" + dir).json();
    for (const json& i : listing["items"]) {
      names.insert(i["name"].get<std::string>());
    }
    return names;
  }

  TestServer server_;
};

TEST_F(TreeRoutesTest, LinksByBothRoutesInspectedWithoutFollowing) {
  put("/l/target.txt", "pointed at");
  ASSERT_EQ(server_.authed("PUT", "/links/l/by-json", json{{"target", "target.txt"}}.dump()).status, 201);
  ASSERT_EQ(server_.authed("PUT", "/files/l/by-header", "", {{"X-Fenn-Symlink", "/l/target.txt"},
                                                              {"Content-Type", "application/json"}})
                .status,
            201);
  // One link is made through the JSON route with a relative target, the other through a header
  // with an absolute one. Both must report the target exactly as it was written, with no resolving
  // of "target.txt" to "/l/target.txt".
  for (const auto& [path, target] : {std::pair{"/l/by-json", "target.txt"},
                                     std::pair{"/l/by-header", "/l/target.txt"}}) {
    HttpReply head = server_.authed("HEAD", std::string("/files") + path + "?nofollow=true");
    EXPECT_EQ(head.status, 200) << path;
    // An absent header turns into "?", which matches neither target, so the check fails cleanly
    // instead of reading an empty optional.
    EXPECT_EQ(head.header("x-fenndb-symlink-target").value_or("?"), target);
    EXPECT_EQ(head.header("x-fenndb-link-target").value_or("?"), target);
    EXPECT_EQ(head.body, "");
    // Without nofollow the link is followed to the file.
    EXPECT_EQ(get(path), "pointed at") << path;
  }
  // With nofollow a missing path is still a 404, and a plain file answers 200 without the link
  // header, so the header's presence is what tells a link from a file.
  EXPECT_EQ(server_.authed("HEAD", "/files/l/none?nofollow=true").status, 404);
  HttpReply file_head = server_.authed("HEAD", "/files/l/target.txt?nofollow=true");
  EXPECT_EQ(file_head.status, 200);
  EXPECT_FALSE(file_head.header("x-fenndb-symlink-target"));

  // The listing shows links with their targets.
  json items = server_.authed("GET", "/files/l/").json()["items"];
  std::set<std::string> targets;
  for (const json& i : items) {
    // The target is read only from entries of this type, because the listing also holds the plain
    // file target.txt.
    if (i["entry_type"] == 8) targets.insert(i["target"].get<std::string>());
  }
  EXPECT_EQ(targets, (std::set<std::string>{"target.txt", "/l/target.txt"}));
  // A link over a directory is refused.
  put("/l/dir/f.txt", "f");
  EXPECT_EQ(server_.authed("PUT", "/links/l/dir", json{{"target", "x"}}.dump()).status, 409);
}

TEST_F(TreeRoutesTest, DiffReportsLinksAddedModifiedDeleted) {
  // The tree is still empty here; the call is made for its root hash, which the next diff starts
  // from.
  auto base = diff(nullptr);
  ASSERT_EQ(server_.authed("PUT", "/links/s/a", json{{"target", "one"}}.dump()).status, 201);
  ASSERT_EQ(server_.authed("PUT", "/links/s/b", json{{"target", "two"}}.dump()).status, 201);
  auto added = diff(base.root_hash);
  ASSERT_EQ(added.changes.symlinks_added.size(), 2u);
  // Indexing relies on the added links coming in path order, with /s/a before /s/b.
  EXPECT_EQ(added.changes.symlinks_added[0].path, "/s/a");
  EXPECT_EQ(added.changes.symlinks_added[0].target, "one");

  ASSERT_EQ(server_.authed("PUT", "/links/s/a", json{{"target", "uno"}}.dump()).status, 201);
  // A link is deleted through the same /files route as a file, and the link itself goes.
  ASSERT_EQ(server_.authed("DELETE", "/files/s/b").status, 200);
  auto changed = diff(added.root_hash);
  ASSERT_EQ(changed.changes.symlinks_modified.size(), 1u);
  EXPECT_EQ(changed.changes.symlinks_modified[0].target, "uno");
  // The hash of a link depends on its target, so going from "one" to "uno" must change it; that is
  // how the diff can tell a modified link from an untouched one.
  EXPECT_NE(changed.changes.symlinks_modified[0].hash, added.changes.symlinks_added[0].hash);
  ASSERT_EQ(changed.changes.symlinks_deleted.size(), 1u);
  EXPECT_EQ(changed.changes.symlinks_deleted[0].path, "/s/b");
  EXPECT_TRUE(changed.changes.files_added.empty());
}

// This is a plain TEST because it needs two servers started with different arguments. By default
// an unknown root is answered with 200; with --unknown-root-status 404 it is refused.
TEST(TreeRoutesUnknownRoot, ADiffSinceARootNeverHeldIsAnsweredWithTheChosenStatus) {
  TestServer plain;
  ASSERT_EQ(plain.authed("PUT", "/files/a.txt", "a").status, 201);
  // The made-up hash has the length of a real root hash, so it is turned down for being unknown
  // and not for being malformed.
  const std::string unknown(plain.root_hash().size(), 'a');
  const std::string body = json{{"since_root_hash", unknown}}.dump();
  EXPECT_EQ(plain.authed("POST", "/sync/diff", body).status, 200);
  TestServer chosen(testing::TestServerOptions{.extra_args = {"--unknown-root-status", "404"}});
  ASSERT_EQ(chosen.authed("PUT", "/files/a.txt", "a").status, 201);
  EXPECT_EQ(chosen.authed("POST", "/sync/diff", body).status, 404);
  // The chosen status applies to unknown roots only: null still gets a full diff, and the root
  // handed out with that diff must be accepted as the next starting point.
  HttpReply full = chosen.authed("POST", "/sync/diff", R"({"since_root_hash":null})");
  ASSERT_EQ(full.status, 200);
  const std::string handed_out = json::parse(full.body)["root_hash"];
  EXPECT_EQ(chosen.authed("POST", "/sync/diff", json{{"since_root_hash", handed_out}}.dump()).status, 200);
}

// A deleted folder leaves the tree with its subfolders, so a file can take
// its path; a file stored below the path later makes the folder anew.
TEST_F(TreeRoutesTest, ADeletedFolderMakesWayForAFileOfItsName) {
  put("/r/d/a.txt", "a");
  put("/r/d/sub/b.txt", "b");
  put("/r/keep.txt", "k");
  // Taken while the folder still exists, so the later diff spans both the deletion and the file
  // that takes the folder's place.
  const auto base = diff(nullptr);
  ASSERT_EQ(server_.authed("DELETE", "/files/r/d").status, 200);
  EXPECT_EQ(names_in("/r/"), std::set<std::string>{"keep.txt"});
  put("/r/d", "now a file");
  EXPECT_EQ(get("/r/d"), "now a file");
  const auto changed = diff(base.root_hash);
  std::set<std::string> deleted;
  for (const auto& d : changed.changes.files_deleted) deleted.insert(d.path);
  // The deletion of the folder is reported as its two files, at both depths. The file now at /r/d
  // appears separately as an addition.
  EXPECT_EQ(deleted, (std::set<std::string>{"/r/d/a.txt", "/r/d/sub/b.txt"}));
  ASSERT_EQ(changed.changes.files_added.size(), 1u);
  EXPECT_EQ(changed.changes.files_added[0].path, "/r/d");

  // The file has to go first, since /r/d can't be a file and a folder at once. The listing then
  // shows only "sub", so a.txt from the old folder has not come back.
  ASSERT_EQ(server_.authed("DELETE", "/files/r/d").status, 200);
  put("/r/d/sub/c.txt", "c");
  EXPECT_EQ(names_in("/r/d/"), std::set<std::string>{"sub"});
  EXPECT_EQ(get("/r/d/sub/c.txt"), "c");
}

TEST_F(TreeRoutesTest, RenameAndCopy) {
  put("/m/a.txt", "alpha");
  put("/m/sub/b.txt", "beta");
  // The destination folder /n doesn't exist yet; the rename creates it.
  HttpReply mv = server_.authed("PATCH", "/files/m/a.txt", json{{"to", "/n/a2.txt"}}.dump());
  ASSERT_EQ(mv.status, 200) << mv.body;
  EXPECT_EQ(status_of("/m/a.txt"), 404);
  EXPECT_EQ(get("/n/a2.txt"), "alpha");
  ASSERT_EQ(server_.authed("PATCH", "/files/m/sub", json{{"to", "/moved"}}.dump()).status, 200);
  EXPECT_EQ(get("/moved/b.txt"), "beta");
  EXPECT_EQ(status_of("/m/sub/b.txt"), 404);
  // Both children of /m have been moved away by now, so its listing must have no entries left.
  EXPECT_EQ(names_in("/m/"), std::set<std::string>{});
  // Onto its own parent: what lands below the old path stays.
  put("/p/q/q/g.txt", "gamma");
  // Moving /p/q onto /p turns /p/q/q/g.txt into /p/q/g.txt, which lies below the path being moved.
  // Removing the old path after placing the new entries would delete the file just moved.
  ASSERT_EQ(server_.authed("PATCH", "/files/p/q", json{{"to", "/p"}}.dump()).status, 200);
  EXPECT_EQ(get("/p/q/g.txt"), "gamma");
  EXPECT_EQ(server_.authed("PATCH", "/files/none", json{{"to", "/x"}}.dump()).status, 404);

  HttpReply cp = server_.authed("POST", "/files/copy",
                                json{{"destination", "/copies"}, {"paths", {"/n/a2.txt", "/moved"}}}.dump());
  ASSERT_EQ(cp.status, 200) << cp.body;
  // Two paths are named and each holds one file, so the count is 2. A copied folder keeps its last
  // name under the destination: /moved/b.txt becomes /copies/moved/b.txt.
  EXPECT_EQ(cp.json()["copied"], 2);
  EXPECT_EQ(get("/copies/a2.txt"), "alpha");
  EXPECT_EQ(get("/copies/moved/b.txt"), "beta");
  EXPECT_EQ(get("/n/a2.txt"), "alpha");  // the source stays
}

TEST_F(TreeRoutesTest, HashQueryAndSearch) {
  put("/q/report.txt", "the report");
  put("/q/notes/Report-draft.txt", "draft");
  put("/q/other.txt", "other");
  // Runs a query under /q that must match path and hash together. In the nested braces, a list of
  // key and value pairs becomes a JSON object and any other list an array, so the two clauses
  // under "and" form an array of two objects.
  auto query = [&](const std::string& path, const std::string& hash) {
    json body = {{"limit", 1}, {"path", "/q"}, {"select", {"@path"}},
                 {"where", {{"and", {{{"field", "@path"}, {"op", "eq"}, {"value", path}},
                                     {{"field", "@hash"}, {"op", "eq"}, {"value", hash}}}}}}};
    HttpReply r = server_.authed("POST", "/files/query", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["results"];
  };
  json hit = query("/q/report.txt", content_hash("the report"));
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0]["path"], "/q/report.txt");
  // A hit carries the selected "@path" field next to its ordinary "path".
  EXPECT_EQ(hit[0]["@path"], "/q/report.txt");
  // Each of these breaks one clause: the right path with another file's hash, then the right hash
  // with a path that differs only in case. Query equality is thus case-sensitive, while the search
  // below finds "Report-draft.txt" for "report".
  EXPECT_TRUE(query("/q/report.txt", content_hash("other")).empty());
  EXPECT_TRUE(query("/q/Report.txt", content_hash("the report")).empty());

  HttpReply s = server_.authed("POST", "/files/search",
                               json{{"limit", 10}, {"offset", 0}, {"path", "/q"}, {"query", "report"}}.dump());
  ASSERT_EQ(s.status, 200);
  std::set<std::string> found;
  const json items = s.json()["items"];
  for (const json& i : items) found.insert(i["path"].get<std::string>());
  EXPECT_EQ(found, (std::set<std::string>{"/q/report.txt", "/q/notes/Report-draft.txt"}));
  HttpReply paged = server_.authed("POST", "/files/search",
                                   json{{"limit", 1}, {"offset", 1}, {"path", "/q"}, {"query", "report"}}.dump());
  EXPECT_EQ(paged.json()["items"].size(), 1u);
  // The total counts the matches before paging: two files match, and offset 1 with limit 1 returns
  // the second alone.
  EXPECT_EQ(paged.json()["total"], 2);
}

TEST_F(TreeRoutesTest, VersionsDeletedRestoreAndSnapshots) {
  put("/v/doc.txt", "first");
  put("/v/doc.txt", "second");
  // History lists versions oldest first, and each is identified by the hash of its content, which
  // is what the restore below passes as version_id.
  json history = server_.authed("GET", "/versions/history/v/doc.txt").json()["versions"];
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["hash"], content_hash("first"));
  EXPECT_EQ(history[1]["hash"], content_hash("second"));

  HttpReply back = server_.authed("POST", "/files/restore",
                                  json{{"path", "/v/doc.txt"}, {"version_id", content_hash("first")}}.dump());
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(get("/v/doc.txt"), "first");

  // The snapshot is taken while the document holds "first", so that is the content restoring it
  // must bring back.
  HttpReply snap = server_.authed("POST", "/versions/snapshots", json{{"name", "before"}}.dump());
  ASSERT_EQ(snap.status, 201) << snap.body;
  ASSERT_EQ(server_.authed("DELETE", "/files/v/doc.txt").status, 200);
  // The slash in the query parameter is percent-encoded. The path limits the list to deletions
  // below it, as the empty answer for /elsewhere shows.
  json deleted = server_.authed("GET", "/files/deleted?path=%2Fv").json()["items"];
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["path"], "/v/doc.txt");
  EXPECT_TRUE(server_.authed("GET", "/files/deleted?path=%2Felsewhere").json()["items"].empty());

  // Without a version_id, restore brings back the content the file had when it was deleted.
  HttpReply undelete = server_.authed("POST", "/files/restore", json{{"path", "/v/doc.txt"}}.dump());
  ASSERT_EQ(undelete.status, 200) << undelete.body;
  EXPECT_EQ(get("/v/doc.txt"), "first");
  // The file must differ from the snapshot before the snapshot is restored; otherwise the final
  // check would pass even if the restore did nothing.
  put("/v/doc.txt", "third");

  json snaps = server_.authed("GET", "/versions/snapshots").json()["snapshots"];
  bool found = false;
  for (const json& s : snaps) found |= s["name"] == "before";
  EXPECT_TRUE(found) << snaps.dump();
  HttpReply restored = server_.authed("POST", "/versions/snapshots/before/restore",
                                      json{{"path", "/v"}}.dump());
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(get("/v/doc.txt"), "first");
  EXPECT_EQ(server_.authed("POST", "/versions/snapshots/nope/restore", json{{"path", "/v"}}.dump()).status,
            404);
  EXPECT_EQ(server_.authed("POST", "/files/restore", json{{"path", "/never"}}.dump()).status, 404);
}

TEST_F(TreeRoutesTest, SharesUsersGroupsAndLinks) {
  EXPECT_FALSE(server_.authed("GET", "/auth/keys/users").json()["users"].empty());
  EXPECT_FALSE(server_.authed("GET", "/system/groups").json()["groups"].empty());
  json share = {{"path", "/docs"}, {"principal", "u-alice"}, {"permission", "read"}};
  // A share is identified by path and principal together, so removing it for u-bob gives 404 and
  // leaves u-alice's in place until her own removal.
  ASSERT_EQ(server_.authed("POST", "/files/share", share.dump()).status, 201);
  EXPECT_EQ(server_.authed("GET", "/files/shares?path=%2Fdocs").json()["shares"].size(), 1u);
  EXPECT_TRUE(server_.authed("GET", "/files/shares?path=%2Fother").json()["shares"].empty());
  // The removal carries a JSON body.
  EXPECT_EQ(server_.authed("DELETE", "/files/shares", json{{"path", "/docs"}, {"principal", "u-bob"}}.dump())
                .status,
            404);
  EXPECT_EQ(server_.authed("DELETE", "/files/shares", json{{"path", "/docs"}, {"principal", "u-alice"}}.dump())
                .status,
            200);
  EXPECT_TRUE(server_.authed("GET", "/files/shares?path=%2Fdocs").json()["shares"].empty());

  HttpReply link = server_.authed("POST", "/files/share-link",
                                  json{{"path", "/docs"}, {"base_url", "https://share.example"}}.dump());
  ASSERT_EQ(link.status, 201);
  const std::string key = link.json()["key_id"];
  EXPECT_EQ(link.json()["url"], "https://share.example/?share=" + key);
  EXPECT_EQ(server_.authed("GET", "/files/share-links?path=%2Fdocs").json()["links"].size(), 1u);
  // The first delete revokes the link; the second finds no such key and gets 404.
  EXPECT_EQ(server_.authed("DELETE", "/files/share-links/" + key).status, 200);
  EXPECT_EQ(server_.authed("DELETE", "/files/share-links/" + key).status, 404);
}

// Six threads write 15 files each to the one server at the same time. If two commits started from
// the same tree and one replaced the other, files would be missing from the final diff even though
// every request had succeeded.
TEST_F(TreeRoutesTest, ConcurrentWritersAllLand) {
  constexpr int kThreads = 6;
  constexpr int kFiles = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run. Failures are counted in an atomic and checked on the main thread after the
    // joins.
    threads.emplace_back([&, t] {
      for (int f = 0; f < kFiles; ++f) {
        const std::string path = "/c/t" + std::to_string(t) + "/f" + std::to_string(f);
        if (server_.authed("PUT", "/files" + path, path).status != 201) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto all = diff(nullptr);
  // A diff from null lists the entire tree, so it must hold exactly 6 * 15 = 90 files.
  EXPECT_EQ(all.changes.files_added.size(), static_cast<size_t>(kThreads * kFiles));
  EXPECT_EQ(get("/c/t3/f9"), "/c/t3/f9");
}

TEST_F(TreeRoutesTest, FilesSurviveARestart) {
  put("/keep/me.txt", "durable");
  // Read before the restart; an equal root hash afterwards shows that the whole tree came back,
  // not just the one file read.
  const std::string head = server_.root_hash();
  server_.restart();
  EXPECT_EQ(get("/keep/me.txt"), "durable");
  EXPECT_EQ(server_.root_hash(), head);
}

TEST_F(TreeRoutesTest, DiffOfOneChangeAmongTenThousandFiles) {
  // 100 folders of 100 files, committed at once over one shared chunk.
  const std::string body = "same bytes";
  // The chunk has to be stored before the commit, whose file entries refer to it by name alone.
  ASSERT_EQ(server_.authed("PUT", "/blobs/chunks/" + chunk_name(body), body).status, 201);
  json files = json::array();
  for (int d = 0; d < 100; ++d) {
    for (int f = 0; f < 100; ++f) {
      files.push_back({{"path", "/big/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt"},
                       {"chunks", {chunk_name(body)}},
                       {"size", body.size()}});
    }
  }
  HttpReply commit = server_.authed("POST", "/blobs/commit", json{{"files", files}}.dump());
  ASSERT_EQ(commit.status, 200) << commit.body.substr(0, 300);
  auto all = diff(nullptr);
  EXPECT_EQ(all.changes.files_added.size(), 10000u);

  // Content differs from the shared chunk, so exactly one of the 10000 files is modified.
  put("/big/d42/f7.txt", "changed");
  // Reset after the put and right before the diff, so that only the folders this diff opens are
  // counted. A walk of the full tree would open 102 folders on each side.
  server_.reset_counters();
  auto one = diff(all.root_hash);
  ASSERT_EQ(one.changes.files_modified.size(), 1u);
  EXPECT_EQ(one.changes.files_modified[0].path, "/big/d42/f7.txt");
  EXPECT_TRUE(one.changes.files_added.empty());
  EXPECT_TRUE(one.changes.files_deleted.empty());
  // Only the changed path's folders were opened, old and new: /, /big, /big/d42.
  EXPECT_LE(server_.counter("diff_directories_read"), 6u);
}

}  // namespace
}  // namespace fenndb

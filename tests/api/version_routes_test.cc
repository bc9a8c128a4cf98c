// The version, snapshot, restore, copy and symlink routes end to end: the
// real local API in front of a real server process, with relationship r1
// rooted at /docs. Relationship paths reach the server under the root and
// encoded; server paths in answers come back relative; ".." never leaves.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote_routes_fixture.h"

namespace fenndb::api::test {
namespace {

using nlohmann::json;

// Checks both ends of each proxied call: the reply the local API hands back, and the request that
// reached the upstream server, read through sent(). The helpers put and del talk straight to the
// upstream server and bypass the local API, so a test seeds its files with them, clears the
// request log, makes its call and then compares. Where a particular server answer is needed,
// add_fault queues it by path before the call. Refusals are proved by an empty log after the last
// clear, so seeding between the clear and that check would spoil them.
class VersionRoutes : public RemoteRoutesTest {
 protected:
  // The path is pasted after /files as it stands, so it must begin with a slash and already be
  // percent-encoded. Integer division lets 200, 201 and 204 all pass as 2. A failed ASSERT leaves
  // this helper only; the calling test runs on with the failure recorded.
  void put(std::string_view path, std::string_view content) {
    ASSERT_EQ(upstream_.authed("PUT", std::string("/files") + std::string(path), content).status / 100, 2)
        << path;
  }
  // Stricter than put: the delete has to answer exactly 200, so deleting a file that was not
  // seeded first shows up here and not in a later listing.
  void del(std::string_view path) {
    ASSERT_EQ(upstream_.authed("DELETE", std::string("/files") + std::string(path)).status, 200) << path;
  }
};

TEST_F(VersionRoutes, HistoryAsksForTheServerPathAndAnswersRelationshipPaths) {
  // %20 is a blank and %23 a number sign, which unencoded would start a URL fragment and cut the
  // name short. Writing the same path twice is what gives the history its two versions.
  put("/docs/a%20b%231.txt", "one");
  put("/docs/a%20b%231.txt", "two!");
  // Empties the log so that at(0) below can only be the request caused by the call.
  upstream_.clear_requests();

  Reply r = call("GET", "/api/v1/versions/r1/history/a%20b%231.txt");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  const json j = json::parse(r.body);
  // The JSON answer carries the decoded name, while the request target checked below carries the
  // encoded one. The two forms must not be mixed.
  EXPECT_EQ(j["path"], "/a b#1.txt");
  ASSERT_EQ(j["versions"].size(), 2u);
  EXPECT_EQ(sent().at(0)["target"], "/versions/history/docs/a%20b%231.txt");
  // The file routes' client shares the connection's token slot.
  EXPECT_EQ(state_.jwt_cache->size(), 1u);

  // Backslashes are separators; a ".." piece never reaches the server.
  upstream_.clear_requests();
  // %5C decodes to a backslash, so x\y.txt goes out as the two segments x/y.txt. Nothing was
  // stored there in this test, and the history route still answers 200.
  Reply nested = call("GET", "/api/v1/versions/r1/history/x%5Cy.txt");
  ASSERT_EQ(nested.status, 200u) << nested.body;
  EXPECT_EQ(sent().at(0)["target"], "/versions/history/docs/x/y.txt");
  upstream_.clear_requests();
  // The check looks at the pieces, not at where the path ends up: a/../b would still lie inside
  // the root and is refused all the same. The second entry shows that backslashes are turned into
  // separators before the check.
  for (std::string_view bad : {"a/../b", "a%5C..%5Cb", ".."}) {
    Reply refused = call("GET", "/api/v1/versions/r1/history/" + std::string(bad));
    EXPECT_EQ(refused.status, 403u) << bad;
    EXPECT_EQ(refused.body, R"({"category":"forbidden","error":"forbidden: path traversal denied"})") << bad;
  }
  // An empty log shows that the refusal comes before the server is contacted.
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(VersionRoutes, DeletedEntriesOfTheRootAndOfAFolderWithBlanks) {
  put("/docs/gone.txt", "x");
  put("/docs/My%20Files/2024/old.txt", "y");
  del("/docs/gone.txt");
  del("/docs/My%20Files/2024/old.txt");
  upstream_.clear_requests();

  // No query, a lone slash and an empty value all mean the root of the relationship, and all three
  // give the same target /docs/ with its closing slash. The named folder further down gets no such
  // slash.
  for (std::string_view q : {"", "?path=/", "?path="}) {
    Reply r = call("GET", "/api/v1/browse/r1/deleted" + std::string(q));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(sent().back()["target"], "/files/deleted?path=/docs/") << q;
    std::vector<std::string> paths;
    const json answer = json::parse(r.body);
    for (const auto& item : answer["items"]) paths.push_back(item["path"]);
    // The test does not rely on the order of the listing. Sorting is by byte, so the capital M
    // comes before the small g in the expected list. The listing of the root also reaches into
    // subfolders, hence the nested entry.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/My Files/2024/old.txt", "/gone.txt"})) << r.body;
  }
  Reply folder = call("GET", "/api/v1/browse/r1/deleted?path=My%20Files/2024");
  ASSERT_EQ(folder.status, 200u) << folder.body;
  EXPECT_EQ(sent().back()["target"], "/files/deleted?path=/docs/My%20Files/2024");
  EXPECT_EQ(json::parse(folder.body)["items"].size(), 1u);

  upstream_.clear_requests();
  // A repeated parameter is an error rather than first or last wins, and the message is plain
  // text, not the JSON error object used for the other refusals.
  Reply twice = call("GET", "/api/v1/browse/r1/deleted?path=a&path=b");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string: ")) << twice.body;
  Reply up = call("GET", "/api/v1/browse/r1/deleted?path=a/../..");
  EXPECT_EQ(up.status, 403u);
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(VersionRoutes, AnswersAreRewrittenOnlyWherePathsAreNamed) {
  struct Case {
    std::string server_body;
    std::string answer;
  };
  // Rewriting goes by key and by shape. A string under "path" loses the root, also inside nested
  // objects, and so do strings directly in a "paths" array, but an object in that array keeps its
  // value. Other keys are left as they are, even when they hold /docs/q. The root itself, /docs,
  // becomes a single slash. /docs2/a stays whole because the root must end at a segment border,
  // and a number under "path" passes through. Expected keys are in sorted order, since the answer
  // is parsed and written out again.
  const std::vector<Case> cases = {
      {R"({"versions":[{"path":"/docs/a.txt","size":3}],"path":"/docs/a.txt"})",
       R"({"path":"/a.txt","versions":[{"path":"/a.txt","size":3}]})"},
      {R"({"paths":["/docs/x","/docs/y",{"path":"/docs/z"}]})", R"({"paths":["/x","/y",{"path":"/docs/z"}]})"},
      {R"({"path":{"path":"/docs/z"}})", R"({"path":{"path":"/z"}})"},
      {R"({"path":"/docs","b":"/docs/q","a":["/docs/"]})", R"({"a":["/docs/"],"b":"/docs/q","path":"/"})"},
      {R"({"path":"/docs2/a","items":[{"path":"/other/a"},{"path":7}]})",
       R"({"items":[{"path":"/other/a"},{"path":7}],"path":"/docs2/a"})"},
  };
  for (const auto& c : cases) {
    // Each body is served once to the history route and once to the deleted route, and both must
    // rewrite it alike. With times at 1 the fault is used up by its own call and cannot answer the
    // next round.
    upstream_.add_fault({{"path", "/versions/history/"}, {"status", 200}, {"body", c.server_body}, {"times", 1}});
    Reply r = call("GET", "/api/v1/versions/r1/history/a.txt");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, c.answer);
    upstream_.add_fault({{"path", "/files/deleted"}, {"status", 200}, {"body", c.server_body}, {"times", 1}});
    Reply d = call("GET", "/api/v1/browse/r1/deleted");
    EXPECT_EQ(d.body, c.answer);
  }
  // The snapshot list is the server's, paths untouched.
  upstream_.add_fault({{"path", "/versions/snapshots"}, {"status", 200}, {"body", cases[0].server_body}, {"times", 1}});
  Reply s = call("GET", "/api/v1/snapshots/r1");
  // Only the key order differs from what the server sent: "path" now stands before "versions"
  // because the body is parsed and dumped again. The values still begin with /docs.
  EXPECT_EQ(s.body, R"({"path":"/docs/a.txt","versions":[{"path":"/docs/a.txt","size":3}]})");
}

TEST_F(VersionRoutes, GetFailuresAreServerErrorsNamingTheOperation) {
  // An upstream 404 turns into a 500 here, so that a 404 from the local API keeps meaning an
  // unknown relationship or connection, as checked at the end of this test. The server's own error
  // text is dropped and only its status is named.
  upstream_.add_fault({{"path", "/versions/history/"}, {"status", 404}, {"body", R"({"error":"gone"})"}, {"times", 1}});
  Reply missing = call("GET", "/api/v1/versions/r1/history/a.txt");
  EXPECT_EQ(missing.status, 500u);
  EXPECT_EQ(missing.body,
            R"({"category":"server","error":"server error: fetch_version_history returned HTTP 404 Not Found"})");

  // A 204 is a success status, but a GET needs JSON to hand on, so the empty body fails in the
  // parse step. The POST routes treat the same answer as a plain success.
  upstream_.add_fault({{"path", "/versions/snapshots"}, {"status", 204}, {"body", ""}, {"times", 1}});
  Reply empty = call("GET", "/api/v1/snapshots/r1");
  EXPECT_EQ(empty.status, 500u);
  EXPECT_TRUE(json::parse(empty.body)["error"].get<std::string>().starts_with(
      "server error: fetch_snapshots parse: "))
      << empty.body;

  // The first attempt gets a 401 and the retry gets the real listing, so the caller sees only the
  // 200.
  upstream_.add_fault({{"path", "/files/deleted"}, {"unauthorized_next", 1}});
  Reply retried = call("GET", "/api/v1/browse/r1/deleted");
  EXPECT_EQ(retried.status, 200u) << retried.body;
  // Two 401s in a row use up the single retry. The two logged requests show that there is no third
  // attempt.
  upstream_.add_fault({{"path", "/files/deleted"}, {"unauthorized_next", 2}});
  upstream_.clear_requests();
  Reply refused = call("GET", "/api/v1/browse/r1/deleted");
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.body,
            R"({"category":"server","error":"server error: fetch_deleted returned HTTP 401 Unauthorized"})");
  EXPECT_EQ(sent().size(), 2u);

  Reply unknown = call("GET", "/api/v1/snapshots/nope");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"category":"not_found","error":"not found: relationship not found: nope"})");
  // This relationship exists but names a connection that does not, so the lookup fails one step
  // later than for "nope" and the message names the connection.
  add_relationship("orphan", "gone", "/");
  Reply orphan = call("GET", "/api/v1/versions/orphan/history/a");
  EXPECT_EQ(orphan.status, 404u);
  EXPECT_EQ(orphan.body, R"({"category":"not_found","error":"not found: connection not found: gone"})");
}

TEST_F(VersionRoutes, SnapshotsAreCreatedListedAndRestoredWithTheIdInOneSegment) {
  // The snapshot below captures this content. The later write of "after" makes the restore
  // visible, since without it the final read would give "before" either way.
  put("/docs/a.txt", "before");
  Reply created = call("POST", "/api/v1/snapshots/r1", R"({"name":"s1"})");
  ASSERT_EQ(created.status, 200u) << created.body;  // the server said 201
  EXPECT_EQ(json::parse(created.body)["name"], "s1");
  EXPECT_EQ(sent().back()["body"], R"({"name":"s1"})");
  put("/docs/a.txt", "after");

  Reply listed = call("GET", "/api/v1/snapshots/r1");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  ASSERT_EQ(json::parse(listed.body)["snapshots"].size(), 1u);
  EXPECT_EQ(sent().back()["target"], "/versions/snapshots");

  // The name given at creation serves as the id in this route. The path in the body is relative to
  // the relationship and is put under /docs before it goes out, in plain form because JSON needs
  // no percent-encoding.
  Reply restored = call("POST", "/api/v1/snapshots/r1/s1/restore", R"({"path":"a.txt"})");
  ASSERT_EQ(restored.status, 200u) << restored.body;
  EXPECT_EQ(sent().back()["target"], "/versions/snapshots/s1/restore");
  EXPECT_EQ(sent().back()["body"], R"({"path":"/docs/a.txt"})");
  EXPECT_EQ(upstream_.authed("GET", "/files/docs/a.txt").body, "before");

  // A name with slashes is no path: it goes out as it is.
  Reply slashed = call("POST", "/api/v1/snapshots/r1", R"({"name":"x/../y"})");
  EXPECT_EQ(sent().back()["body"], R"({"name":"x/../y"})");
  (void)slashed;

  // An id with a slash stays one segment; dot ids are refused.
  Reply ab = call("POST", "/api/v1/snapshots/r1/a%2Fb/restore", R"({"path":"a.txt"})");
  // The id is decoded on the way in and encoded again on the way out. Sent unencoded, a/b would
  // become two segments and address a different route.
  EXPECT_EQ(sent().back()["target"], "/versions/snapshots/a%2Fb/restore");
  EXPECT_EQ(ab.status, 500u);  // the server knows no such snapshot
  EXPECT_TRUE(json::parse(ab.body)["error"].get<std::string>().starts_with(
      "server error: restore_from_snapshot returned HTTP 4"))
      << ab.body;
  upstream_.clear_requests();
  // A dot id would change the upstream path when resolved, so it is refused in plain and in
  // encoded form. The answer is 400 and not the 403 that a ".." in a file path gets.
  for (std::string_view id : {"..", "%2E%2E", "."}) {
    Reply bad = call("POST", "/api/v1/snapshots/r1/" + std::string(id) + "/restore", R"({"path":"a.txt"})");
    EXPECT_EQ(bad.status, 400u) << id << ": " << bad.body;
    EXPECT_EQ(json::parse(bad.body)["category"], "bad_request");
  }
  Reply up = call("POST", "/api/v1/snapshots/r1/s1/restore", R"({"path":"../a.txt"})");
  EXPECT_EQ(up.status, 403u);
  // This goes round the fixture's own call helper. The same JSON that is accepted through the
  // helper is turned away with 415, which concerns the media type and not the content.
  Reply no_body = api_->call("POST", "/api/v1/snapshots/r1/s1/restore", R"({"path":"a.txt"})");
  EXPECT_EQ(no_body.status, 415u);
  // Well-formed JSON that lacks a required field gives 422, again with a plain text message.
  Reply no_name = call("POST", "/api/v1/snapshots/r1", R"({"title":"s"})");
  EXPECT_EQ(no_name.status, 422u);
  EXPECT_TRUE(no_name.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << no_name.body;
  // Covers every refusal since the last clear: dot ids, the path with "..", the wrong media type
  // and the missing name.
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(VersionRoutes, RestoreBringsBackADeletedFile) {
  put("/docs/sub/r.txt", "keep me");
  del("/docs/sub/r.txt");
  // The raw literal keeps both backslashes and JSON decoding makes them one, so the path is
  // sub\r.txt with a separator, not a carriage return. It goes out as /docs/sub/r.txt.
  Reply r = call("POST", "/api/v1/files/r1/restore", R"({"path":"sub\\r.txt"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(sent().back()["target"], "/files/restore");
  EXPECT_EQ(sent().back()["body"], R"({"path":"/docs/sub/r.txt"})");
  EXPECT_EQ(upstream_.authed("GET", "/files/docs/sub/r.txt").body, "keep me");

  // A listed version of a live file: its bytes become the file's again.
  put("/docs/v.txt", "first");
  put("/docs/v.txt", "second");
  Reply history = call("GET", "/api/v1/versions/r1/history/v.txt");
  ASSERT_EQ(history.status, 200u) << history.body;
  std::string first_version;
  const json listed = json::parse(history.body);
  for (const auto& v : listed.at("versions")) {
    // "first" has 5 bytes and "second" has 6, so the size picks the older version without relying
    // on the order of the list.
    if (v["size"] == 5) first_version = v["version_id"];
  }
  ASSERT_FALSE(first_version.empty()) << history.body;
  Reply back = call("POST", "/api/v1/files/r1/restore", R"({"path":"v.txt","version_id":")" + first_version + R"("})");
  ASSERT_EQ(back.status, 200u) << back.body;
  // The path is mapped under the root while the version id passes through unchanged.
  EXPECT_EQ(sent().back()["body"], R"({"path":"/docs/v.txt","version_id":")" + first_version + R"("})");
  EXPECT_EQ(upstream_.authed("GET", "/files/docs/v.txt").body, "first");

  upstream_.add_fault({{"path", "/files/restore"}, {"status", 404}, {"times", 1}});
  Reply missing = call("POST", "/api/v1/files/r1/restore", R"({"path":"nothing.txt"})");
  EXPECT_EQ(missing.status, 500u);
  EXPECT_EQ(missing.body, R"({"category":"server","error":"server error: restore_file returned HTTP 404 Not Found"})");
}

TEST_F(VersionRoutes, PostAnswersEmptyBlankAndNull) {
  struct Case {
    std::string body;
    unsigned status;
    std::string answer_prefix;
  };
  // An empty body becomes {"ok":true}, but two blanks are not empty: they go to the parser and
  // fail there like the broken JSON does. A literal null is valid JSON and is handed on. The third
  // row comes back with its keys sorted.
  const std::vector<Case> cases = {
      {"", 200, R"({"ok":true})"},
      {"null", 200, "null"},
      {R"({"b":1,"a":2})", 200, R"({"a":2,"b":1})"},
      {"  ", 500, R"({"category":"server","error":"server error: restore_file parse: )"},
      {"{oops", 500, R"({"category":"server","error":"server error: restore_file parse: )"},
  };
  for (const auto& c : cases) {
    upstream_.add_fault({{"path", "/files/restore"}, {"status", c.body.empty() ? 204 : 200}, {"body", c.body}, {"times", 1}});
    Reply r = call("POST", "/api/v1/files/r1/restore", R"({"path":"a"})");
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.answer_prefix)) << c.body << " -> " << r.body;
  }
  // A 401 then a 200: the second answer, the request sent exactly twice.
  upstream_.clear_requests();
  // The first attempt uses up the 401 and the retry then meets the queued 200.
  upstream_.add_fault({{"path", "/files/restore"}, {"unauthorized_next", 1}});
  upstream_.add_fault({{"path", "/files/restore"}, {"status", 200}, {"body", R"({"again":true})"}, {"times", 1}});
  Reply again = call("POST", "/api/v1/files/r1/restore", R"({"path":"a"})");
  EXPECT_EQ(again.body, R"({"again":true})");
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(VersionRoutes, CopyMapsEveryPathInOrderOrRefusesTheWholeRequest) {
  // The root ends in a slash here, and the mapped paths below must not show a double one: /docs/
  // and /c join to /docs/c.
  add_relationship("r-slash", "c1", "/docs/");
  put("/docs/a/b.txt", "ab");
  put("/docs/c", "c");
  put("/docs/dest/keep", "");
  Reply r = call("POST", "/api/v1/files/r-slash/copy", R"({"paths":["a\\b.txt","/c"],"destination":"dest"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(sent().back()["target"], "/files/copy");
  // The paths keep the order of the request. Only the object keys are sorted, which puts the
  // destination first.
  EXPECT_EQ(sent().back()["body"], R"({"destination":"/docs/dest","paths":["/docs/a/b.txt","/docs/c"]})");
  EXPECT_EQ(upstream_.authed("GET", "/files/docs/dest/b.txt").body, "ab");

  // Used twice, by the call with no paths and by the one on r-root, hence times at 2.
  upstream_.add_fault({{"path", "/files/copy"}, {"status", 200}, {"body", R"({"copied":0})"}, {"times", 2}});
  Reply empty = call("POST", "/api/v1/files/r-slash/copy", R"({"paths":[],"destination":""})");
  ASSERT_EQ(empty.status, 200u) << empty.body;
  // An empty destination means the root of the relationship, and an empty list of paths is still
  // sent on.
  EXPECT_EQ(sent().back()["body"], R"({"destination":"/docs/","paths":[]})");
  add_relationship("r-root", "c1", "/");
  call("POST", "/api/v1/files/r-root/copy", R"({"paths":["x/y",""],"destination":"z"})");
  // With the server's own root as the root, x/y becomes /x/y and an empty path becomes a single
  // slash.
  EXPECT_EQ(sent().back()["body"], R"({"destination":"/z","paths":["/x/y","/"]})");

  upstream_.clear_requests();
  // The first path is fine by itself, but one bad entry stops the request as a whole, so no
  // partial copy can happen.
  Reply up = call("POST", "/api/v1/files/r1/copy", R"({"paths":["ok.txt","a/../b"],"destination":"d"})");
  EXPECT_EQ(up.status, 403u);
  Reply dest_up = call("POST", "/api/v1/files/r1/copy", R"({"paths":["ok.txt"],"destination":"..\\x"})");
  EXPECT_EQ(dest_up.status, 403u);
  Reply no_dest = call("POST", "/api/v1/files/r1/copy", R"({"paths":["ok.txt"]})");
  EXPECT_EQ(no_dest.status, 422u);
  EXPECT_NE(no_dest.body.find("missing field `destination`"), std::string::npos) << no_dest.body;
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(VersionRoutes, SymlinksGoOutAsABodylessPutWithTheTargetInAHeader) {
  Reply r = call("POST", "/api/v1/files/r1/symlink", R"({"path":"my link#1","target":"../outside/t x"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  const json put_req = sent().back();
  EXPECT_EQ(put_req["method"], "PUT");
  EXPECT_EQ(put_req["target"], "/files/docs/my%20link%231");
  EXPECT_EQ(put_req["body_size"], 0);
  // The link target is sent exactly as given, ".." and blank included. It is the content of the
  // link and not a path under the relationship, so neither the mapping nor the ".." check applies
  // to it.
  EXPECT_EQ(header_of(put_req, "X-Fenn-Symlink"), "../outside/t x");
  EXPECT_EQ(header_of(put_req, "Content-Type"), "application/json");
  EXPECT_TRUE(header_of(put_req, "Authorization"));
  auto seen = upstream_.authed("HEAD", "/files/docs/my%20link%231?nofollow=true");
  EXPECT_EQ(seen.header("x-fenndb-symlink-target"), "../outside/t x");

  Reply nested = call("POST", "/api/v1/files/r1/symlink", R"({"path":"a\\b\\c","target":""})");
  EXPECT_EQ(sent().back()["target"], "/files/docs/a/b/c");
  // An empty target is passed on as an empty header value and not refused.
  EXPECT_EQ(header_of(sent().back(), "X-Fenn-Symlink"), "");
  (void)nested;

  upstream_.clear_requests();
  Reply up = call("POST", "/api/v1/files/r1/symlink", R"({"path":"a\\..\\b","target":"t"})");
  EXPECT_EQ(up.status, 403u);
  EXPECT_EQ(up.body, R"({"category":"forbidden","error":"forbidden: path traversal denied"})");
  // A target that would add header lines is refused by the HTTP client.
  Reply injected = call("POST", "/api/v1/files/r1/symlink", R"({"path":"l","target":"t\r\nX-Evil: 1"})");
  // The \r\n in the raw literal are JSON escapes, so the line break exists only once the body is
  // decoded. The path itself is valid, which is why the answer is 500 and not 403.
  EXPECT_EQ(injected.status, 500u);
  EXPECT_TRUE(upstream_.requests().empty());

  upstream_.add_fault({{"method", "PUT"}, {"path", "/files/docs/link"}, {"unauthorized_next", 2}});
  Reply refused = call("POST", "/api/v1/files/r1/symlink", R"({"path":"link","target":"t"})");
  EXPECT_EQ(refused.status, 500u);
  // The message names the server path in plain form, unlike the encoded request target.
  EXPECT_EQ(refused.body,
            R"({"category":"server","error":"server error: create_symlink_via_header returned HTTP 401 Unauthorized for /docs/link"})");
  // The fault is matched against the decoded path. A 304 is outside the 2xx range and therefore
  // counts as a failure.
  upstream_.add_fault({{"method", "PUT"}, {"path", "/files/docs/odd name%"}, {"status", 304}, {"times", 1}});
  Reply not_modified = call("POST", "/api/v1/files/r1/symlink", R"({"path":"odd name%","target":"t"})");
  EXPECT_EQ(not_modified.body,
            R"({"category":"server","error":"server error: create_symlink_via_header returned HTTP 304 Not Modified for /docs/odd name%"})");

  // Without an API key: no Authorization, and a 401 is still retried once.
  fenndb::testing::TestServer open_server({.no_auth = true});
  add_connection("open", open_server.base_url(), "");
  add_relationship("r-open", "open", "/");
  open_server.add_fault({{"method", "PUT"}, {"path", "/files/l2"}, {"unauthorized_next", 1}});
  Reply plain = call("POST", "/api/v1/files/r-open/symlink", R"({"path":"l2","target":"t"})");
  EXPECT_EQ(plain.status, 200u) << plain.body;
  auto log = open_server.requests();
  // One entry for the 401 and one for the retry, so log[1] is the retry, which must not gain an
  // Authorization header either.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(header_of(log[1], "Authorization"));
}

}  // namespace
}  // namespace fenndb::api::test

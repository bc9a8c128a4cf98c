// The sync relationship routes and their control routes against the real
// API server and a real server process: what is stored, what is refused
// with which text, and what runs afterwards.
#include <gtest/gtest.h>

#include "client/checkpoints.h"
#include "sync_fixture.h"

namespace fenndb::api::test {
namespace {

// b is created before a, so the list at the end can show its order by name and not by creation.
// The other inputs are picked so that what is stored differs from what was sent: a backslash path,
// a null setting and a local folder several levels deep that does not exist yet.
TEST_F(SyncApiTest, RelationshipsAreCreatedListedReadAndDeleted) {
  EXPECT_EQ(call("GET", "/api/v1/sync").body, "[]");

  // The stored remote path has forward slashes with one at each end, so docs\sub comes back as
  // /docs/sub/. An empty filter is kept as an empty string.
  json b = create("b", "docs\\sub", "b", "pull_only", {{"filter", ""}});
  // A null delete_propagation is stored as both directions off, so nothing is deleted on either
  // side unless asked for. The root path stays a single slash and does not become two.
  json a = create("a", "/", "nested/deeper/a", "push_only", {{"delete_propagation", nullptr}});
  EXPECT_EQ(b["remote_path"], "/docs/sub/");
  EXPECT_EQ(b["filter"], "");
  EXPECT_EQ(a["remote_path"], "/");
  EXPECT_EQ(a["delete_propagation"], json({{"local_to_remote", false}, {"remote_to_local", false}}));
  EXPECT_TRUE(std::filesystem::is_directory(local("nested/deeper/a")));
  for (const json& r : {a, b}) {
    EXPECT_EQ(r["enabled"], true);
    EXPECT_EQ(r["created_at"], r["updated_at"]);
    const std::string id = r["id"];
    EXPECT_EQ(id.size(), 36u);
    // With the length of 36 this is the text form of a UUID in lower case. Groups of 8 and 4
    // digits with their hyphens fill positions 0 to 13, so position 14 is the version digit, 4 for
    // a random one.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    EXPECT_EQ(id[14], '4');
  }

  // Created relationships run at once.
  EXPECT_TRUE(state_.sync_runner->is_running(a["id"].get<std::string>()));

  // The names come back as a, b although b was made first, so callers may rely on the order by
  // name.
  json listed = json::parse(call("GET", "/api/v1/sync").body);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "a");
  EXPECT_EQ(listed[1]["name"], "b");

  const std::string id = b["id"];
  Reply one = call("GET", "/api/v1/sync/" + id);
  EXPECT_EQ(one.status, 200u);
  EXPECT_EQ(json::parse(one.body), b);
  // Ids are compared exactly: the same id in capitals is another id, and the error repeats it as
  // it was sent.
  std::string upper = id;
  // The inner cast is needed because toupper is undefined for a negative char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Reply other_case = call("GET", "/api/v1/sync/" + upper);
  EXPECT_EQ(other_case.status, 404u);
  EXPECT_EQ(other_case.body, R"({"category":"not_found","error":"not found: sync relationship not found: )" + upper + "\"}");

  // Delete also ends the runner, and it is not repeatable: the second call finds nothing and
  // answers 404. The relationship named a stays, hence one entry left.
  Reply gone = call("DELETE", "/api/v1/sync/" + id);
  EXPECT_EQ(gone.status, 204u);
  EXPECT_EQ(gone.body, "");
  EXPECT_FALSE(state_.sync_runner->is_running(id));
  EXPECT_EQ(call("DELETE", "/api/v1/sync/" + id).status, 404u);
  EXPECT_EQ(json::parse(call("GET", "/api/v1/sync").body).size(), 1u);
}

// Each refused body is sound except for one field, so the answer can only come from that field.
// The checks after the loop show that a refusal leaves neither a folder nor a stored relationship
// behind.
TEST_F(SyncApiTest, CreateRefusesWhatWouldGoWrongAndMakesNothing) {
  struct Case {
    std::string what;
    json body;
    unsigned status;
    std::string category;
    std::string error;
  };
  write_file(local("a-file"), "x");
  // This path is absolute and free to be made, so the unknown connection is the sole reason for
  // refusal. If the folder were created before the connection was looked up, it would exist
  // afterwards.
  const std::string missing = local("never-made").string();
  const std::string file = local("a-file").string();
  const std::vector<Case> cases = {
      {"unknown connection",
       {{"name", "n"}, {"remote_connection_id", "X"}, {"remote_path", "/d/"}, {"local_path", missing},
        {"direction", "pull_only"}},
       400, "bad_request", "bad request: connection not found: X"},
      {"relative local path",
       {{"name", "n"}, {"remote_connection_id", "c1"}, {"remote_path", "/d/"}, {"local_path", "rel/docs"},
        {"direction", "pull_only"}},
       400, "bad_request", "bad request: local path must be absolute: rel/docs"},
      {"a file as the folder",
       {{"name", "n"}, {"remote_connection_id", "c1"}, {"remote_path", "/d/"}, {"local_path", file},
        {"direction", "pull_only"}},
       400, "configuration", "configuration error: local path is not a directory: " + file},
  };
  // The whole body is compared as text. A json object dumps its keys in ascending order, so
  // category comes before error, and an extra field would fail the test too.
  for (const auto& c : cases) {
    Reply r = call("POST", "/api/v1/sync", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, json({{"category", c.category}, {"error", c.error}}).dump()) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  // A relative path would be taken from the working directory of the process, so that is where a
  // wrongly made folder would turn up.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "rel"));
  EXPECT_EQ(call("GET", "/api/v1/sync").body, "[]");

  // Unknown direction: refused by the body reader.
  Reply bad = call("POST", "/api/v1/sync",
                   json({{"name", "n"}, {"remote_connection_id", "c1"}, {"remote_path", "/d/"},
                         {"local_path", missing}, {"direction", "sideways"}})
                       .dump());
  // The direction is refused with 422, whereas the bodies above could be read and got 400 for what
  // they asked for.
  EXPECT_EQ(bad.status, 422u) << bad.body;
}

// The overlap is checked both ways: a path inside the client's folder and a path that holds it are
// both refused. Every path goes through create and through patch, so the two routes cannot drift
// apart.
TEST_F(SyncApiTest, LocalPathOnTheClientsOwnFolderIsRefusedOnCreateAndPatch) {
  // The fixture keeps config.yaml and state.fenndb in dir/client.
  const std::filesystem::path own = local("client");
  // This folder has to exist for the climbing case, which steps into it and back out through the
  // two dots before it enters client.
  std::filesystem::create_directories(local("elsewhere"));
  // The link's own path has nothing in common with the client folder's path beyond the parent, so
  // it is caught only if links are followed before comparing.
  std::filesystem::create_symlink(own, local("link-to-client"));
  struct Case {
    std::string what;
    std::string path;
    bool refused;
  };
  // The last case guards against comparing plain text: client-docs begins with client, yet it is a
  // different folder beside it. Comparing whole path components keeps it allowed.
  const std::vector<Case> cases = {
      {"the folder itself", own.string(), true},
      {"the folder with a trailing slash", own.string() + "/", true},
      {"a folder inside it", (own / "docs" / "deep").string(), true},
      {"a folder holding it", dir_.path().string(), true},
      {"a path that climbs into it", (local("elsewhere") / ".." / "client" / "x").string(), true},
      {"a link to it", local("link-to-client").string(), true},
      {"a neighbour with the same prefix", local("client-docs").string(), false},
  };
  // This relationship is the target of every PATCH below. It starts in a harmless folder, so a
  // refused move must leave it there until the neighbour case moves it.
  const std::string kept = create("kept", "/k/", "kept", "pull_only")["id"];
  for (const auto& c : cases) {
    json body = {{"name", "n"}, {"remote_connection_id", "c1"}, {"remote_path", "/d/"}, {"local_path", c.path},
                 {"direction", "pull_only"}};
    Reply made = call("POST", "/api/v1/sync", body.dump());
    Reply moved = call("PATCH", "/api/v1/sync/" + kept, json({{"local_path", c.path}}).dump());
    if (!c.refused) {
      EXPECT_EQ(made.status, 201u) << c.what << made.body;
      EXPECT_EQ(moved.status, 200u) << c.what << moved.body;
      continue;
    }
    // The error repeats the path as it was sent and not its resolved form, so the climbing case
    // still shows the two dots.
    const std::string want =
        json({{"category", "bad_request"},
              {"error", "bad request: local path overlaps the client's own data folder: " + c.path}})
            .dump();
    EXPECT_EQ(made.status, 400u) << c.what;
    EXPECT_EQ(made.body, want) << c.what;
    EXPECT_EQ(moved.status, 400u) << c.what;
    EXPECT_EQ(moved.body, want) << c.what;
  }
  // docs would come from the case inside the folder and x from the climbing case, had either been
  // created before the refusal.
  EXPECT_FALSE(std::filesystem::exists(own / "docs"));
  EXPECT_FALSE(std::filesystem::exists(own / "x"));
  const json all = json::parse(call("GET", "/api/v1/sync").body);
  ASSERT_EQ(all.size(), 2u);
  // Only the neighbour was taken, by both the new relationship and the move.
  for (const json& r : all) EXPECT_EQ(r["local_path"], local("client-docs").string()) << r;
}

// Follows one relationship through its runner states. Start and stop act on the runner alone,
// while enable and disable change the stored flag and the runner together. The steps build on each
// other, so their order matters.
TEST_F(SyncApiTest, StartStopEnableDisableAndActivity) {
  const std::string id = create("Docs", "/docs/", "docs", "pull_only")["id"];
  const std::string base = "/api/v1/sync/" + id;

  // Create has already started the runner, so even the first start is one too many. The runner's
  // own error text is wrapped whole, which is why two prefixes stand in a row.
  Reply twice = call("POST", base + "/start");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body, json({{"category", "bad_request"},
                              {"error", "bad request: configuration error: sync already running for relationship " + id}})
                            .dump());

  Reply stopped = call("POST", base + "/stop");
  EXPECT_EQ(stopped.status, 200u);
  EXPECT_EQ(stopped.body, json({{"message", "sync stopped for " + id}}).dump());
  // A second stop is an error, whereas a second disable further down is accepted.
  Reply stop_again = call("POST", base + "/stop");
  EXPECT_EQ(stop_again.status, 400u);
  EXPECT_NE(stop_again.body.find("sync not running for relationship " + id), std::string::npos);
  // Stop leaves the stored flag alone.
  EXPECT_EQ(json::parse(call("GET", base).body)["enabled"], true);

  Reply started = call("POST", base + "/start");
  EXPECT_EQ(started.body, json({{"message", "sync started for " + id}}).dump());
  EXPECT_TRUE(state_.sync_runner->is_running(id));

  // Start answers 400 for an unknown id, while enable and disable answer 404 for the same id.
  Reply unknown = call("POST", "/api/v1/sync/nope/start");
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_NE(unknown.body.find("not found"), std::string::npos);

  Reply disabled = call("POST", base + "/disable");
  EXPECT_EQ(disabled.status, 200u);
  EXPECT_EQ(json::parse(disabled.body)["enabled"], false);
  EXPECT_FALSE(state_.sync_runner->is_running(id));
  EXPECT_EQ(call("POST", base + "/disable").status, 200u);
  // The flag wins over an explicit start: a disabled relationship must be enabled first. This
  // message gives the name, where the ones above give the id.
  Reply start_disabled = call("POST", base + "/start");
  EXPECT_EQ(start_disabled.status, 400u);
  EXPECT_NE(start_disabled.body.find("sync relationship 'Docs' is disabled"), std::string::npos);

  Reply enabled = call("POST", base + "/enable");
  EXPECT_EQ(enabled.status, 200u);
  EXPECT_EQ(json::parse(enabled.body)["enabled"], true);
  EXPECT_TRUE(state_.sync_runner->is_running(id));
  EXPECT_EQ(call("POST", "/api/v1/sync/nope/enable").status, 404u);
  EXPECT_EQ(call("POST", "/api/v1/sync/nope/disable").status, 404u);

  // The runner's first pass leaves its record; an unknown id has none.
  EXPECT_TRUE(eventually([&] { return json::parse(call("GET", base + "/activity").body).size() > 0; }));
  EXPECT_EQ(call("GET", "/api/v1/sync/unknown/activity").body, "[]");
  // The encoded slash keeps the dots within one path segment, so this is one more unknown id and
  // gets an empty list.
  EXPECT_EQ(call("GET", "/api/v1/sync/..%2F../activity").body, "[]");
}

TEST_F(SyncApiTest, PauseAllStopsEveryRunnerAndResumeAllStartsTheEnabledOnes) {
  EXPECT_EQ(call("GET", "/api/v1/sync/runner/status").body, "[]");
  const std::string a = create("a", "/a/", "a", "pull_only")["id"];
  const std::string b = create("b", "/b/", "b", "pull_only")["id"];
  // Disabled before the pause, this one tells resuming the enabled runners apart from resuming all
  // of them.
  const std::string off = create("c", "/c/", "c", "pull_only")["id"];
  ASSERT_EQ(call("POST", "/api/v1/sync/" + off + "/disable").status, 200u);

  json row = runner_row(a);
  EXPECT_EQ(row["running"], true);
  EXPECT_EQ(row["relationship_name"], "a");
  EXPECT_EQ(row["remote_connection_id"], "c1");
  // No health record yet.
  EXPECT_EQ(row["connection_health"], "unknown");
  // Unknown health counts as not healthy, and syncing stays false even though the runner is
  // running.
  EXPECT_EQ(row["connection_healthy"], false);
  EXPECT_EQ(row["connection_checked_at"], nullptr);
  EXPECT_EQ(row["connection_message"], nullptr);
  EXPECT_EQ(row["syncing"], false);

  Reply paused = call("POST", "/api/v1/sync/pause-all");
  EXPECT_EQ(paused.body, R"({"message":"all sync runners paused"})");
  for (const auto& r : json::parse(call("GET", "/api/v1/sync/runner/status").body)) EXPECT_EQ(r["running"], false);
  // The comparison with off gives the expected flag: true for a and b, false for c. Pausing must
  // not touch the flags, because resume-all picks its runners by them.
  for (const auto& r : json::parse(call("GET", "/api/v1/sync").body))
    EXPECT_EQ(r["enabled"], r["id"] != off) << r["name"];

  Reply resumed = call("POST", "/api/v1/sync/resume-all");
  EXPECT_EQ(resumed.body, R"({"message":"all enabled sync runners resumed"})");
  EXPECT_EQ(runner_row(a)["running"], true);
  EXPECT_EQ(runner_row(b)["running"], true);
  EXPECT_EQ(runner_row(off)["running"], false);
  // Again, with all of them running: nothing changes, same answer.
  EXPECT_EQ(call("POST", "/api/v1/sync/resume-all").body, resumed.body);
}

}  // namespace
}  // namespace fenndb::api::test

// The trigger and force-resync routes against a real server process: the
// answer of each direction, a pass under way reported or refused, and a
// pass that outlives its client.
#include <set>

#include <gtest/gtest.h>

#include "client/checkpoints.h"
#include "sync_fixture.h"

namespace fenndb::api::test {
namespace {

// Comparing the full key set catches a field that was added as well as one that went missing.
std::set<std::string> keys_of(const json& object) {
  std::set<std::string> out;
  for (const auto& [k, v] : object.items()) out.insert(k);
  return out;
}

// Each relationship runs one direction on a folder of its own, so neither pass can add to the
// counts of the other.
TEST_F(SyncApiTest, TriggerAnswersTheCountsOfTheDirectionsThatRan) {
  const std::string pull = create("Pull", "/docs/", "pull", "pull_only")["id"];
  const std::string push = create("Push", "/up/", "push", "push_only")["id"];
  // Passes of the runners would only make the counts vary.
  state_.sync_runner->stop_all_syncs();
  // Uploaded only after the runners were stopped, so the trigger is the first to see the file and
  // must count it. Dividing by 100 accepts any 2xx status, such as 201 for a new file.
  ASSERT_EQ(upstream_.authed("PUT", "/files/docs/a.txt", "hello").status / 100, 2u);
  write_file(local("push/up.txt"), "up");

  Reply pulled = call("POST", "/api/v1/sync/" + pull + "/trigger");
  ASSERT_EQ(pulled.status, 200u) << pulled.body;
  json p = json::parse(pulled.body);
  EXPECT_EQ(keys_of(p), (std::set<std::string>{"pull", "push"}));
  // A direction that did not run is sent as null and not left out, so clients find both keys each
  // time a pass has run.
  EXPECT_EQ(p["push"], nullptr);
  // The two count objects differ: a pull reports symlinks_pulled, which a push does not have.
  EXPECT_EQ(keys_of(p["pull"]), (std::set<std::string>{"duration_ms", "errors", "files_deleted", "files_failed",
                                                        "files_pulled", "files_skipped", "symlinks_pulled",
                                                        "total_bytes"}));
  EXPECT_EQ(p["pull"]["files_pulled"], 1);
  // The five bytes are the content hello.
  EXPECT_EQ(p["pull"]["total_bytes"], 5);
  EXPECT_EQ(p["pull"]["errors"], json::array());
  // Keys in ascending order on the wire.
  EXPECT_EQ(pulled.body.find("\"duration_ms\"") < pulled.body.find("\"errors\""), true);
  EXPECT_TRUE(std::filesystem::exists(local("pull/a.txt")));

  Reply pushed = call("POST", "/api/v1/sync/" + push + "/trigger");
  ASSERT_EQ(pushed.status, 200u) << pushed.body;
  json q = json::parse(pushed.body);
  EXPECT_EQ(q["pull"], nullptr);
  EXPECT_EQ(keys_of(q["push"]), (std::set<std::string>{"duration_ms", "errors", "files_deleted", "files_failed",
                                                        "files_pushed", "files_skipped", "total_bytes"}));
  EXPECT_EQ(q["push"]["files_pushed"], 1);
  EXPECT_TRUE(upstream_has("/up/up.txt"));

  // The pass left its activity record.
  json activity = json::parse(call("GET", "/api/v1/sync/" + pull + "/activity").body);
  ASSERT_FALSE(activity.empty());
  EXPECT_EQ(activity[0]["event_type"], "full_sync");

  // A disabled relationship is refused by both routes, so a manual pass cannot get round the flag.
  // An unknown id answers 404 here, unlike the start route.
  ASSERT_EQ(call("POST", "/api/v1/sync/" + pull + "/disable").status, 200u);
  for (const char* route : {"/trigger", "/force-resync"}) {
    Reply off = call("POST", "/api/v1/sync/" + pull + route);
    EXPECT_EQ(off.status, 400u);
    EXPECT_EQ(off.body, R"({"category":"bad_request","error":"bad request: sync relationship 'Pull' is disabled"})");
  }
  Reply unknown = call("POST", "/api/v1/sync/nope/trigger");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"category":"not_found","error":"not found: sync relationship not found: nope"})");
}

TEST_F(SyncApiTest, ATriggerDuringALoopPassIsReportedAndForceResyncRefusedKeepingTheCheckpoint) {
  // The runner's first pass waits on its diff for a while.
  upstream_.add_fault({{"path", "/sync/diff"}, {"delay_ms", 3000}, {"times", 1}});
  // The fault has to be in place before this line, since create starts the runner at once. It
  // applies to one diff only and holds that pass for three seconds, in which the requests below
  // must be answered.
  const std::string id = create("Slow", "/docs/", "slow", "pull_only")["id"];
  ASSERT_TRUE(eventually([&] { return runner_row(id)["executing"] == true; }));
  // The hash is made up, so finding it again shows that the refused resync did not clear the
  // checkpoint first. It is written while the pass is still held at its diff, before that pass can
  // store one of its own.
  records::SyncCheckpoint kept{id, "feedface", 1};
  ASSERT_TRUE(client::set_checkpoint(*state_.state_db, kept));

  // A busy relationship is no error for a trigger: it answers 200 with the extra already_running
  // field and null for both directions.
  Reply busy = call("POST", "/api/v1/sync/" + id + "/trigger");
  EXPECT_EQ(busy.status, 200u);
  EXPECT_EQ(busy.body,
            R"({"already_running":true,"message":"sync already in progress for 'Slow'","pull":null,"push":null})");
  // A resync cannot be merged into the pass under way, so it is refused with 400 where the trigger
  // was not.
  Reply force = call("POST", "/api/v1/sync/" + id + "/force-resync");
  EXPECT_EQ(force.status, 400u);
  EXPECT_EQ(force.body,
            R"({"category":"bad_request","error":"bad request: sync already in progress for relationship 'Slow'"})");
  auto checkpoint = client::get_checkpoint(*state_.state_db, id);
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(checkpoint->remote_root_hash, "feedface");
}

TEST_F(SyncApiTest, ATriggerWithoutRunnerShowsAsExecutingAndFinishesWhenItsClientLeaves) {
  ASSERT_EQ(upstream_.authed("PUT", "/files/docs/a.txt", "hello").status / 100, 2u);
  const std::string id = create("Docs", "/docs/", "docs", "pull_only")["id"];
  ASSERT_EQ(call("POST", "/api/v1/sync/" + id + "/stop").status, 200u);
  // The runner's first pass may have pulled the file before the stop. Remove does not fail when it
  // is absent, so both outcomes lead to the same start.
  std::filesystem::remove(local("docs/a.txt"));
  ASSERT_TRUE(client::clear_checkpoint(*state_.state_db, id));
  // Whether that first pass left a record is open too, so the later check counts from here and not
  // from zero.
  const size_t records_before = json::parse(call("GET", "/api/v1/sync/" + id + "/activity").body).size();

  // Added after the stop, so that no pass of the runner can use up the single delay meant for the
  // trigger.
  upstream_.add_fault({{"path", "/sync/diff"}, {"delay_ms", 1500}, {"times", 1}});
  {
    // A bare connection sends the request without waiting for the answer. The block ends its life
    // while the pass is still held at the diff.
    Connection c(api_->port());
    ASSERT_TRUE(c.send(raw_request("POST", "/api/v1/sync/" + id + "/trigger", api_->host())));
    ASSERT_TRUE(eventually([&] { return runner_row(id)["executing"] == true; }));
    json row = runner_row(id);
    // running tells whether a runner is registered and executing whether a pass is under way, so a
    // manual pass without a runner shows false and true.
    EXPECT_EQ(row["running"], false);
    EXPECT_EQ(row["syncing"], false);  // no health record: not healthy
  }  // the client goes away mid-pass

  ASSERT_TRUE(eventually([&] { return runner_row(id)["executing"] == false; }));
  json activity = json::parse(call("GET", "/api/v1/sync/" + id + "/activity").body);
  // Exactly one more record: the pass ran to its end without its client and was not run twice.
  ASSERT_EQ(activity.size(), records_before + 1);
  EXPECT_EQ(activity[0]["event_type"], "full_sync");
  // The lock was freed: the next trigger runs.
  json again = json::parse(call("POST", "/api/v1/sync/" + id + "/trigger").body);
  EXPECT_FALSE(again.contains("already_running")) << again;
  EXPECT_TRUE(again["pull"].is_object());
}

TEST_F(SyncApiTest, ForceResyncDiffsFromTheEmptyTree) {
  ASSERT_EQ(upstream_.authed("PUT", "/files/docs/a.txt", "hello").status / 100, 2u);
  const std::string id = create("Docs", "/docs/", "docs", "pull_only")["id"];
  ASSERT_EQ(call("POST", "/api/v1/sync/" + id + "/stop").status, 200u);
  // This pass leaves the checkpoint that the next trigger starts from.
  ASSERT_EQ(call("POST", "/api/v1/sync/" + id + "/trigger").status, 200u);
  ASSERT_TRUE(client::get_checkpoint(*state_.state_db, id));

  upstream_.reset_counters();
  ASSERT_EQ(call("POST", "/api/v1/sync/" + id + "/trigger").status, 200u);
  // The checkpoint matches the server's tree, so the diff ends without reading a directory. The
  // counter is still zero before the forced pass, and whatever it shows afterwards comes from that
  // pass.
  EXPECT_EQ(upstream_.counter("diff_directories_read"), 0u);
  Reply forced = call("POST", "/api/v1/sync/" + id + "/force-resync");
  ASSERT_EQ(forced.status, 200u) << forced.body;
  EXPECT_GT(upstream_.counter("diff_directories_read"), 0u);

  // Without any checkpoint it is no error either.
  ASSERT_TRUE(client::clear_checkpoint(*state_.state_db, id));
  EXPECT_EQ(call("POST", "/api/v1/sync/" + id + "/force-resync").status, 200u);
}

TEST_F(SyncApiTest, NoTriggerPassBeginsOnceTheClientIsShuttingDown) {
  const std::string id = create("Docs", "/docs/", "docs", "pull_only")["id"];
  // The shutdown is announced before the runners are stopped, so no new pass can slip in between
  // the two.
  state_.sync_runner->begin_shutdown();
  state_.sync_runner->stop_all_syncs();
  // Reset after the stop, so reads made by the runner's first pass do not count. A zero at the end
  // then shows that neither route got as far as a diff.
  upstream_.reset_counters();
  for (const char* route : {"/trigger", "/force-resync"}) {
    Reply refused = call("POST", "/api/v1/sync/" + id + route);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body,
              R"({"category":"configuration","error":"configuration error: client is shutting down"})");
  }
  EXPECT_EQ(upstream_.counter("diff_directories_read"), 0u);
}

}  // namespace
}  // namespace fenndb::api::test

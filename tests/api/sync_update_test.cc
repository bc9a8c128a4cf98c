// PATCH /sync/{id} and DELETE /sync/{id} against a real server process: a
// root change moves the sync state with it, runners run the stored settings,
// and a deleted relationship touches the server no more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/checkpoints.h"
#include "sync_fixture.h"

namespace fenndb::api::test {
namespace {

TEST_F(SyncApiTest, ARootChangeOfAPullOnlyRelationshipClearsItsStateAndRestartsIt) {
  const std::string id = create("P", "/docs/", "p", "pull_only")["id"];
  ASSERT_EQ(call("POST", "/api/v1/sync/" + id + "/stop").status, 200u);
  ASSERT_TRUE(client::set_checkpoint(*state_.state_db, {id, "feedface", 1}));

  Reply r = call("PATCH", "/api/v1/sync/" + id, R"({"remote_path":"other"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body)["remote_path"], "/other/");
  EXPECT_FALSE(client::get_path_migration(*state_.state_db, id));
  // Enabled, so started even though no runner was registered before.
  EXPECT_TRUE(state_.sync_runner->is_running(id));
  auto checkpoint = client::get_checkpoint(*state_.state_db, id);
  EXPECT_TRUE(!checkpoint || checkpoint->remote_root_hash != "feedface");
}

TEST_F(SyncApiTest, RootChangesOfADisabledRelationshipQueueOneMigrationEach) {
  json created = create("B", "/docs/", "b", "bidirectional");
  const std::string id = created["id"];
  ASSERT_EQ(call("POST", "/api/v1/sync/" + id + "/disable").status, 200u);
  ASSERT_TRUE(client::set_checkpoint(*state_.state_db, {id, "feedface", 1}));
  const std::string first_local = local("moved").string();

  Reply r = call("PATCH", "/api/v1/sync/" + id, json({{"local_path", first_local}}).dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(std::filesystem::is_directory(first_local));
  EXPECT_FALSE(state_.sync_runner->is_running(id));
  EXPECT_FALSE(client::get_checkpoint(*state_.state_db, id));
  auto m = client::get_path_migration(*state_.state_db, id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->old_local_path, created["local_path"]);
  EXPECT_EQ(m->new_local_path, first_local);
  EXPECT_EQ(m->old_remote_path, "/docs/");
  EXPECT_EQ(m->new_remote_path, "/docs/");

  ASSERT_EQ(call("PATCH", "/api/v1/sync/" + id, R"({"remote_path":"\\elsewhere"})").status, 200u);
  m = client::get_path_migration(*state_.state_db, id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->old_local_path, first_local);
  EXPECT_EQ(m->old_remote_path, "/docs/");
  EXPECT_EQ(m->new_remote_path, "/elsewhere/");
  EXPECT_FALSE(state_.sync_runner->is_running(id));
}

TEST_F(SyncApiTest, AnUpdateThatKeepsTheRootKeepsTheStateAndRefusesBadFolders) {
  json created = create("K", "/docs/", "k", "pull_only");
  const std::string id = created["id"];
  ASSERT_TRUE(client::set_checkpoint(*state_.state_db, {id, "feedface", 1}));
  ASSERT_TRUE(eventually([&] { return runner_row(id)["executing"] == false; }));
  ASSERT_TRUE(client::set_checkpoint(*state_.state_db, {id, "feedface", 1}));

  // The same root written differently, plus a new name.
  Reply same = call("PATCH", "/api/v1/sync/" + id, R"({"remote_path":"docs","name":"K2"})");
  ASSERT_EQ(same.status, 200u) << same.body;
  EXPECT_EQ(json::parse(same.body)["name"], "K2");
  // Kept: still "feedface", or already the server's root when the restarted
  // loop's first pass (which asks again from nothing for a root the server
  // does not know) has run.
  const auto kept = client::get_checkpoint(*state_.state_db, id);
  ASSERT_TRUE(kept);
  EXPECT_THAT(kept->remote_root_hash, ::testing::AnyOf("feedface", upstream_.root_hash()));
  EXPECT_FALSE(client::get_path_migration(*state_.state_db, id));
  EXPECT_TRUE(state_.sync_runner->is_running(id));

  write_file(local("a-file"), "x");
  const std::string file = local("a-file").string();
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {json({{"local_path", file}}).dump(), 400, "configuration error: local path is not a directory: " + file},
      {R"({"local_path":"relative/dir"})", 400, "bad request: local path must be absolute: relative/dir"},
      {R"({"local_path":""})", 400, "bad request: local path must be absolute: "},
  };
  for (const auto& c : cases) {
    Reply r = call("PATCH", "/api/v1/sync/" + id, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json::parse(r.body)["error"], c.error) << c.body;
  }
  json now = json::parse(call("GET", "/api/v1/sync/" + id).body);
  EXPECT_EQ(now["local_path"], created["local_path"]);
  EXPECT_EQ(call("PATCH", "/api/v1/sync/nope", "{}").status, 404u);

  // enabled false stops the runner.
  ASSERT_EQ(call("PATCH", "/api/v1/sync/" + id, R"({"enabled":false})").status, 200u);
  EXPECT_FALSE(state_.sync_runner->is_running(id));
  // Enabled again: it runs the stored settings.
  ASSERT_EQ(call("PATCH", "/api/v1/sync/" + id, R"({"enabled":true})").status, 200u);
  EXPECT_TRUE(state_.sync_runner->is_running(id));
}

TEST_F(SyncApiTest, ARootChangeWaitsForATriggerPassSoNoStateOfTheOldRootSurvives) {
  ASSERT_EQ(upstream_.authed("PUT", "/files/docs/a.txt", "hello").status / 100, 2u);
  const std::string id = create("P", "/docs/", "p", "pull_only")["id"];
  ASSERT_EQ(call("POST", "/api/v1/sync/" + id + "/stop").status, 200u);
  ASSERT_TRUE(client::clear_checkpoint(*state_.state_db, id));
  // Whether or not the runner's first pass took a.txt, the trigger's pass
  // has b.txt to pull.
  ASSERT_EQ(upstream_.authed("PUT", "/files/docs/b.txt", "later").status / 100, 2u);

  upstream_.add_fault({{"path", "/sync/diff"}, {"delay_ms", 1500}, {"times", 1}});
  Connection trigger(api_->port());
  ASSERT_TRUE(trigger.send(raw_request("POST", "/api/v1/sync/" + id + "/trigger", api_->host())));
  ASSERT_TRUE(eventually([&] { return runner_row(id)["executing"] == true; }));

  // Disabled in the same request, so no runner writes a checkpoint for the
  // new root afterwards.
  Reply moved = call("PATCH", "/api/v1/sync/" + id, R"({"remote_path":"/other/","enabled":false})");
  ASSERT_EQ(moved.status, 200u) << moved.body;
  auto answer = trigger.read();
  ASSERT_TRUE(answer);
  EXPECT_GE(json::parse(answer->body)["pull"]["files_pulled"].get<int>(), 1) << answer->body;
  EXPECT_TRUE(std::filesystem::exists(local("p/b.txt")));
  // The pass over /docs/ ended before the state was cleared.
  EXPECT_FALSE(client::get_checkpoint(*state_.state_db, id));
}

TEST_F(SyncApiTest, AfterTurningOffLocalToRemoteALocalDeleteLeavesTheServerCopy) {
  write_file(local("m/a.txt"), "keep me");
  const std::string id =
      create("M", "/m/", "m", "bidirectional",
             {{"delete_propagation", {{"local_to_remote", true}, {"remote_to_local", false}}}})["id"];
  ASSERT_TRUE(eventually([&] { return upstream_has("/m/a.txt"); }));
  ASSERT_TRUE(eventually([&] { return runner_row(id)["executing"] == false; }));

  Reply r = call("PATCH", "/api/v1/sync/" + id,
                 R"({"delete_propagation":{"local_to_remote":false,"remote_to_local":false}})");
  ASSERT_EQ(r.status, 200u) << r.body;
  ASSERT_TRUE(state_.sync_runner->is_running(id));
  // Let the restarted runner's watcher settle on the folder.
  ASSERT_TRUE(eventually([&] { return runner_row(id)["executing"] == false; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::filesystem::remove(local("m/a.txt"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  write_file(local("m/b.txt"), "later");
  ASSERT_TRUE(eventually([&] { return upstream_has("/m/b.txt"); }));
  ASSERT_TRUE(eventually([&] { return runner_row(id)["executing"] == false; }));
  EXPECT_TRUE(upstream_has("/m/a.txt"));
}

TEST_F(SyncApiTest, ADeletedRelationshipSendsNothingMoreToTheServer) {
  write_file(local("d/first.txt"), "one");
  const std::string id =
      create("D", "/d/", "d", "bidirectional",
             {{"delete_propagation", {{"local_to_remote", true}, {"remote_to_local", true}}}})["id"];
  ASSERT_TRUE(eventually([&] { return upstream_has("/d/first.txt"); }));
  ASSERT_TRUE(eventually([&] { return runner_row(id)["executing"] == false; }));

  ASSERT_EQ(call("DELETE", "/api/v1/sync/" + id).status, 204u);
  upstream_.clear_requests();
  write_file(local("d/second.txt"), "two");
  std::filesystem::remove(local("d/first.txt"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(upstream_.requests(), json::array());
  EXPECT_FALSE(upstream_has("/d/second.txt"));
  EXPECT_TRUE(upstream_has("/d/first.txt"));
}

// The files a pull passed over arrive once what left them out is gone: a
// narrower filter, a nested relationship deleted or moved away. Files
// already here are not written again.
TEST_F(SyncApiTest, FilesLeftOutByAFilterOrANestedRelationshipArriveOnceThatIsGone) {
  for (const char* p : {"/f/a.txt", "/f/b.log", "/f/inner/n.txt", "/f/side/s.txt"})
    ASSERT_EQ(upstream_.authed("PUT", std::string("/files") + p, "x").status / 100, 2u);
  // The nested ones first, so that no pass of the outer one runs without them.
  const std::string inner = create("I", "/f/inner/", "i", "pull_only")["id"];
  const std::string side = create("S", "/f/side/", "s", "pull_only")["id"];
  const std::string outer = create("F", "/f/", "f", "pull_only", {{"filter", "*.txt"}})["id"];
  state_.sync_runner->stop_all_syncs();
  auto pulled = [&](const std::string& id) {
    Reply r = call("POST", "/api/v1/sync/" + id + "/trigger");
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.status == 200 ? json::parse(r.body)["pull"]["files_pulled"].get<int>() : -1;
  };
  pulled(outer);
  EXPECT_TRUE(std::filesystem::exists(local("f/a.txt")));
  EXPECT_FALSE(std::filesystem::exists(local("f/b.log")));
  EXPECT_FALSE(std::filesystem::exists(local("f/inner/n.txt")));

  ASSERT_EQ(call("PATCH", "/api/v1/sync/" + outer, R"({"filter":""})").status, 200u);
  EXPECT_EQ(pulled(outer), 1);
  EXPECT_TRUE(std::filesystem::exists(local("f/b.log")));
  EXPECT_FALSE(std::filesystem::exists(local("f/inner/n.txt")));

  ASSERT_EQ(call("DELETE", "/api/v1/sync/" + inner).status, 204u);
  EXPECT_EQ(pulled(outer), 1);
  EXPECT_TRUE(std::filesystem::exists(local("f/inner/n.txt")));
  EXPECT_FALSE(std::filesystem::exists(local("f/side/s.txt")));

  ASSERT_EQ(call("PATCH", "/api/v1/sync/" + side, R"({"remote_path":"/elsewhere/","enabled":false})").status, 200u);
  EXPECT_EQ(pulled(outer), 1);
  EXPECT_TRUE(std::filesystem::exists(local("f/side/s.txt")));

  // Deletions taken from now on: none passed over may be missed either.
  ASSERT_TRUE(client::get_checkpoint(*state_.state_db, outer));
  ASSERT_EQ(call("PATCH", "/api/v1/sync/" + outer, R"({"delete_propagation":{"local_to_remote":false,"remote_to_local":true}})").status,
            200u);
  EXPECT_FALSE(client::get_checkpoint(*state_.state_db, outer));
}

}  // namespace
}  // namespace fenndb::api::test

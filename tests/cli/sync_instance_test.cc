// The sync commands against a real local API and the test server behind it:
// add, list, show, trigger, pause, resume and remove one relationship.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "instance_fixture.h"
#include "sync/runner/runner.h"
#include "test_util/test_server.h"

namespace fenndb::cli {
namespace {

using namespace test;

// Returns what follows the label. The padding is part of the label, so column alignment is tested
// as well. A wrong label is recorded but does not stop the test, and a line shorter than the label
// makes substr throw.
std::string field(const std::string& line, const std::string& label) {
  EXPECT_EQ(line.rfind(label, 0), 0u) << line;
  return line.substr(label.size());
}

// One long scenario: each step relies on the state left by the one before, so the order matters.
TEST_F(Instance, SyncAddShowTriggerPauseResumeRemove) {
  fenndb::testing::TestServer upstream;
  Output conn = cli({"connections", "add", "--name", "s", "--url", upstream.base_url(), "--api-key", "-"},
                    std::string("test-api-key\n"));
  ASSERT_EQ(conn.status, 0) << conn.err;
  const std::string conn_id = field(lines(conn.out)[1], "  ID:   ");

  EXPECT_EQ(cli({"sync", "list"}).out, "No sync relationships configured.\n");
  // The parser lets this direction through, so the refusal comes from the command, with status 1
  // and not the parser's 2.
  Output refused = cli({"sync", "add", "--name", "docs", "--connection", conn_id, "--remote-path", "/docs",
                        "--local-path", "x", "--direction", "Pull"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: invalid direction 'Pull' \u2014 use bidirectional, pull-only, or push-only\n");

  // A relative local path is resolved against this directory.
  const std::filesystem::path local = dir_.path() / "local";
  std::filesystem::create_directories(local);
  // The working directory belongs to the whole process. It is put back before the ASSERT on the
  // result, which would otherwise return early and leave later tests in the wrong place.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  Output added = cli({"sync", "add", "--name", "docs", "--connection", conn_id, "--remote-path", "/docs",
                      "--local-path", "local"});
  std::filesystem::current_path(cwd);
  ASSERT_EQ(added.status, 0) << added.err;
  auto a = lines(added.out);
  ASSERT_EQ(a.size(), 6u) << added.out;
  const std::string id = field(a[1], "  ID:          ");
  EXPECT_EQ(field(a[4], "  Local:       "), local.string());
  // The default is written pull-only on the command line but shown with an underscore.
  EXPECT_EQ(field(a[5], "  Direction:   "), "pull_only");

  // The runner's own passes would race the trigger below.
  (void)state_.sync_runner->stop_sync(id);
  // Uploaded once the runner is stopped, so the trigger is what fetches it. Dividing by 100
  // accepts any 2xx status: 201 / 100 is 2.
  ASSERT_EQ(upstream.authed("PUT", "/files/docs/a.txt", "alpha", {{"Content-Type", "application/octet-stream"}})
                    .status / 100, 2);

  auto table = lines(cli({"sync", "status"}).out);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[2].rfind(id, 0), 0u);
  EXPECT_EQ(table[2].substr(table[2].size() - 3), "yes");
  // Without an id, status prints the same table as list.
  EXPECT_EQ(lines(cli({"sync", "list"}).out), table);

  auto shown = lines(cli({"sync", "status", id}).out);
  ASSERT_EQ(shown.size(), 7u);
  EXPECT_EQ(shown[0], "Sync Relationship: docs");
  EXPECT_EQ(shown[5], "  Enabled:   true");
  EXPECT_EQ(shown[6], "  Deletes:   local to remote off, remote to local off");

  Output triggered = cli({"sync", "trigger", id});
  ASSERT_EQ(triggered.status, 0) << triggered.err;
  auto t = lines(triggered.out);
  // More lines may follow the first three, so the count is a lower bound. The 5 bytes are the
  // length of alpha, and no upload line appears when nothing was uploaded.
  ASSERT_GE(t.size(), 3u) << triggered.out;
  EXPECT_EQ(t[0], "Triggering sync for " + id + "...");
  EXPECT_EQ(t[1], "Sync complete:");
  EXPECT_EQ(t[2], "  Downloaded: 1 files (5 bytes)");
  EXPECT_EQ(triggered.out.find("Uploaded"), std::string::npos);
  std::ifstream pulled(local / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pulled), {}), "alpha");

  EXPECT_EQ(cli({"sync", "pause", id}).out, "Sync " + id + " paused.\n");
  EXPECT_EQ(lines(cli({"sync", "status", id}).out)[5], "  Enabled:   false");
  // The only relationship is already paused, so pausing all changes nothing and prints nothing.
  // The resume that follows names the one it changed.
  EXPECT_EQ(cli({"sync", "pause"}).out, "");
  EXPECT_EQ(cli({"sync", "resume"}).out, "Resumed: docs\n");
  // As with removing a connection, --json sends the message to standard error.
  EXPECT_EQ(cli({"sync", "pause", "--json"}).err, "Paused: docs\n");
  EXPECT_EQ(cli({"sync", "resume", id}).out, "Sync " + id + " resumed.\n");

  Output missing = cli({"sync", "status", "x"});
  EXPECT_EQ(missing.status, 1);
  // The text after the dash names the id that was not found.
  EXPECT_EQ(missing.err, "Error: HTTP 404 Not Found \u2014 not found: sync relationship not found: x\n");

  EXPECT_EQ(cli({"sync", "remove", id}).out, "Sync relationship " + id + " deleted.\n");
  EXPECT_EQ(cli({"sync", "list"}).out, "No sync relationships configured.\n");
}

}  // namespace
}  // namespace fenndb::cli

// The commands against a real local API (the instance's own state, router
// and server on a free loopback port) with the test server behind it.
#include <atomic>
#include <sstream>

#include <gtest/gtest.h>

#include "instance_fixture.h"
#include "test_util/scoped_env.h"
#include "test_util/test_server.h"

namespace fenndb::cli {
namespace {

using namespace test;

// Checks prefixes with rfind(text, 0) == 0, which can only match at the start of the line. Values
// that vary between runs, such as the uptime and the id, are checked by label or last character
// alone.
TEST_F(Instance, StatusShowsFiveLinesOrTheWholeAnswerSorted) {
  Output o = cli({"status"});
  ASSERT_EQ(o.status, 0) << o.err;
  auto l = lines(o.out);
  ASSERT_EQ(l.size(), 5u) << o.out;
  EXPECT_EQ(l[0], "Status:      running");
  EXPECT_EQ(l[1].rfind("Version:     0.", 0), 0u) << l[1];
  EXPECT_EQ(l[2].rfind("Uptime:      ", 0), 0u);
  EXPECT_EQ(l[2].back(), 's');
  EXPECT_EQ(l[3].rfind("Client ID:   ", 0), 0u);
  EXPECT_NE(l[3], "Client ID:   unknown");
  EXPECT_EQ(l[4].rfind("Client Name: ", 0), 0u);

  // Goes through run_args because cli() would put --host in front of the command; here both
  // options follow it.
  Output j = run_args({"status", "--json", "--host", host_});
  ASSERT_EQ(j.status, 0) << j.err;
  std::vector<std::string> keys;
  // Keys are cut from the printed text, so their order is tested too; parsing into a json object
  // would sort them and hide a mistake. In a line starting with two spaces and "status", the name
  // begins at index 3 and the closing quote is at 9, giving 6 characters. Deeper keys have a space
  // at index 2 and are skipped.
  for (const auto& line : lines(j.out))
    if (line.rfind("  \"", 0) == 0) keys.push_back(line.substr(3, line.find('"', 3) - 3));
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "client_name", "config_dir", "data_dir", "status", "uptime",
                                            "version"}))
      << j.out;
}

TEST_F(Instance, ConnectionsAddListTestRemove) {
  fenndb::testing::TestServer upstream;
  EXPECT_EQ(cli({"connections", "list"}).out, "No connections configured.\n");
  EXPECT_EQ(cli({"connections", "list", "--json"}).out, "[]\n");

  Output bad_key;
  {
    // The block ends the life of env before the next add, which has to get its key from standard
    // input instead.
    fenndb::test::ScopedEnv env;
    env.set("FENNDB_CLIENT_API_KEY", "test-api-key");
    Output added = cli({"connections", "add", "--name", "from env", "--url", upstream.base_url()});
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(lines(added.out)[0], "Created connection:");
  }
  Output piped = cli({"connections", "add", "--name", "piped", "--url", upstream.base_url(), "--api-key", "-"},
                     "test-api-key\n");
  ASSERT_EQ(piped.status, 0) << piped.err;
  // The second output line is the label, 8 characters long, followed by the id that the later
  // commands need.
  const std::string id = lines(piped.out)[1].substr(std::string("  ID:   ").size());

  Output listed = cli({"connections", "list"});
  auto rows = lines(listed.out);
  // Header, rule and two connections, expected in the order they were added.
  ASSERT_EQ(rows.size(), 4u) << listed.out;
  EXPECT_EQ(rows[0].rfind("ID  ", 0), 0u);
  EXPECT_EQ(rows[1], std::string(105, '-'));
  EXPECT_NE(rows[2].find("from env"), std::string::npos);
  EXPECT_EQ(rows[2].substr(rows[2].size() - 7), "api_key");
  EXPECT_EQ(rows[3].rfind(id, 0), 0u);

  Output tested = cli({"connections", "test", id});
  ASSERT_EQ(tested.status, 0) << tested.err;
  // The status code and the time taken vary, so just the two ends of the line are fixed.
  EXPECT_EQ(tested.out.rfind("OK \u2014 connected (HTTP ", 0), 0u) << tested.out;
  EXPECT_EQ(tested.out.substr(tested.out.size() - 4), "ms)\n") << tested.out;

  // The id must stay a single path component. If its dot segments were resolved, the request could
  // leave the connections routes, so the test also checks that no shutdown was counted and that
  // the instance still answers.
  Output escaped = cli({"connections", "test", "../../shutdown"});
  EXPECT_EQ(escaped.status, 1);
  EXPECT_EQ(escaped.err.rfind("Error: HTTP 404 Not Found \u2014 ", 0), 0u) << escaped.err;
  EXPECT_EQ(shutdowns_.load(), 0);
  EXPECT_EQ(cli({"status"}).status, 0);

  // With --json the confirmation moves to standard error and standard output stays empty. Removing
  // the same id again is an error, not a silent success.
  Output removed = cli({"connections", "remove", id, "--json"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(removed.err, "Connection " + id + " deleted.\n");
  Output again = cli({"connections", "remove", id});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err.rfind("Error: HTTP 404 Not Found \u2014 ", 0), 0u) << again.err;
  EXPECT_EQ(lines(cli({"connections", "list"}).out).size(), 3u);
}

// SetUp hooks a counter to the shutdown notification. It is read as soon as the command returns,
// so the notification has to fire before the client has its answer. Unlike the removal above, stop
// keeps its plain text on standard output under --json.
TEST_F(Instance, StopAsksTheInstanceToShutDown) {
  Output o = cli({"stop", "--json"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Shutdown initiated.\n");
  EXPECT_EQ(shutdowns_.load(), 1);
}

// The proxy variables name a port that is not the instance's, so status succeeds only if the
// client connects directly. Both no_proxy spellings are unset so that an exemption from the
// surrounding environment cannot make the test pass.
TEST_F(Instance, LoopbackIsReachedPastAProxy) {
  fenndb::test::ScopedEnv env;
  env.set("http_proxy", "http://127.0.0.1:9");
  env.set("HTTP_PROXY", "http://127.0.0.1:9");
  env.set("ALL_PROXY", "http://127.0.0.1:9");
  env.set("no_proxy", std::nullopt);
  env.set("NO_PROXY", std::nullopt);
  Output o = cli({"status"});
  EXPECT_EQ(o.status, 0) << o.err;
}

TEST(NoInstance, StatusAndStopFailWithStatusOne) {
  // A port that was just free.
  uint16_t port = 0;
  {
    boost::asio::io_context io;
    // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of the
    // block, so later connections are refused.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  const std::string host = "http://127.0.0.1:" + std::to_string(port);
  Output s = run_args({"status", "--host", host});
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.out, "");
  // status prints the chain of causes below the error, while stop prints one line with its own
  // prefix.
  EXPECT_EQ(s.err, "Error: error sending request for url (" + host +
                       "/api/v1/status)\n\nCaused by:\n    connection refused\n");
  Output t = run_args({"stop", "--host", host});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, "Failed to stop instance: error sending request for url (" + host + "/api/v1/shutdown)\n");
}

}  // namespace
}  // namespace fenndb::cli

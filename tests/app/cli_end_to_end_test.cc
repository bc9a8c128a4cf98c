// The real executable end to end: one instance headless on a free port with
// the test server behind it, driven by the same executable as the command
// line, then stopped through it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client_process.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb::app {
namespace {

using namespace std::chrono_literals;
using testing::ClientProcess;
using testing::lines;
namespace fs = std::filesystem;

struct Ran {
  std::optional<int> status;
  std::string out;
  std::string err;
};

class CliEndToEnd : public ::testing::Test {
 protected:
  Ran cli(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.end(), {"--host", host_});
    ClientProcess p(home_.path(), "cli" + std::to_string(++runs_), std::move(args), std::move(env));
    Ran r;
    r.status = p.wait(60s);
    r.out = p.out();
    r.err = p.err();
    return r;
  }

  std::string field(const std::string& out, size_t line, const std::string& label) {
    auto ls = lines(out);
    if (line >= ls.size() || ls[line].rfind(label, 0) != 0) {
      ADD_FAILURE() << "no '" << label << "' on line " << line << " of:\n" << out;
      return {};
    }
    return ls[line].substr(label.size());
  }

  fenndb::test::TempDir home_;
  std::string host_;
  int runs_ = 0;
};

TEST_F(CliEndToEnd, CommandsOfARunningInstanceThenStop) {
  fenndb::testing::TestServer upstream;
  ASSERT_EQ(upstream.authed("PUT", "/files/docs/a.txt", "alpha", {{"Content-Type", "application/octet-stream"}})
                    .status / 100,
            2);
  ClientProcess instance(home_.path(), "instance",
                         {"start", "--headless", "--port", "0", "--config", (home_.path() / "config.yaml").string(),
                          "--database", (home_.path() / "state.fenndb").string()});
  auto port = instance.listening_port(60s);
  ASSERT_TRUE(port) << instance.out() << instance.err();
  host_ = "http://127.0.0.1:" + std::to_string(*port);

  Ran status = cli({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(lines(status.out).size(), 5u) << status.out;

  Ran from_env = cli({"connections", "add", "--name", "from env", "--url", upstream.base_url()},
                     {"FENNDB_CLIENT_API_KEY=" + upstream.api_key()});
  ASSERT_EQ(from_env.status, 0) << from_env.err;
  const std::string conn = field(from_env.out, 1, "  ID:   ");
  EXPECT_EQ(from_env.out.find(upstream.api_key()), std::string::npos);
  Ran listed = cli({"connections", "list"});
  EXPECT_NE(listed.out.find("from env"), std::string::npos) << listed.out;
  Ran tested = cli({"connections", "test", conn});
  EXPECT_EQ(tested.status, 0) << tested.err;
  EXPECT_EQ(tested.out.rfind("OK \u2014 connected (HTTP 200)", 0), 0u) << tested.out << tested.err;

  // An id is one path segment: this reaches no other route.
  Ran escaped = cli({"connections", "test", "../../shutdown"});
  EXPECT_EQ(escaped.status, 1);
  EXPECT_EQ(cli({"status"}).status, 0) << "the instance must live on";

  const fs::path local = home_.path() / "local";
  Ran pull = cli({"sync", "add", "--name", "docs", "--connection", conn, "--remote-path", "/docs", "--local-path",
                  local.string(), "--direction", "Pull"});
  EXPECT_EQ(pull.status, 1);
  EXPECT_FALSE(fs::exists(local));

  Ran rel = cli({"sync", "add", "--name", "docs", "--connection", conn, "--remote-path", "/docs", "--local-path",
                 local.string()});
  ASSERT_EQ(rel.status, 0) << rel.err;
  const std::string id = field(rel.out, 1, "  ID:          ");
  Ran sync_status = cli({"sync", "status"});
  EXPECT_NE(sync_status.out.find(id), std::string::npos) << sync_status.out;

  Ran trig = cli({"sync", "trigger", id});
  ASSERT_EQ(trig.status, 0) << trig.err;
  EXPECT_EQ(lines(trig.out).at(0), "Triggering sync for " + id + "...");
  // The runner started by the add may have pulled the file first; either way
  // it is there once the trigger has answered.
  std::ifstream in(local / "a.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "alpha") << trig.out;

  EXPECT_EQ(cli({"sync", "pause", id}).status, 0);
  EXPECT_EQ(cli({"sync", "resume", id}).status, 0);
  Ran missing = cli({"sync", "status", "x"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: HTTP 404 Not Found \u2014 not found: sync relationship not found: x\n");
  EXPECT_EQ(cli({"sync", "remove", id}).status, 0);

  Ran stop = cli({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(instance.wait(30s), 0) << instance.out() << instance.err();
  EXPECT_EQ(cli({"status"}).status, 1);
}

}  // namespace
}  // namespace fenndb::app

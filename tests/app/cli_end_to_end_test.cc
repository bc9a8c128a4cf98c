// The real executable end to end: one instance headless on a free port with
// the test server behind it, driven by the same executable as the command
// line, then stopped through it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "client_process.h"
#include "test_util/free_port.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb::app {
namespace {

using namespace std::chrono_literals;
using testing::ClientProcess;
using testing::lines;
namespace fs = std::filesystem;

// Runs the client executable as child processes in two roles: one long-lived headless instance,
// and a short-lived command for each cli call, whose exit status and output end up in a Ran. A
// test starts the instance, waits for its port and sets host_ before the first cli call, because
// cli appends whatever host_ holds. Ids printed by the add commands are cut out with field and
// passed to later commands. At the end the stop command is run and the instance's own exit status
// is awaited.
struct Ran {
  std::optional<int> status;
  std::string out;
  std::string err;
};

class CliEndToEnd : public ::testing::Test {
 protected:
  // Both vectors are taken by value because the host is appended to one and both are moved into
  // the process. The counter gives each run its own name, cli1, cli2 and so on. A run without an
  // exit status leaves r.status empty, which equals neither 0 nor 1, so the caller's check fails.
  Ran cli(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.end(), {"--host", host_});
    ClientProcess p(home_.path(), "cli" + std::to_string(++runs_), std::move(args), std::move(env));
    Ran r;
    r.status = p.wait(60s);
    r.out = p.out();
    r.err = p.err();
    return r;
  }

  // Lines count from 0, and the label must match from the first column, leading blanks included.
  // With the label "  ID:   ", a line "  ID:   abc" gives "abc". On a mismatch the failure is
  // recorded and an empty string returned, so the test goes on with an empty id.
  std::string field(const std::string& out, size_t line, const std::string& label) {
    auto ls = lines(out);
    if (line >= ls.size() || ls[line].rfind(label, 0) != 0) {
      ADD_FAILURE() << "no '" << label << "' on line " << line << " of:\n" << out;
      return {};
    }
    return ls[line].substr(label.size());
  }

  // Where the instance keeps config.yaml and state.fenndb.
  fs::path own() const { return home_.path() / "client"; }

  // Belongs to the fixture, so it outlives the processes declared inside a test body, which still
  // have their files here while they shut down.
  fenndb::test::TempDir home_;
  std::string host_;
  int runs_ = 0;
};

// `text` as a regular expression that matches only itself.
std::string lit(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // In the replacement, $& stands for the matched character and the backslash before it is
  // literal, so a.txt becomes a\.txt.
  return std::regex_replace(text, special, R"(\$&)");
}

TEST_F(CliEndToEnd, CommandsOfARunningInstanceThenStop) {
  // Declared before the instance and so destroyed after it: the client never outlives the server
  // it syncs with.
  fenndb::testing::TestServer upstream;
  ASSERT_EQ(upstream.authed("PUT", "/files/docs/a.txt", "alpha", {{"Content-Type", "application/octet-stream"}})
                    .status / 100,
            2);
  // Port 0 lets the system pick a free port, which is then learned from the instance through
  // listening_port. Configuration and database are both placed in own().
  ClientProcess instance(home_.path(), "instance",
                         {"start", "--headless", "--port", "0", "--config", (own() / "config.yaml").string(),
                          "--database", (own() / "state.fenndb").string()});
  auto port = instance.listening_port(60s);
  ASSERT_TRUE(port) << instance.out() << instance.err();
  host_ = "http://127.0.0.1:" + std::to_string(*port);

  Ran status = cli({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(lines(status.out).size(), 5u) << status.out;

  // The key comes from the environment here and not from an option. The output of the command must
  // not repeat it, which is checked two lines further on.
  Ran from_env = cli({"connections", "add", "--name", "from env", "--url", upstream.base_url()},
                     {"FENNDB_CLIENT_API_KEY=" + upstream.api_key()});
  ASSERT_EQ(from_env.status, 0) << from_env.err;
  const std::string conn = field(from_env.out, 1, "  ID:   ");
  EXPECT_EQ(from_env.out.find(upstream.api_key()), std::string::npos);
  Ran listed = cli({"connections", "list"});
  EXPECT_NE(listed.out.find("from env"), std::string::npos) << listed.out;
  Ran tested = cli({"connections", "test", conn});
  EXPECT_EQ(tested.status, 0) << tested.err;
  // Only the beginning is compared, because the line goes on with a duration that differs from run
  // to run.
  EXPECT_EQ(tested.out.rfind("OK \u2014 connected (HTTP 200)", 0), 0u) << tested.out << tested.err;

  // An id is one path segment: this reaches no other route.
  Ran escaped = cli({"connections", "test", "../../shutdown"});
  EXPECT_EQ(escaped.status, 1);
  EXPECT_EQ(cli({"status"}).status, 0) << "the instance must live on";

  const fs::path local = home_.path() / "local";
  // The same command without --direction succeeds below, so the value "Pull" is what gets refused.
  // The missing local folder shows that nothing was created before the refusal.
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
  // Read only after the trigger command has exited; any earlier the file might not be there yet.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "alpha") << trig.out;

  EXPECT_EQ(cli({"sync", "pause", id}).status, 0);
  EXPECT_EQ(cli({"sync", "resume", id}).status, 0);
  Ran missing = cli({"sync", "status", "x"});
  EXPECT_EQ(missing.status, 1);
  // Compared in full, so the wording, the status line and the single line end are all fixed.
  EXPECT_EQ(missing.err, "Error: HTTP 404 Not Found \u2014 not found: sync relationship not found: x\n");
  EXPECT_EQ(cli({"sync", "remove", id}).status, 0);

  Ran stop = cli({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  // The stop command may return before the instance has ended, so the instance is awaited on its
  // own. Only then is the next status command sure to find nobody listening.
  EXPECT_EQ(instance.wait(30s), 0) << instance.out() << instance.err();
  EXPECT_EQ(cli({"status"}).status, 1);
}

// What a user is told, row by row: the command, its exit status, and its
// standard output and standard error each on their own.
TEST_F(CliEndToEnd, WhatTheUserIsToldAndTheExitStatus) {
  fenndb::testing::TestServer upstream;
  ASSERT_EQ(upstream.authed("PUT", "/files/fail/a.txt", "alpha", {{"Content-Type", "application/octet-stream"}})
                    .status / 100,
            2);
  // NO_COLOR left out: the log goes to a file all the same.
  ClientProcess instance(home_.path(), "instance",
                         {"start", "--headless", "--port", "0", "--config", (own() / "config.yaml").string(),
                          "--database", (own() / "state.fenndb").string()},
                         {"NO_COLOR"});
  auto port = instance.listening_port(60s);
  ASSERT_TRUE(port) << instance.out() << instance.err();
  host_ = "http://127.0.0.1:" + std::to_string(*port);

  // Without a key the --api-key option is left out altogether, which is not the same as passing an
  // empty one.
  auto connection = [&](const std::string& name, const std::string& url, std::optional<std::string> key) {
    std::vector<std::string> args = {"connections", "add", "--name", name, "--url", url};
    if (key) args.insert(args.end(), {"--api-key", *key});
    Ran r = cli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return field(r.out, 1, "  ID:   ");
  };
  const std::string good = connection("good", upstream.base_url(), upstream.api_key());
  // Adding a connection does not check its key: this exits with 0, and the wrong key only shows in
  // the "connections test" rows.
  const std::string wrong = connection("wrong", upstream.base_url(), "not-the-key");
  const std::string keyless = connection("keyless", upstream.base_url(), std::nullopt);
  const std::string closed = connection("closed", "http://127.0.0.1:" + std::to_string(test::free_port()), std::nullopt);

  // The server's a.txt cannot be placed: a folder holds its name.
  const fs::path blocked_dir = home_.path() / "blocked";
  // The folder and the file in it have to exist before the add, since the add starts a first pass
  // at once.
  fs::create_directories(blocked_dir / "a.txt");
  std::ofstream(blocked_dir / "a.txt" / "mine") << "mine";
  Ran made = cli({"sync", "add", "--name", "blocked", "--connection", good, "--remote-path", "/fail", "--local-path",
                  blocked_dir.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string blocked = field(made.out, 1, "  ID:          ");
  // The pass the add started runs first; a trigger meanwhile is turned away.
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Looks for the text and not for exit status 0, because a finished pass with the blocked file
  // still exits with 1. The deadline keeps a relationship that stays busy from looping forever.
  while (cli({"sync", "trigger", blocked}).out.find("Sync complete:") == std::string::npos)
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the relationship never became idle";

  // A dot does not match line ends in this regex grammar, so the class of blanks and non-blanks is
  // used to span several lines.
  const std::string any = R"([\s\S]*)";
  const std::string refused = "Error: HTTP 400 Bad Request \u2014 bad request: ";
  const std::string triggering = "Triggering sync for " + blocked + "...\n";
  // A row with a JSON pointer has its standard output parsed and one value compared, and its "out"
  // is then ignored. Standard error is matched as an expression in both cases.
  struct Row {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string out;  // a regular expression, or a JSON pointer's expected value below
    std::string err;  // a regular expression
    std::string json_pointer = {};
    nlohmann::json json_value = {};
  };
  // The rows run in order against one instance, and those on the blocked relationship need the
  // loop above to have finished. With --json the "Triggering sync" line moves to standard error.
  // In that row files_failed is 0 and the exit status still 1, because the standing error alone
  // fails the command.
  const std::vector<Row> rows = {
      {"a wrong key", {"connections", "test", wrong}, 1, lit("FAILED \u2014 API key rejected (HTTP 401)\n"), ""},
      {"the right key", {"connections", "test", good}, 0, lit("OK \u2014 connected (HTTP 200) (") + "[0-9]+ms\\)\n", ""},
      {"no key", {"connections", "test", keyless}, 0, lit("OK \u2014 connected (HTTP 200) (") + "[0-9]+ms\\)\n", ""},
      {"a closed port", {"connections", "test", closed}, 1, lit("FAILED \u2014 connection failed: ") + ".+\n", ""},
      {"a wrong key, as JSON", {"--json", "connections", "test", wrong}, 1, "", "", "/message",
       "API key rejected (HTTP 401)"},
      {"htp://", {"connections", "add", "--name", "typo", "--url", "htp://127.0.0.1:1"}, 1, "",
       lit(refused + "connection URL scheme must be http or https: htp://127.0.0.1:1\n")},
      {"~/x", {"sync", "add", "--name", "x", "--connection", keyless, "--remote-path", "/x", "--local-path", "~/x"}, 0,
       "Created sync relationship:\n" + any + lit("  Local:       " + (home_.path() / "x").string() + "\n") + any,
       ""},
      {"the data folder", {"sync", "add", "--name", "d", "--connection", keyless, "--remote-path", "/d",
                           "--local-path", own().string()},
       1, "", lit(refused + "local path overlaps the client's own data folder: " + own().string() + "\n")},
      {"a folder inside it", {"sync", "add", "--name", "d", "--connection", keyless, "--remote-path", "/d",
                              "--local-path", (own() / "inside").string()},
       1, "", lit(refused + "local path overlaps the client's own data folder: " + (own() / "inside").string() + "\n")},
      // The first pass counted the file as failed; from then on it stands as
      // an error of its path, which still fails the command.
      {"a trigger with a failed file", {"sync", "trigger", blocked}, 1,
       lit(triggering + "Sync complete:\n") + any + lit("standing error of /fail/a.txt") + any, ""},
      {"a trigger with a failed file, as JSON", {"--json", "sync", "trigger", blocked}, 1, "", lit(triggering),
       "/pull/files_failed", 0},
      {"the status of a relationship with a standing error", {"sync", "status", blocked}, 0,
       any + lit("  Standing errors:\n    standing error of /fail/a.txt: ") + any, ""},
  };
  for (const Row& row : rows) {
    Ran r = cli(row.args);
    EXPECT_EQ(r.status, row.status) << row.what << "\n" << r.out << r.err;
    if (row.json_pointer.empty()) {
      // The whole text has to match, not a part of it, so an empty expression demands that the
      // stream stayed empty.
      EXPECT_TRUE(std::regex_match(r.out, std::regex(row.out))) << row.what << ": standard output\n" << r.out;
    } else {
      // Standard output is the JSON alone.
      auto parsed = nlohmann::json::parse(r.out, nullptr, /*allow_exceptions=*/false);
      ASSERT_FALSE(parsed.is_discarded()) << row.what << ": not JSON\n" << r.out;
      // A pointer that leads nowhere yields null, so the row fails with a mismatch instead of an
      // exception.
      EXPECT_EQ(parsed.value(nlohmann::json::json_pointer(row.json_pointer), nlohmann::json()), row.json_value)
          << row.what << "\n" << r.out;
    }
    EXPECT_TRUE(std::regex_match(r.err, std::regex(row.err))) << row.what << ": standard error\n" << r.err;
  }
  // The tilde was expanded to the home folder of the test, and no folder literally named ~
  // appeared in the working directory. The refused row left no folder behind either.
  EXPECT_TRUE(fs::is_directory(home_.path() / "x"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "~"));
  EXPECT_FALSE(fs::exists(own() / "inside"));

  EXPECT_EQ(cli({"stop"}).status, 0);
  // Awaiting the exit first means the log read below is complete.
  EXPECT_EQ(instance.wait(30s), 0) << instance.err();
  // The log, written to a file, holds lines and no terminal escapes.
  const std::string log = instance.out() + instance.err();
  EXPECT_NE(log.find("listening on"), std::string::npos) << log;
  // 0x1b is the escape character that begins terminal colour codes.
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

}  // namespace
}  // namespace fenndb::app

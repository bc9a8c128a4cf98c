// The commands against a local API over loopback: the fake instance for
// exact request bodies, counts and odd answers; the printers over tables of
// answers.
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/commands.h"
#include "cli/run.h"
#include "fake_instance.h"
#include "test_util/scoped_env.h"

namespace fenndb::cli {
namespace {

using nlohmann::json;
using test::Canned;
using test::FakeInstance;

// What one command left behind: its exit status and everything it wrote to the two output streams.
// Keeping them apart lets the tests check which stream a line went to, as this depends on the JSON
// flag.
struct CommandOutput {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs one command in this process, with string streams in place of the terminal. A fresh Cli is
// built for each call, so no setting carries over from one run to the next; `input` is what the
// command finds on standard input, empty unless a test pipes something in.
CommandOutput run(const std::string& host, CliCommand command, bool as_json = false, const std::string& input = "") {
  std::ostringstream out, err;
  std::istringstream in(input);
  Cli cli;
  cli.host = host;
  cli.json = as_json;
  cli.command = std::move(command);
  CommandOutput o;
  o.status = run_cli_command(cli, CliIo{out, err, in});
  o.out = out.str();
  o.err = err.str();
  return o;
}

// These two wrap a single action in its command group, so a test can name just the action and its
// arguments.
CliCommand sync_cmd(SyncAction a) { return SyncCommand{std::move(a)}; }
CliCommand conn_cmd(ConnectionsAction a) { return ConnectionsCommand{std::move(a)}; }

// An error status takes its detail from the "error" member, and only when that is a string: the
// HTML page of b and the number 42 of d both end as "unknown error". A 200 answer still has to
// parse. "not json" fails at byte 2, where the "o" rules out "null", and an empty body fails at
// byte 1.
TEST(Requests, ErrorAnswersBecomeHttpStatusTexts) {
  FakeInstance fake({
      {"GET /api/v1/sync/a", {404, R"({"error":"connection not found: abc"})"}},
      {"GET /api/v1/sync/b", {404, "<html>not json</html>"}},
      {"GET /api/v1/sync/c", {599, R"({"error":"odd"})"}},
      {"GET /api/v1/sync/d", {500, R"({"error":42})"}},
      {"GET /api/v1/sync/e", {200, "not json"}},
      {"GET /api/v1/sync/f", {200, ""}},
  });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a", "Error: HTTP 404 Not Found \u2014 connection not found: abc\n"},
      {"b", "Error: HTTP 404 Not Found \u2014 unknown error\n"},
      {"c", "Error: HTTP 599 <unknown status code> \u2014 odd\n"},
      {"d", "Error: HTTP 500 Internal Server Error \u2014 unknown error\n"},
      {"e", "Error: error decoding response body\n\nCaused by:\n    not JSON at byte 2\n"},
      {"f", "Error: error decoding response body\n\nCaused by:\n    not JSON at byte 1\n"},
  };
  // Standard output has to stay empty in each case, so a script reading it never takes an error
  // for a result.
  for (const auto& [id, want] : cases) {
    CommandOutput o = run(fake.host(), sync_cmd(sync::Status{id}));
    EXPECT_EQ(o.status, 1) << id;
    EXPECT_EQ(o.err, want) << id;
    EXPECT_EQ(o.out, "") << id;
  }
}

TEST(Requests, HostIsUsedAsGivenAndDeleteIgnoresItsAnswer) {
  // The canned route begins with two slashes because the host is joined to the path as it stands:
  // a host ending in "/" plus "/api/v1/sync/x" gives "//api/v1/sync/x". The body is not JSON, yet
  // the command succeeds, since a delete is judged by its status alone.
  FakeInstance fake({{"DELETE //api/v1/sync/x", {200, "not json"}}, {"GET /api/v1/sync", {200, "[]"}}});
  CommandOutput o = run(fake.host() + "/", sync_cmd(sync::Remove{"x"}), /*json=*/true);
  EXPECT_EQ(o.status, 0) << o.err;
  // Under --json the line goes to standard error.
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Sync relationship x deleted.\n");
  ASSERT_EQ(fake.sent().size(), 1u);
  EXPECT_EQ(fake.sent()[0].target, "//api/v1/sync/x");

  // Without a scheme the address cannot be made into a request, and the message quotes the joined
  // text. Searching backwards from position 0 can match only at the start, so this is a prefix
  // check that leaves the causes after it open.
  CommandOutput bad = run("127.0.0.1:1", StatusCommand{});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("Error: builder error for url (127.0.0.1:1/api/v1/status)", 0), 0u) << bad.err;
}

// An ID is escaped before it goes into the path, so a slash in it cannot lead to another route:
// "../../shutdown" becomes "..%2F..%2Fshutdown" and still sits between "connections" and "test".
// The fake has no routes here, hence the 404.
TEST(Requests, IdsAreOneSegmentAndDotSegmentsAreRefused) {
  FakeInstance fake({});
  CommandOutput o = run(fake.host(), conn_cmd(connections::Test{"../../shutdown"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: HTTP 404 Not Found \u2014 no route\n");
  ASSERT_EQ(fake.sent().size(), 1u);
  EXPECT_EQ(fake.sent()[0].target, "/api/v1/connections/..%2F..%2Fshutdown/test");

  // Escaping does not help with these three. Dots are left as they are, so "." and ".." would
  // remain path segments with a meaning of their own, and an empty ID would leave no segment at
  // all. The empty output also shows that the check comes before the "Triggering" line.
  for (const char* id : {".", "..", ""}) {
    CommandOutput r = run(fake.host(), sync_cmd(sync::Trigger{id}));
    EXPECT_EQ(r.status, 1) << id;
    EXPECT_NE(r.err.find("invalid ID"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << id;
    run(fake.host(), conn_cmd(connections::Remove{id}));
  }
  // The one request is still that of the connection test above, so neither the triggers nor the
  // removals in the loop reached the server.
  EXPECT_EQ(fake.sent().size(), 1u);

  // The fake has no such route and answers with an error, which does not matter here: only the
  // target is looked at. Space, "?", "#" and "%" become %20, %3F, %23 and %25; a bare "?" or "#"
  // would end the path early.
  run(fake.host(), sync_cmd(sync::Pause{"a b?c#d%"}));
  EXPECT_EQ(fake.sent().back().target, "/api/v1/sync/a%20b%3Fc%23d%25/disable");
}

TEST(SyncAdd, DirectionIsTranslatedOrRefusedBeforeAnythingIsSent) {
  FakeInstance fake({{"POST /api/v1/sync",
                      {201, R"({"id":"r1","name":"n","remote_path":"/r","local_path":"/abs","direction":"bidirectional"})"}}});
  // The match is case-sensitive: "Pull" is refused although "pull" is accepted.
  sync::Add add{.name = "n", .connection = "c1", .remote_path = "/r", .local_path = "/abs", .direction = "Pull"};
  CommandOutput refused = run(fake.host(), sync_cmd(add));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: invalid direction 'Pull' \u2014 use bidirectional, pull-only, or push-only\n");
  EXPECT_TRUE(fake.sent().empty());

  const std::vector<std::pair<std::string, std::string>> directions = {
      {"bi", "bidirectional"}, {"bidirectional", "bidirectional"}, {"pull", "pull_only"},
      {"pull-only", "pull_only"}, {"push", "push_only"}, {"push-only", "push_only"}};
  for (const auto& [given, sent] : directions) {
    add.direction = given;
    CommandOutput o = run(fake.host(), sync_cmd(add));
    ASSERT_EQ(o.status, 0) << o.err;
    const json body = json::parse(fake.sent().back().body);
    EXPECT_EQ(body["direction"], sent);
    EXPECT_EQ(fake.sent().back().content_type, "application/json");
  }
  // The last turn of the loop sent "push-only", so that is the direction expected here. Comparing
  // the whole body also pins what is not asked for: the filter goes out as null, and there is no
  // delete_propagation member.
  const json body = json::parse(fake.sent().back().body);
  EXPECT_EQ(body, json::parse(R"({"name":"n","remote_connection_id":"c1","remote_path":"/r","local_path":"/abs",
                                  "direction":"push_only","filter":null})"));

  // The printed fields come from the answer and not from the request: `add` still says
  // "push-only", while the canned answer, and so the output, says "bidirectional".
  CommandOutput shown = run(fake.host(), sync_cmd(add));
  EXPECT_EQ(shown.out,
            "Created sync relationship:\n  ID:          r1\n  Name:        n\n  Remote:      /r\n"
            "  Local:       /abs\n  Direction:   bidirectional\n");
}

// The local path is made absolute against the current directory and its "docs/.." drops out,
// leaving "work" below that directory. The remote path "r" belongs to the other side and goes out
// unchanged. No direction is set, which gives "pull_only".
TEST(SyncAdd, RelativeLocalPathIsSentAbsoluteAndFilterAsGiven) {
  FakeInstance fake({{"POST /api/v1/sync", {201, "{}"}}});
  sync::Add add{.name = "n", .connection = "c", .remote_path = "r", .local_path = "docs/../work", .filter = "*.md"};
  ASSERT_EQ(run(fake.host(), sync_cmd(add)).status, 0);
  const json body = json::parse(fake.sent().back().body);
  EXPECT_EQ(body["local_path"], (std::filesystem::current_path() / "work").string());
  EXPECT_EQ(body["remote_path"], "r");
  EXPECT_EQ(body["filter"], "*.md");
  EXPECT_EQ(body["direction"], "pull_only");
}

TEST(SyncAdd, HomeIsExpandedAndDeletePropagationSentOnlyWhenAsked) {
  FakeInstance fake({{"POST /api/v1/sync", {201, "{}"}}});
  fenndb::test::ScopedEnv env;
  // A fixed HOME gives the expansion a known result, whatever account the tests run under.
  env.set("HOME", "/home/someone");
  sync::Add add{.name = "n", .connection = "c", .remote_path = "r", .local_path = "~/Docs"};
  ASSERT_EQ(run(fake.host(), sync_cmd(add)).status, 0);
  json body = json::parse(fake.sent().back().body);
  EXPECT_EQ(body["local_path"], "/home/someone/Docs");
  EXPECT_FALSE(body.contains("delete_propagation"));

  // `add` is reused, so the flag set here also holds for the last request below. Asking for one
  // direction sends both members, the other as false, whereas the first request, with neither
  // asked for, left the object out.
  add.local_path = "~";
  add.delete_local_to_remote = true;
  ASSERT_EQ(run(fake.host(), sync_cmd(add)).status, 0);
  body = json::parse(fake.sent().back().body);
  EXPECT_EQ(body["local_path"], "/home/someone");
  EXPECT_EQ(body["delete_propagation"], json({{"local_to_remote", true}, {"remote_to_local", false}}));

  // Only a leading "~/" is the home folder.
  add.local_path = "/data/~/x";
  ASSERT_EQ(run(fake.host(), sync_cmd(add)).status, 0);
  EXPECT_EQ(json::parse(fake.sent().back().body)["local_path"], "/data/~/x");
}

// An absent key and an empty one are different things: absent sends auth_type "none" and a null
// key, while "" counts as given and sends "api_key" with an empty string. The URL goes out with
// its spaces, and the output shows the trimmed one because it prints the answer. The key in the
// answer is not printed.
TEST(ConnectionsAdd, KeyAbsentGivenEmptyOrFromStandardInput) {
  FakeInstance fake({{"POST /api/v1/connections", {201, R"({"id":"c1","name":"n","url":"http://s","api_key":"x"})"}}});
  connections::Add add{.name = "n", .url = " http://s "};
  CommandOutput o = run(fake.host(), conn_cmd(add));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Created connection:\n  ID:   c1\n  Name: n\n  URL:  http://s\n");
  EXPECT_EQ(json::parse(fake.sent().back().body),
            json::parse(R"({"name":"n","url":" http://s ","auth_type":"none","api_key":null})"));

  add.api_key = "";
  ASSERT_EQ(run(fake.host(), conn_cmd(add)).status, 0);
  EXPECT_EQ(json::parse(fake.sent().back().body)["auth_type"], "api_key");
  EXPECT_EQ(json::parse(fake.sent().back().body)["api_key"], "");

  // A key of "-" means the first line of standard input. Its line ending is dropped, including the
  // "\r", while the space inside the key stays and "next line" is ignored.
  add.api_key = "-";
  CommandOutput piped = run(fake.host(), conn_cmd(add), false, "s3cret key\r\nnext line\n");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(json::parse(fake.sent().back().body)["api_key"], "s3cret key");
  EXPECT_EQ(piped.out.find("s3cret"), std::string::npos);

  // With nothing to read, the command fails before it sends anything, so no connection is created
  // with an empty key by accident.
  const size_t before = fake.sent().size();
  CommandOutput empty = run(fake.host(), conn_cmd(add), false, "");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(fake.sent().size(), before);
}

// Only a real boolean qualifies an entry: pause takes those with true, resume those with false. r4
// has no flag and r5 has the string "yes", so both are passed over each time, as is the entry
// without an ID. r3 has no name and is reported by its ID.
TEST(SyncPauseResume, AllActsOnQualifyingRelationshipsInOrder) {
  const std::string list = R"([
      {"id":"r1","name":"one","enabled":true},
      {"id":"r2","name":"two","enabled":false},
      {"id":"r3","enabled":true},
      {"id":"r4","name":"four"},
      {"id":"r5","name":"five","enabled":"yes"},
      {"name":"no id","enabled":true},
      {"id":"r7","name":7,"enabled":false}])";
  FakeInstance fake({{"GET /api/v1/sync", {200, list}},
                     {"POST /api/v1/sync/r1/disable", {200, "{}"}},
                     {"POST /api/v1/sync/r3/disable", {200, "{}"}},
                     {"POST /api/v1/sync/r2/enable", {200, "{}"}},
                     {"POST /api/v1/sync/r7/enable", {500, R"({"error":"boom"})"}}});
  CommandOutput paused = run(fake.host(), sync_cmd(sync::Pause{}), /*json=*/true);
  EXPECT_EQ(paused.status, 0) << paused.err;
  // With --json standard output is kept for JSON, and these print none.
  EXPECT_EQ(paused.out, "");
  EXPECT_EQ(paused.err, "Paused: one\nPaused: r3\n");
  // The requests are copied out before the resume adds its own. They show the list fetched once
  // and then one POST for each enabled entry, in list order, with "{}" as the body.
  std::vector<std::string> targets;
  for (const auto& s : fake.sent()) targets.push_back(s.method + " " + s.target + " " + s.body);
  EXPECT_EQ(targets, (std::vector<std::string>{"GET /api/v1/sync ", "POST /api/v1/sync/r1/disable {}",
                                               "POST /api/v1/sync/r3/disable {}"}));

  // r2 is resumed and reported before r7 fails, and it is not rolled back. The 500 also proves
  // that r4 and r5 were skipped: they stand before r7 and have no enable route, so trying either
  // would have ended in a 404.
  CommandOutput resumed = run(fake.host(), sync_cmd(sync::Resume{}));
  EXPECT_EQ(resumed.status, 1);
  EXPECT_EQ(resumed.out, "Resumed: two\n");
  EXPECT_EQ(resumed.err, "Error: HTTP 500 Internal Server Error \u2014 boom\n");

  CommandOutput one = run(fake.host(), sync_cmd(sync::Pause{"r1"}), true);
  EXPECT_EQ(one.out, "");
  EXPECT_EQ(one.err, "Sync r1 paused.\n");
  CommandOutput res = run(fake.host(), sync_cmd(sync::Resume{"r2"}));
  EXPECT_EQ(res.out, "Sync r2 resumed.\n");

  // An object where a list is expected counts as an empty list: success, no output, and no request
  // after the first.
  FakeInstance odd({{"GET /api/v1/sync", {200, R"({"not":"a list"})"}}});
  CommandOutput none = run(odd.host(), sync_cmd(sync::Resume{}));
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(odd.sent().size(), 1u);
}

TEST(SyncTrigger, PrintsItsLineThenTheSummaryOrTheJson) {
  // The summary adds up both halves: skipped 1 + 4 = 5, failed 1 + 0 = 1, duration 20 + 7 = 27 ms.
  // The 5 among the errors is not a string and is printed as "unknown".
  const std::string both = R"({"pull":{"files_pulled":3,"files_skipped":1,"files_failed":1,"total_bytes":300,
      "duration_ms":20,"errors":["a.txt: bad chunk",5]},"push":{"files_pushed":2,"files_skipped":4,"files_failed":0,
      "total_bytes":50,"duration_ms":7,"errors":[]}})";
  FakeInstance fake({{"POST /api/v1/sync/r1/trigger", {200, both}},
                     {"POST /api/v1/sync/r2/trigger", {200, R"({"pull":null,"push":{"files_pushed":1,"total_bytes":9}})"}},
                     {"POST /api/v1/sync/r3/trigger",
                      {200, R"({"already_running":true,"message":"sync already in progress","pull":null,"push":null})"}},
                     {"POST /api/v1/sync/r4/trigger", {409, R"({"error":"sync is disabled"})"}}});
  // A pass with a failed file prints its summary and exits 1, with nothing
  // more on standard error.
  CommandOutput o = run(fake.host(), sync_cmd(sync::Trigger{"r1"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "Triggering sync for r1...\nSync complete:\n  Downloaded: 3 files (300 bytes)\n"
            "  Uploaded:   2 files (50 bytes)\n  Skipped:    5 files (unchanged)\n  Failed:     1 files\n"
            "  Duration:   27ms\n  Errors:\n    - a.txt: bad chunk\n    - unknown\n");
  EXPECT_EQ(fake.sent().back().body, "{}");

  // A null half loses its line, so there is no "Downloaded" here, and counts missing from the
  // other half are taken as 0.
  CommandOutput clean = run(fake.host(), sync_cmd(sync::Trigger{"r2"}));
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.out,
            "Triggering sync for r2...\nSync complete:\n  Uploaded:   1 files (9 bytes)\n"
            "  Skipped:    0 files (unchanged)\n  Failed:     0 files\n  Duration:   0ms\n");
  EXPECT_EQ(run(fake.host(), sync_cmd(sync::Trigger{"r3"})).out,
            "Triggering sync for r3...\nsync already in progress\n");
  // With the JSON flag the progress line moves to standard error, so standard output holds one
  // parseable document. The failed file still makes the exit status 1.
  CommandOutput j = run(fake.host(), sync_cmd(sync::Trigger{"r1"}), true);
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(j.out, json::parse(both).dump(2) + "\n");
  EXPECT_EQ(j.err, "Triggering sync for r1...\n");
  // The progress line is written before the answer is known, so it appears even when the server
  // refuses.
  CommandOutput refused = run(fake.host(), sync_cmd(sync::Trigger{"r4"}));
  EXPECT_EQ(refused.out, "Triggering sync for r4...\n");
  EXPECT_EQ(refused.err, "Error: HTTP 409 Conflict \u2014 sync is disabled\n");
}

// Calls a printer directly, without a server or a command. The answer has to be valid JSON,
// because the parse throws otherwise; wrong shapes are fine and are what many of the tests pass
// in.
std::string printed(void (*printer)(std::ostream&, bool, const json&), const std::string& answer, bool as_json = false) {
  std::ostringstream out;
  printer(out, as_json, json::parse(answer));
  return out.str();
}

// A single cause stands alone, while two or more are numbered from 0, outermost first.
TEST(Printers, ErrorReportListsCausesUnderCausedBy) {
  EXPECT_EQ(error_report(CliError{"plain"}), "Error: plain\n");
  EXPECT_EQ(error_report(CliError{"outer", {"inner"}}), "Error: outer\n\nCaused by:\n    inner\n");
  EXPECT_EQ(error_report(CliError{"outer", {"middle", "root"}}),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n");
}

TEST(Printers, StatusFallsBackToFixedTexts) {
  EXPECT_EQ(printed(print_status, R"({"status":"running","version":"0.1.3","uptime":12,"client_id":"id1",
                                      "client_name":"box"})"),
            "Status:      running\nVersion:     0.1.3\nUptime:      12s\nClient ID:   id1\nClient Name: box\n");
  // Only a non-negative whole number counts as an uptime; a fraction, a negative number, a string
  // and null all print as 0s.
  for (const char* uptime : {"12.5", "-1", "\"5\"", "null"})
    EXPECT_EQ(printed(print_status, std::string(R"({"uptime":)") + uptime + "}"),
              "Status:      unknown\nVersion:     unknown\nUptime:      0s\nClient ID:   unknown\nClient Name: unknown\n")
        << uptime;
  // JSON output passes on members the text form does not know, such as "a". Object keys come out
  // sorted at every depth, while arrays keep their order.
  EXPECT_EQ(printed(print_status, R"({"version":"1","status":"ok","a":[1,{"z":1,"b":2}]})", true),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": 2,\n      \"z\": 1\n    }\n  ],\n  \"status\": \"ok\",\n"
            "  \"version\": \"1\"\n}\n");
}

TEST(Printers, ConnectionTablePadsByCharactersAndNeverCuts) {
  EXPECT_EQ(printed(print_connections, "[]"), "No connections configured.\n");
  EXPECT_EQ(printed(print_connections, R"({"a":1})"), "No connections configured.\n");
  EXPECT_EQ(printed(print_connections, "[]", true), "[]\n");
  const std::string out = printed(print_connections, R"([
      {"id":"c1","name":"Bücher","url":"http://s","auth_type":"api_key"},
      {"id":"c2","name":"a name longer than twenty","url":"http://t"}])");
  // The columns are 38, 20 and 40 characters wide with one space between them. "Bücher" is 7 bytes
  // but 6 characters, so it gets 14 spaces. The 25 characters of the long name overrun their
  // column and push the rest of that row to the right. The rule is 38 + 20 + 40 + 3 spaces + 4 for
  // "AUTH" = 105.
  const std::string header = std::string("ID") + std::string(36, ' ') + " NAME" + std::string(16, ' ') + " URL" +
                             std::string(37, ' ') + " AUTH\n";
  const std::string row1 = "c1" + std::string(36, ' ') + " Bücher" + std::string(14, ' ') + " http://s" +
                           std::string(32, ' ') + " api_key\n";
  const std::string row2 = "c2" + std::string(36, ' ') + " a name longer than twenty http://t" + std::string(32, ' ') +
                           " none\n";
  EXPECT_EQ(out, header + std::string(105, '-') + "\n" + row1 + row2);
}

TEST(Printers, HealthLine) {
  // The raw string needs its own delimiter, as the message contains a closing parenthesis followed
  // by a quote, which would end a plain one. The latency is shown only when it is a whole number,
  // so the 1.5 below is dropped.
  EXPECT_EQ(printed(print_health, R"j({"success":true,"message":"connected (HTTP 200)","latency_ms":42})j"),
            "OK \u2014 connected (HTTP 200) (42ms)\n");
  EXPECT_EQ(printed(print_health, R"({"success":true,"message":"connected","latency_ms":1.5})"),
            "OK \u2014 connected\n");
  // The string "true" is not the boolean, so this counts as a failure, and the latency is left out
  // of the line.
  EXPECT_EQ(printed(print_health, R"({"success":"true","message":"refused","latency_ms":3})"),
            "FAILED \u2014 refused\n");
  EXPECT_EQ(printed(print_health, R"({"success":false})"), "FAILED \u2014 unknown\n");
}

TEST(Printers, Relationships) {
  EXPECT_EQ(printed(print_relationships, "null"), "No sync relationships configured.\n");
  const std::string table = printed(print_relationships, R"([{"id":"r1","name":"n","remote_path":"/r",
      "direction":"pull_only","enabled":true},{"id":"r2","enabled":"true"}])");
  // Here the headings end at 96 characters and the rule is still 100 long. Missing fields of r2
  // become blanks of full column width, so "no" stays under its heading, and the string "true"
  // does not count as enabled.
  const std::string want = "ID" + std::string(36, ' ') + " NAME" + std::string(11, ' ') + " REMOTE PATH" +
                           std::string(9, ' ') + " DIRECTION    ENABLED\n" + std::string(100, '-') + "\n" + "r1" +
                           std::string(36, ' ') + " n" + std::string(14, ' ') + " /r" + std::string(18, ' ') +
                           " pull_only    yes\n" + "r2" + std::string(36, ' ') + " " + std::string(15, ' ') + " " +
                           std::string(20, ' ') + " " + std::string(12, ' ') + " no\n";
  EXPECT_EQ(table, want);

  EXPECT_EQ(printed(print_relationship, R"({"id":"r1","name":"n","remote_path":"/r","local_path":"/l",
      "direction":"bidirectional","enabled":true,"filter":null})"),
            "Sync Relationship: n\n  ID:        r1\n  Remote:    /r\n  Local:     /l\n  Direction: bidirectional\n"
            "  Enabled:   true\n");
  // "bidirectional" is wider than its column of 12: the column widens and
  // ENABLED stays above its values.
  const auto rows = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  const auto wide = rows(printed(print_relationships, R"([{"id":"r1","name":"n","remote_path":"/r",
      "direction":"pull_only","enabled":true},{"id":"r2","name":"a name longer than fifteen","remote_path":"/r",
      "direction":"bidirectional","enabled":false}])"));
  ASSERT_EQ(wide.size(), 4u);
  // The name of 26 characters is also wider than its column of 15, so these offsets agree only if
  // that column widens too. This differs from the connection table, where a long name shifts its
  // own row. The rule then ends with the 7 letters of "ENABLED".
  const size_t column = wide[0].find("ENABLED");
  EXPECT_EQ(wide[2].find("yes"), column) << wide[2];
  EXPECT_EQ(wide[3].find("no"), column) << wide[3];
  EXPECT_EQ(wide[2].find("pull_only"), wide[3].find("bidirectional"));
  EXPECT_EQ(wide[1].size(), column + 7);

  EXPECT_EQ(printed(print_relationship, R"({"id":"r1","name":"n","remote_path":"/r","local_path":"/l",
      "direction":"push_only","enabled":true,"delete_propagation":{"local_to_remote":true,"remote_to_local":false}})"),
            "Sync Relationship: n\n  ID:        r1\n  Remote:    /r\n  Local:     /l\n  Direction: push_only\n"
            "  Enabled:   true\n  Deletes:   local to remote on, remote to local off\n");
  // A missing name reads "unknown" while the other missing texts stay blank. The number 1 is not
  // the boolean true, so it prints as false. The filter line appears only when there is a filter;
  // the null one above printed none.
  EXPECT_EQ(printed(print_relationship, R"({"filter":"*.md","enabled":1})"),
            "Sync Relationship: unknown\n  ID:        \n  Remote:    \n  Local:     \n  Direction: \n"
            "  Enabled:   false\n  Filter:    *.md\n");
}

TEST(Printers, JsonThatCannotBeWrittenIsAnEmptyLine) {
  std::ostringstream out;
  // These two bytes are not valid UTF-8, and the JSON library throws when asked to write such a
  // string. The printer must not let that out; it ends the line with nothing on it.
  print_relationships(out, true, json(std::string("\xff\xfe")));
  EXPECT_EQ(out.str(), "\n");
}

}  // namespace
}  // namespace fenndb::cli

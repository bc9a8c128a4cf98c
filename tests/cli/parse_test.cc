// The command-line definition: what parses into which record, what the
// parser refuses with status 2, help and version with status 0, the help
// texts, and which command reads the environment.
#include "cli/parse.h"

#include <sstream>

#include <gtest/gtest.h>

#include "test_util/scoped_env.h"

namespace fenndb::cli {
namespace {

// Holds the result of one parse with the text it printed, copied out of the streams so that it
// outlives them.
struct Parsed {
  ParseOutcome outcome;
  std::string out;
  std::string err;
};

// Puts the program name in front, as in argv, so tests list just the real arguments. The two
// strings start empty and are filled once parse_cli has written to the streams.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "fenndb-client");
  std::ostringstream out, err;
  Parsed r{parse_cli(args, out, err), {}, {}};
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Returns the parsed command as a T and throws std::bad_variant_access if another command was
// parsed. The reference points into r, so a caller passing a temporary must use the result in the
// same expression or copy it, as the StartCommand tests do.
template <class T>
const T& command(const Parsed& r) {
  EXPECT_TRUE(r.outcome.cli) << r.err;
  return std::get<T>(*r.outcome.cli->command);
}

// Returns a copy, unlike command(), so the result may be kept after a temporary Parsed is gone.
template <class T>
T sync_action(const Parsed& r) {
  return std::get<T>(command<SyncCommand>(r).action);
}

TEST(Parse, UsageErrorsExitTwoAndPrintToStandardError) {
  // Each row has one reason to be refused: a port that is out of range, not decimal, empty or
  // missing, an absent action, an unknown word or option, a missing required value, or one
  // positional argument too many. A global option does not stand in for an action, so sync with
  // --json is refused like sync alone.
  const std::vector<std::vector<std::string>> bad = {
      {"sync", "trigger"},
      {"start", "--port", "70000"},
      {"start", "--port", "abc"},
      {"start", "--port", "-1"},
      {"start", "--port", "0x10"},
      {"start", "--port", ""},
      {"start", "-p"},
      {"sync"},
      {"connections"},
      {"sync", "--json"},
      {"bogus"},
      {"status", "--bogus"},
      {"sync", "remove"},
      {"connections", "remove"},
      {"connections", "test"},
      {"connections", "add", "--name", "n"},
      {"sync", "add", "--name", "n", "--connection", "c", "--remote-path", "/r"},
      {"sync", "status", "a", "b"},
  };
  // The rows share these checks, so each failure message prints the arguments to show which row
  // broke. Standard output must stay empty, since a script may be reading it.
  for (const auto& args : bad) {
    Parsed r = parse(args);
    EXPECT_FALSE(r.outcome.cli) << ::testing::PrintToString(args);
    EXPECT_EQ(r.outcome.exit_status, 2) << ::testing::PrintToString(args);
    EXPECT_FALSE(r.err.empty()) << ::testing::PrintToString(args);
    EXPECT_TRUE(r.out.empty()) << ::testing::PrintToString(args);
  }
}

// The help goes to standard error with status 2 here, because the command line was incomplete;
// asking for it with --help gives standard output and status 0.
TEST(Parse, MissingActionPrintsTheCommandsHelp) {
  Parsed r = parse({"sync"});
  EXPECT_EQ(r.outcome.exit_status, 2);
  EXPECT_NE(r.err.find("Trigger a full sync pass"), std::string::npos) << r.err;
  Parsed c = parse({"connections"});
  EXPECT_NE(c.err.find("Test connectivity"), std::string::npos) << c.err;
}

// Both ends of the 16-bit range are accepted, 0 and 65535, while the table above refuses -1 and
// 70000.
TEST(Parse, PortRangeAndDefaults) {
  EXPECT_EQ(command<StartCommand>(parse({"start", "--port", "0"})).port, 0);
  EXPECT_EQ(command<StartCommand>(parse({"start", "-p", "65535"})).port, 65535);
  // Declared as a value, not a reference, because the Parsed it is read from is destroyed at the
  // end of this statement.
  const StartCommand s = command<StartCommand>(parse({"start"}));
  EXPECT_EQ(s.port, 9400);
  EXPECT_EQ(s.bind, "127.0.0.1");
  EXPECT_FALSE(s.headless);
  EXPECT_FALSE(s.start_minimized);
  EXPECT_FALSE(s.config);
  EXPECT_FALSE(s.database);
  const StartCommand h = command<StartCommand>(parse({"start", "--headless", "--start-minimized", "--bind", "::1"}));
  EXPECT_TRUE(h.headless);
  EXPECT_TRUE(h.start_minimized);
  EXPECT_EQ(h.bind, "::1");
}

TEST(Parse, NoSubcommandIgnoresTheEnvironmentAndStartReadsIt) {
  fenndb::test::ScopedEnv env;
  env.set("FENNDB_CLIENT_CONFIG", "/env/config.yaml");
  env.set("FENNDB_CLIENT_DB", "/env/state.fenndb");
  // An empty command line is a success with no command: cli is set, its command is empty, and the
  // host still gets its default. Callers must tell this apart from a failed parse, where cli
  // itself is empty.
  Parsed none = parse({});
  ASSERT_TRUE(none.outcome.cli);
  EXPECT_FALSE(none.outcome.cli->command);
  EXPECT_EQ(none.outcome.cli->host, "http://127.0.0.1:9400");
  EXPECT_FALSE(none.outcome.cli->json);

  const StartCommand s = command<StartCommand>(parse({"start"}));
  EXPECT_EQ(s.config, std::filesystem::path("/env/config.yaml"));
  EXPECT_EQ(s.database, std::filesystem::path("/env/state.fenndb"));
  // Both variables are still set here, so this shows that an option on the command line wins over
  // the environment.
  const StartCommand o = command<StartCommand>(parse({"start", "--config", "c.yaml", "--database", "d.fenndb"}));
  EXPECT_EQ(o.config, std::filesystem::path("c.yaml"));
  EXPECT_EQ(o.database, std::filesystem::path("d.fenndb"));
}

TEST(Parse, GlobalOptionsAtAnyDepth) {
  // The same two options are placed before the command, between command and action, and after the
  // action, and once with the value joined by an equals sign.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--json", "--host", "http://h:1", "sync", "status"},
           {"sync", "--json", "--host", "http://h:1", "status"},
           {"sync", "status", "--json", "--host", "http://h:1"},
           {"sync", "status", "--host=http://h:1", "--json"},
       }) {
    Parsed r = parse(args);
    ASSERT_TRUE(r.outcome.cli) << ::testing::PrintToString(args) << r.err;
    EXPECT_TRUE(r.outcome.cli->json) << ::testing::PrintToString(args);
    EXPECT_EQ(r.outcome.cli->host, "http://h:1") << ::testing::PrintToString(args);
    // The action takes an optional id, so an empty one proves that the URL after --host was not
    // taken for it.
    EXPECT_FALSE(sync_action<sync::Status>(r).id) << ::testing::PrintToString(args);
  }
}

TEST(Parse, ActionsCarryTheirValuesVerbatim) {
  // The parser neither trims nor checks values: the spaces around the name survive, the relative
  // path stays relative, and Pull is accepted although it is no valid direction. The sync command
  // refuses that word later, when it runs.
  Parsed add = parse({"sync", "add", "--name", " My Docs ", "--connection", "c1", "--remote-path", "/r",
                   "--local-path", "rel/dir", "--direction", "Pull"});
  const auto a = sync_action<sync::Add>(add);
  EXPECT_EQ(a.name, " My Docs ");
  EXPECT_EQ(a.connection, "c1");
  EXPECT_EQ(a.remote_path, "/r");
  EXPECT_EQ(a.local_path, "rel/dir");
  EXPECT_EQ(a.direction, "Pull");
  EXPECT_FALSE(a.filter);
  // An empty filter is not the same as none: here the optional holds an empty string, whereas
  // above, without --filter, it holds nothing. Leaving out --direction gives pull-only.
  const auto d = sync_action<sync::Add>(parse({"sync", "add", "--name", "n", "--connection", "c", "--remote-path",
                                               "/r", "--local-path", "/l", "--filter", ""}));
  EXPECT_EQ(d.direction, "pull-only");
  EXPECT_EQ(d.filter, std::string());
  EXPECT_FALSE(d.delete_local_to_remote);
  EXPECT_FALSE(d.delete_remote_to_local);
  // The two delete flags are independent and off by default, so setting one must not switch on the
  // other.
  const auto del = sync_action<sync::Add>(parse({"sync", "add", "--name", "n", "--connection", "c", "--remote-path",
                                                 "/r", "--local-path", "/l", "--delete-remote-to-local"}));
  EXPECT_FALSE(del.delete_local_to_remote);
  EXPECT_TRUE(del.delete_remote_to_local);

  // The id is optional for status, pause and resume, and required for trigger and remove, which
  // the table of usage errors refuses without one.
  EXPECT_EQ(sync_action<sync::Status>(parse({"sync", "status", "x"})).id, std::string("x"));
  EXPECT_EQ(sync_action<sync::Trigger>(parse({"sync", "trigger", "x"})).id, "x");
  EXPECT_EQ(sync_action<sync::Remove>(parse({"sync", "remove", "x"})).id, "x");
  EXPECT_FALSE(sync_action<sync::Pause>(parse({"sync", "pause"})).id);
  EXPECT_EQ(sync_action<sync::Resume>(parse({"sync", "resume", "y"})).id, std::string("y"));
  (void)sync_action<sync::List>(parse({"sync", "list"}));

  fenndb::test::ScopedEnv env;
  // Unset first, so that a key in the environment of whoever runs the tests cannot reach the next
  // check.
  env.set("FENNDB_CLIENT_API_KEY", std::nullopt);
  const auto c = std::get<connections::Add>(
      command<ConnectionsCommand>(parse({"connections", "add", "--name", "n", "--url", "u"})).action);
  EXPECT_FALSE(c.api_key);
  // An explicit empty key is kept as an empty string, distinct from the missing key just above.
  const auto k = std::get<connections::Add>(
      command<ConnectionsCommand>(parse({"connections", "add", "--name", "n", "--url", "u", "--api-key", ""})).action);
  EXPECT_EQ(k.api_key, std::string());
  // With the variable set and no --api-key, the same arguments that gave no key before now give
  // this one.
  env.set("FENNDB_CLIENT_API_KEY", "from-env");
  const auto e = std::get<connections::Add>(
      command<ConnectionsCommand>(parse({"connections", "add", "--name", "n", "--url", "u"})).action);
  EXPECT_EQ(e.api_key, std::string("from-env"));
  // Ids pass through unchecked, even with dot segments; keeping them inside one path component is
  // left to the code that sends the request.
  EXPECT_EQ(std::get<connections::Test>(command<ConnectionsCommand>(parse({"connections", "test", "../x"})).action).id,
            "../x");
  (void)command<StatusCommand>(parse({"status"}));
  (void)command<StopCommand>(parse({"stop", "--json"}));
}

// Help and version leave cli empty although the status is 0, so a caller has to test cli and not
// the status to know whether there is a command to run.
TEST(Parse, HelpAndVersionExitZeroOnStandardOutput) {
  Parsed v = parse({"--version"});
  EXPECT_EQ(v.outcome.exit_status, 0);
  EXPECT_FALSE(v.outcome.cli);
  // Pins the version number, so this line must change together with it.
  EXPECT_NE(v.out.find("0.1.3"), std::string::npos);

  Parsed root = parse({"--help"});
  EXPECT_EQ(root.outcome.exit_status, 0);
  EXPECT_FALSE(root.outcome.cli);
  // Looks for fragments instead of comparing the whole page, which leaves layout and order free.
  // Each fragment must still appear unbroken, so wrapping a description over two lines would fail
  // the test.
  for (const char* text : {"FennDB Client -- sync-first client for FennDB",
                           "Target instance URL (for subcommands that talk to a running instance)", "Output as JSON",
                           "Start the client (default if no subcommand given)", "Show status of the running instance",
                           "Stop the running instance", "Manage remote connections", "Manage sync relationships"})
    EXPECT_NE(root.out.find(text), std::string::npos) << text << "\n" << root.out;

  Parsed start = parse({"start", "--help"});
  // The adjacent literals of the long description join into one string, which must be printed as a
  // single run. The list also covers the default port, the variables that start reads and the
  // upper-case value names.
  for (const char* text :
       {"Run in headless mode (no UI, no systray)",
        "Launch with the main window hidden, tray icon visible. Used by the autostart plugin so logging in doesn't "
        "pop a window on top of whatever you were doing. The user opens the window via the tray icon. No-op when "
        "--headless is also set",
        "Host address to bind to", "Port to listen on", "9400", "Path to config YAML file",
        "Path to local state database", "FENNDB_CLIENT_CONFIG", "FENNDB_CLIENT_DB", "PORT", "BIND"})
    EXPECT_NE(start.out.find(text), std::string::npos) << text << "\n" << start.out;

  Parsed add = parse({"sync", "add", "--help"});
  // Value names are the option names in upper case with underscores, so --remote-path shows as
  // REMOTE_PATH.
  for (const char* text : {"Relationship name", "Connection ID", "Remote directory path", "Local directory path",
                           "Sync direction: bidirectional, pull-only, push-only", "pull-only",
                           "File filter (glob pattern)", "REMOTE_PATH", "LOCAL_PATH", "DIRECTION", "FILTER"})
    EXPECT_NE(add.out.find(text), std::string::npos) << text << "\n" << add.out;

  Parsed sync = parse({"sync", "--help"});
  for (const char* text : {"List all sync relationships", "Add a new sync relationship", "Remove a sync relationship",
                           "Show sync status", "Trigger a full sync pass", "Pause sync (one or all)",
                           "Resume sync (one or all)"})
    EXPECT_NE(sync.out.find(text), std::string::npos) << text << "\n" << sync.out;

  // The help has to say that leaving out the id affects all relationships, since the parser
  // accepts that without complaint.
  Parsed pause = parse({"sync", "pause", "--help"});
  EXPECT_NE(pause.out.find("Relationship ID (optional, pauses all if omitted)"), std::string::npos) << pause.out;
  Parsed cadd = parse({"connections", "add", "--help"});
  for (const char* text : {"Connection name", "Remote fenndb URL", "API key (optional)", "API_KEY"})
    EXPECT_NE(cadd.out.find(text), std::string::npos) << text << "\n" << cadd.out;
  Parsed conns = parse({"connections", "--help"});
  for (const char* text : {"List all connections", "Add a new connection", "Remove a connection", "Test connectivity"})
    EXPECT_NE(conns.out.find(text), std::string::npos) << text << "\n" << conns.out;
}

}  // namespace
}  // namespace fenndb::cli

/*
 * Declares the command tree with CLI11, parses the arguments into one set of bound variables, and
 * converts those into the Cli record. A single Definition holds both the parser and its variables,
 * so the tree must be built before parsing and the variables read only after parsing succeeds. The
 * conversion then asks which subcommand was parsed and copies just the values that belong to it.
 * Help and version requests leave the parser as exceptions, like usage errors, and are told apart
 * when the exit status is chosen.
 */
#include "cli/parse.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>

namespace fenndb::cli {
namespace {

// Every variable the options write into, and the commands they sit on.
struct Definition {
  CLI::App root{"FennDB Client -- sync-first client for FennDB", "fenndb-client"};
  std::string host = "http://127.0.0.1:9400";
  bool json = false;

  CLI::App* start = nullptr;
  CLI::App* status = nullptr;
  CLI::App* stop = nullptr;
  CLI::App* connections = nullptr;
  CLI::App* sync = nullptr;
  StartCommand start_opts;
  // Kept as text so that check_port sees exactly what was typed; it becomes a number only in
  // parsed_command.
  std::string port_text = "9400";
  std::string config_text;
  std::string database_text;

  CLI::App* conn_list = nullptr;
  CLI::App* conn_add = nullptr;
  CLI::App* conn_remove = nullptr;
  CLI::App* conn_test = nullptr;
  connections::Add conn_add_opts;
  std::string api_key_text;
  // Shared by remove and test. Just one action can be parsed in a run, so they cannot overwrite
  // each other; sync_id below relies on the same rule.
  std::string conn_id;

  CLI::App* sync_list = nullptr;
  CLI::App* sync_add = nullptr;
  CLI::App* sync_remove = nullptr;
  CLI::App* sync_status = nullptr;
  CLI::App* sync_trigger = nullptr;
  CLI::App* sync_pause = nullptr;
  CLI::App* sync_resume = nullptr;
  sync::Add sync_add_opts;
  std::string filter_text;
  std::string sync_id;
};

// Decimal digits only, 0..65535 (CLI11 alone would take "0x10" or "+5").
std::string check_port(const std::string& text) {
  // The length limit keeps stoul from overflowing on long input. "65536" has five digits and
  // passes here but fails the range test, "00080" is accepted as 80, and "000080" is refused for
  // its length.
  const bool digits = !text.empty() && text.size() <= 5 &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoul(text) > 65535) return "port must be an integer from 0 to 65535: " + text;
  // For a CLI11 validator an empty string means the value is accepted; other text is the error
  // message.
  return {};
}

// --host and --json are accepted at every depth and write the same values.
void add_globals(Definition& d, CLI::App* app) {
  // default_str changes only what the help shows. The value used when the option is absent is the
  // initializer in Definition, so the two must be changed together. The same holds for the other
  // options with a default_str.
  app->add_option("--host", d.host, "Target instance URL (for subcommands that talk to a running instance)")
      ->type_name("HOST")
      ->default_str("http://127.0.0.1:9400");
  app->add_flag("--json", d.json, "Output as JSON");
}

CLI::App* add_command(Definition& d, CLI::App* parent, const std::string& name, const std::string& about) {
  CLI::App* app = parent->add_subcommand(name, about);
  add_globals(d, app);
  return app;
}

void define_start(Definition& d) {
  CLI::App* s = d.start;
  s->add_flag("--headless", d.start_opts.headless, "Run in headless mode (no UI, no systray)");
  s->add_flag("--start-minimized", d.start_opts.start_minimized,
              "Launch with the main window hidden, tray icon visible. Used by the autostart plugin so logging in "
              "doesn't pop a window on top of whatever you were doing. The user opens the window via the tray "
              "icon. No-op when --headless is also set");
  s->add_option("--bind", d.start_opts.bind, "Host address to bind to")->type_name("BIND")->default_str("127.0.0.1");
  // The check runs during parsing, so a bad port is reported as a usage error and the later
  // conversion can rely on a valid number.
  s->add_option("-p,--port", d.port_text, "Port to listen on")
      ->type_name("PORT")
      ->default_str("9400")
      ->check(CLI::Validator(check_port, ""));
  // A value taken from the environment variable is added to the option's results, so count() sees
  // it just like one typed on the command line. The database and API key options work the same
  // way.
  s->add_option("--config", d.config_text, "Path to config YAML file")
      ->type_name("CONFIG")
      ->envname("FENNDB_CLIENT_CONFIG");
  s->add_option("--database", d.database_text, "Path to local state database")
      ->type_name("DATABASE")
      ->envname("FENNDB_CLIENT_DB");
}

void define_connections(Definition& d) {
  CLI::App* c = d.connections;
  // Exactly one action is required; connections_action depends on this when it falls back to List.
  c->require_subcommand(1);
  d.conn_list = add_command(d, c, "list", "List all connections");
  d.conn_add = add_command(d, c, "add", "Add a new connection");
  d.conn_add->add_option("--name", d.conn_add_opts.name, "Connection name")->type_name("NAME")->required();
  d.conn_add->add_option("--url", d.conn_add_opts.url, "Remote fenndb URL")->type_name("URL")->required();
  d.conn_add->add_option("--api-key", d.api_key_text, "API key (optional)")
      ->type_name("API_KEY")
      ->envname("FENNDB_CLIENT_API_KEY");
  d.conn_remove = add_command(d, c, "remove", "Remove a connection");
  d.conn_remove->add_option("ID", d.conn_id, "Connection ID")->required();
  d.conn_test = add_command(d, c, "test", "Test connectivity");
  d.conn_test->add_option("ID", d.conn_id, "Connection ID")->required();
}

void define_sync_commands(Definition& d) {
  CLI::App* s = d.sync;
  s->require_subcommand(1);
  d.sync_list = add_command(d, s, "list", "List all sync relationships");
  d.sync_add = add_command(d, s, "add", "Add a new sync relationship");
  sync::Add& a = d.sync_add_opts;
  d.sync_add->add_option("--name", a.name, "Relationship name")->type_name("NAME")->required();
  d.sync_add->add_option("--connection", a.connection, "Connection ID")->type_name("CONNECTION")->required();
  d.sync_add->add_option("--remote-path", a.remote_path, "Remote directory path")
      ->type_name("REMOTE_PATH")
      ->required();
  d.sync_add->add_option("--local-path", a.local_path, "Local directory path")->type_name("LOCAL_PATH")->required();
  d.sync_add->add_option("--direction", a.direction, "Sync direction: bidirectional, pull-only, push-only")
      ->type_name("DIRECTION")
      ->default_str("pull-only");
  d.sync_add->add_option("--filter", d.filter_text, "File filter (glob pattern)")->type_name("FILTER");
  d.sync_add->add_flag("--delete-local-to-remote", a.delete_local_to_remote,
                       "Delete (and move) on the remote what is deleted (or moved) locally");
  d.sync_add->add_flag("--delete-remote-to-local", a.delete_remote_to_local,
                       "Delete locally what is deleted on the remote");
  d.sync_remove = add_command(d, s, "remove", "Remove a sync relationship");
  d.sync_remove->add_option("ID", d.sync_id, "Relationship ID")->required();
  d.sync_status = add_command(d, s, "status", "Show sync status");
  // Not marked required, unlike the ID of remove and trigger, so leaving it out parses and reaches
  // the command as an absent id.
  d.sync_status->add_option("ID", d.sync_id, "Relationship ID (optional, shows all if omitted)");
  d.sync_trigger = add_command(d, s, "trigger", "Trigger a full sync pass");
  d.sync_trigger->add_option("ID", d.sync_id, "Relationship ID")->required();
  d.sync_pause = add_command(d, s, "pause", "Pause sync (one or all)");
  d.sync_pause->add_option("ID", d.sync_id, "Relationship ID (optional, pauses all if omitted)");
  d.sync_resume = add_command(d, s, "resume", "Resume sync (one or all)");
  d.sync_resume->add_option("ID", d.sync_id, "Relationship ID (optional, resumes all if omitted)");
}

void define_cli_commands(Definition& d) {
  d.start = add_command(d, &d.root, "start", "Start the client (default if no subcommand given)");
  define_start(d);
  d.status = add_command(d, &d.root, "status", "Show status of the running instance");
  d.stop = add_command(d, &d.root, "stop", "Stop the running instance");
  d.connections = add_command(d, &d.root, "connections", "Manage remote connections");
  define_connections(d);
  d.sync = add_command(d, &d.root, "sync", "Manage sync relationships");
  define_sync_commands(d);
}

void define_cli(Definition& d) {
  d.root.set_version_flag("-V,--version", std::string("fenndb-client ") + kVersion);
  // Zero subcommands are allowed at the root, which is how a bare invocation gets through with no
  // command set.
  d.root.require_subcommand(0, 1);
  add_globals(d, &d.root);
  define_cli_commands(d);
}

std::optional<std::string> given(const CLI::App* app, const std::string& option, const std::string& value) {
  // The count tells an option that was left out from one given an empty value, which the bound
  // string alone cannot show. The name must match one defined on this very command, because
  // get_option throws for an unknown one.
  if (app->get_option(option)->count() == 0) return std::nullopt;
  return value;
}

std::optional<std::string> given_id(const CLI::App* app, const std::string& value) { return given(app, "ID", value); }

ConnectionsAction connections_action(const Definition& d) {
  if (d.conn_add->parsed()) {
    connections::Add a = d.conn_add_opts;
    // The key was bound to a separate string because the field in Add is optional; it is filled
    // only when a key was supplied.
    a.api_key = given(d.conn_add, "--api-key", d.api_key_text);
    return a;
  }
  if (d.conn_remove->parsed()) return connections::Remove{d.conn_id};
  if (d.conn_test->parsed()) return connections::Test{d.conn_id};
  // Reached only for list: parsing has succeeded, so one action was chosen, and the other three
  // are ruled out above.
  return connections::List{};
}

SyncAction sync_action(const Definition& d) {
  if (d.sync_add->parsed()) {
    sync::Add a = d.sync_add_opts;
    a.filter = given(d.sync_add, "--filter", d.filter_text);
    return a;
  }
  if (d.sync_remove->parsed()) return sync::Remove{d.sync_id};
  // Status, pause and resume pass on whether an id was given, and an absent one means all
  // relationships. Remove and trigger can use the string directly because their ID is required.
  if (d.sync_status->parsed()) return sync::Status{given_id(d.sync_status, d.sync_id)};
  if (d.sync_trigger->parsed()) return sync::Trigger{d.sync_id};
  if (d.sync_pause->parsed()) return sync::Pause{given_id(d.sync_pause, d.sync_id)};
  if (d.sync_resume->parsed()) return sync::Resume{given_id(d.sync_resume, d.sync_id)};
  return sync::List{};
}

std::optional<CliCommand> parsed_command(const Definition& d) {
  if (d.start->parsed()) {
    StartCommand s = d.start_opts;
    // check_port has limited the text to at most 65535, so neither stoul nor the narrowing cast
    // can fail or wrap.
    s.port = static_cast<uint16_t>(std::stoul(d.port_text));
    if (d.start->get_option("--config")->count() > 0) s.config = d.config_text;
    if (d.start->get_option("--database")->count() > 0) s.database = d.database_text;
    return s;
  }
  if (d.status->parsed()) return StatusCommand{};
  if (d.stop->parsed()) return StopCommand{};
  if (d.connections->parsed()) return ConnectionsCommand{connections_action(d)};
  if (d.sync->parsed()) return SyncCommand{sync_action(d)};
  return std::nullopt;
}

// `connections` or `sync` reached without an action: its help, as a usage
// error.
const CLI::App* missing_action(const Definition& d) {
  for (const CLI::App* app : {d.connections, d.sync})
    if (app->parsed() && app->get_subcommands().empty()) return app;
  return nullptr;
}

int report(const Definition& d, const CLI::ParseError& e, std::ostream& out, std::ostream& err) {
  // CLI11 signals help and version by throwing, so these types are picked out first; they print to
  // `out` and count as success.
  const bool info = dynamic_cast<const CLI::CallForHelp*>(&e) || dynamic_cast<const CLI::CallForAllHelp*>(&e) ||
                    dynamic_cast<const CLI::CallForVersion*>(&e);
  if (info) {
    d.root.exit(e, out, err);
    return 0;
  }
  if (const CLI::App* app = missing_action(d)) {
    err << app->help();
    return 2;
  }
  // The return value of exit() is dropped on purpose: CLI11 has its own code for each kind of
  // error, while callers here get 2 for every usage error.
  d.root.exit(e, out, err);
  return 2;
}

}  // namespace

ParseOutcome parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The options keep references to members of this object, so it has to stay in place and alive
  // until the values have been copied into the Cli below.
  auto d = std::make_unique<Definition>();
  define_cli(*d);
  // CLI11 takes the arguments last-first, without the program name.
  std::vector<std::string> rest(args.rbegin(), args.rend());
  // After the reversal the program name is last: {"fenndb-client", "sync", "list"} becomes
  // {"list", "sync", "fenndb-client"}, and this drops the name. The guard covers an empty argument
  // list, where pop_back would be undefined.
  if (!rest.empty()) rest.pop_back();
  try {
    d->root.parse(rest);
  } catch (const CLI::ParseError& e) {
    // No Cli is returned here even when the status is 0, so after help or version the caller has
    // nothing to run and just exits with that status.
    return {std::nullopt, report(*d, e, out, err)};
  }
  Cli cli;
  cli.host = d->host;
  cli.json = d->json;
  cli.command = parsed_command(*d);
  return {std::move(cli), 0};
}

ParseOutcome parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  return parse_cli(std::vector<std::string>(argv, argv + argc), out, err);
}

}  // namespace fenndb::cli

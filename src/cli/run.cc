/*
 * Sends a parsed command to its handler and turns the returned result into an exit status; stop
 * skips that last step, as its handler yields a status itself.
 */
#include "cli/run.h"

#include <type_traits>

namespace fenndb::cli {

namespace {
CliResult<void> run_command(const CliCommand& command, const Cli& cli, CliIo io) {
  if (const auto* c = std::get_if<ConnectionsCommand>(&command))
    return run_connections_command(c->action, cli.host, cli.json, io);
  if (const auto* s = std::get_if<SyncCommand>(&command)) return run_sync_command(s->action, cli.host, cli.json, io);
  // Reached by whatever the tests above did not match, so a new command type runs as status until
  // it gets its own branch.
  return run_status_command(cli.host, cli.json, io);
}
}  // namespace

int run_cli_command(const Cli& cli, CliIo io) {
  if (!cli.command || std::holds_alternative<StartCommand>(*cli.command)) {
    io.err << "Error: not a command of a running instance\n";
    return 1;
  }
  if (std::holds_alternative<StopCommand>(*cli.command)) return run_stop_command(cli.host, io);
  auto done = run_command(*cli.command, cli, io);
  if (done) return 0;
  // Output is flushed first so that the error follows it when both streams share a terminal.
  io.out.flush();
  if (!done.error().shown) io.err << error_report(done.error());
  return 1;
}

}  // namespace fenndb::cli

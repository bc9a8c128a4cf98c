// fenndb-client: with `start` or no command, the client itself; with any
// other command, the command line of a running instance.
#include <iostream>
#include <optional>
#include <variant>

#include "app/client_start.h"
#include "cli/parse.h"
#include "cli/run.h"
#include "update/relauncher.h"

int main(int argc, char** argv) {
  // The relauncher of an update, started by the client itself: not a mode
  // of the command line.
  if (auto relaunched = fenndb::update::relaunch_mode(argc, argv)) return *relaunched;
  auto parsed = fenndb::cli::parse_cli(argc, argv);
  if (!parsed.cli) return parsed.exit_status;
  const fenndb::cli::Cli& cli = *parsed.cli;
  if (cli.command && !std::holds_alternative<fenndb::cli::StartCommand>(*cli.command)) {
    return fenndb::cli::run_cli_command(cli);
  }
  std::optional<fenndb::cli::StartCommand> start;
  if (cli.command) start = std::get<fenndb::cli::StartCommand>(*cli.command);
  return fenndb::app::run_client(fenndb::app::resolve_start_options(start), std::cerr);
}

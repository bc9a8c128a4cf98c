// The entry the main routine calls for every command but `start`.
//
// REQUIRES: cli.command holds StatusCommand, StopCommand, ConnectionsCommand
// or SyncCommand (start and no command belong to the app).
//
// Returns the process exit status: 0 on success; 1 after printing
// "Error: <text>" and any causes under "Caused by:" to `io.err` (or, for
// `stop`, "Failed to stop instance: <text>", the causes left out), and 1
// with nothing more when the command's own output already reports a failure
// (a failed connection test, a pass with failed files). Nothing is logged
// and nothing is written on this machine.
#pragma once

#include <iostream>

#include "cli/cli.h"
#include "cli/commands.h"

namespace fenndb::cli {

int run_cli_command(const Cli& cli, CliIo io);
inline int run_cli_command(const Cli& cli) { return run_cli_command(cli, CliIo{std::cout, std::cerr, std::cin}); }

}  // namespace fenndb::cli

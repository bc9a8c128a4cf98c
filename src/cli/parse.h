// The command-line definition of fenndb-client (CLI11): every command,
// option, default, environment default and help text, and the parse that
// turns argv into a Cli record.
//
// parse_cli never ends the process. Help and version requests and usage
// errors are printed by it (help and version to `out`, usage errors to
// `err`) and come back as the exit status the caller must end with: 0 for
// help and version, 2 for every usage error (undeclared options, missing
// required arguments, a port outside 0..65535, `connections` or `sync`
// without an action, which print that command's help).
//
// Only `start` reads FENNDB_CLIENT_CONFIG and FENNDB_CLIENT_DB; with no
// subcommand the built-in defaults stand. `connections add --api-key` falls
// back to FENNDB_CLIENT_API_KEY.
//
// Thread safety: reads the environment; otherwise a pure function.
#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace fenndb::cli {

inline constexpr const char* kVersion = "0.1.3";

struct ParseOutcome {
  // Set when the command line parsed into something to run.
  std::optional<Cli> cli;
  // When `cli` is empty: the status the process ends with.
  int exit_status = 0;
};

// `args` holds argv[0] first (the program name is not interpreted).
ParseOutcome parse_cli(const std::vector<std::string>& args, std::ostream& out = std::cout,
                       std::ostream& err = std::cerr);
ParseOutcome parse_cli(int argc, const char* const* argv, std::ostream& out = std::cout,
                       std::ostream& err = std::cerr);

}  // namespace fenndb::cli

// The commands of the command-line client of a running instance: status,
// stop, connections and sync, and the printers of their answers. Each one
// talks only to the local API named by `host` (api_calls.h), writes its
// results to `io.out`, and returns its error for the caller to print; none
// ends the process.
//
// With `json` set a printer writes the whole answer as indented JSON
// instead of its text layout, and standard output carries that JSON alone:
// the fixed lines of remove, trigger, pause and resume go to `io.err` then
// (stop's line stays on `io.out`: it has no JSON).
//
// A failed connection test and a sync pass with failed files print their
// texts and then fail with an error marked `shown` (exit status 1).
//
// Thread safety: each call is independent; calls block.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/api_calls.h"
#include "cli/cli.h"

namespace fenndb::cli {

struct CliIo {
  std::ostream& out;
  std::ostream& err;
  // Read only by `connections add --api-key -`.
  std::istream& in;

  // Where a command's fixed text lines go: under --json standard output is
  // kept for the JSON.
  std::ostream& lines(bool json) const { return json ? err : out; }
};

CliResult<void> run_status_command(const std::string& host, bool json, CliIo io);
// 0 after "Shutdown initiated."; 1 after "Failed to stop instance: ..." on
// `io.err`.
int run_stop_command(const std::string& host, CliIo io);
CliResult<void> run_connections_command(const ConnectionsAction& action, const std::string& host, bool json,
                                        CliIo io);
CliResult<void> run_sync_command(const SyncAction& action, const std::string& host, bool json, CliIo io);
CliResult<void> run_sync_list(const std::string& host, bool json, CliIo io);

void print_status(std::ostream& out, bool json, const nlohmann::json& answer);
void print_connections(std::ostream& out, bool json, const nlohmann::json& answer);
void print_created_connection(std::ostream& out, bool json, const nlohmann::json& answer);
void print_health(std::ostream& out, bool json, const nlohmann::json& answer);
void print_relationships(std::ostream& out, bool json, const nlohmann::json& answer);
void print_relationship(std::ostream& out, bool json, const nlohmann::json& answer);
void print_created_relationship(std::ostream& out, bool json, const nlohmann::json& answer);
// The answer of a trigger: the pull and push summaries of the pass, or the
// instance's message when a pass was already running.
void print_sync_result(std::ostream& out, bool json, const nlohmann::json& answer);

// "bi"/"bidirectional", "pull"/"pull-only", "push"/"push-only" (exactly) to
// the wire names; anything else is an error naming the text.
CliResult<std::string> parse_cli_direction(const std::string& text);

}  // namespace fenndb::cli

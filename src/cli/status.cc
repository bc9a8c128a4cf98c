// status and stop.
#include "cli/commands.h"
#include "cli/output.h"

namespace fenndb::cli {

using nlohmann::json;

void print_status(std::ostream& out, bool as_json, const json& answer) {
  if (as_json) return print_json(out, answer);
  out << "Status:      " << text_member(answer, "status", "unknown") << '\n'
      << "Version:     " << text_member(answer, "version", "unknown") << '\n'
      << "Uptime:      " << count_member(answer, "uptime") << "s\n"
      << "Client ID:   " << text_member(answer, "client_id", "unknown") << '\n'
      << "Client Name: " << text_member(answer, "client_name", "unknown") << '\n';
}

CliResult<void> run_status_command(const std::string& host, bool as_json, CliIo io) {
  // A failed request returns from here before anything is printed; run_cli_command then reports
  // the error.
  json answer = FENNDB_TRY(api_get(host, "/api/v1/status"));
  print_status(io.out, as_json, answer);
  return {};
}

int run_stop_command(const std::string& host, CliIo io) {
  auto answer = api_post(host, "/api/v1/shutdown", json::object());
  // The result is a plain exit status, so the error has to be printed here: the caller gets no
  // error object to report.
  if (!answer) {
    io.out.flush();
    io.err << "Failed to stop instance: " << answer.error().message << '\n';
    return 1;
  }
  // Only the success of the request is checked. The command does not wait to see the instance end.
  io.out << "Shutdown initiated.\n";
  return 0;
}

}  // namespace fenndb::cli

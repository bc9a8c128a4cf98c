// connections list, add, remove and test.
#include <string>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/output.h"

namespace fenndb::cli {

using nlohmann::json;

void print_connections(std::ostream& out, bool as_json, const json& answer) {
  if (as_json) return print_json(out, answer);
  // An answer of the wrong shape is treated like an empty list, so the loop below only ever sees
  // an array.
  if (!answer.is_array() || answer.empty()) {
    out << "No connections configured.\n";
    return;
  }
  // The rule is as wide as the header: 38 + 1 + 20 + 1 + 40 for the padded columns and their gaps,
  // plus 5 for " AUTH", makes 105. Changing a column width means changing this sum and the row
  // widths below.
  out << pad("ID", 38) << ' ' << pad("NAME", 20) << ' ' << pad("URL", 40) << " AUTH\n" << std::string(105, '-') << '\n';
  for (const json& c : answer)
    out << pad(text_member(c, "id"), 38) << ' ' << pad(text_member(c, "name"), 20) << ' '
        << pad(text_member(c, "url"), 40) << ' ' << text_member(c, "auth_type", "none") << '\n';
}

void print_created_connection(std::ostream& out, bool as_json, const json& answer) {
  if (as_json) return print_json(out, answer);
  out << "Created connection:\n"
      << "  ID:   " << text_member(answer, "id") << '\n'
      << "  Name: " << text_member(answer, "name") << '\n'
      << "  URL:  " << text_member(answer, "url") << '\n';
}

void print_health(std::ostream& out, bool as_json, const json& answer) {
  if (as_json) return print_json(out, answer);
  const std::string message = text_member(answer, "message", "unknown");
  // Only the boolean true counts as success. A missing member, or the string "true", prints
  // FAILED.
  if (!true_member(answer, "success")) {
    out << "FAILED \u2014 " << message << '\n';
    return;
  }
  out << "OK \u2014 " << message;
  // The latency is optional: when it is missing, negative or not an integer, the parentheses are
  // left out instead of showing a misleading 0ms.
  if (has_count(answer, "latency_ms")) out << " (" << count_member(answer, "latency_ms") << "ms)";
  out << '\n';
}

namespace {

// "-" reads the key from the first line of standard input, so it never
// shows in the process list or the shell history.
CliResult<std::string> api_key_text(const std::string& given, std::istream& in) {
  if (given != "-") return given;
  std::string line;
  std::getline(in, line);
  // getline removes only the "\n", so input with CRLF line ends would leave a "\r" at the end of
  // the key.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Covers both an empty first line and input that ends at once, since getline leaves the string
  // empty in either case.
  if (line.empty()) return CliError{"--api-key -: no API key on standard input"};
  return line;
}

CliResult<json> connection_body(const connections::Add& add, std::istream& in) {
  // Both auth members are always sent: without a key they are "none" and null, and the branch
  // below replaces the two together so that they never disagree.
  json body = {{"name", add.name}, {"url", add.url}, {"auth_type", "none"}, {"api_key", nullptr}};
  if (add.api_key) {
    body["auth_type"] = "api_key";
    body["api_key"] = FENNDB_TRY(api_key_text(*add.api_key, in));
  }
  return body;
}

}  // namespace

CliResult<void> run_connections_command(const ConnectionsAction& action, const std::string& host, bool as_json,
                                        CliIo io) {
  if (std::holds_alternative<connections::List>(action)) {
    json answer = FENNDB_TRY(api_get(host, "/api/v1/connections"));
    print_connections(io.out, as_json, answer);
  } else if (const auto* add = std::get_if<connections::Add>(&action)) {
    // The body is finished before any request, so a key that cannot be read from standard input
    // ends the command with no connection created.
    json body = FENNDB_TRY(connection_body(*add, io.in));
    json answer = FENNDB_TRY(api_post(host, "/api/v1/connections", body));
    print_created_connection(io.out, as_json, answer);
  } else if (const auto* remove = std::get_if<connections::Remove>(&action)) {
    // The encoded id goes into the path only; the confirmation below prints the id as the user
    // typed it.
    std::string id = FENNDB_TRY(id_segment(remove->id));
    FENNDB_TRY(api_delete(host, "/api/v1/connections/" + id));
    io.lines(as_json) << fmt::format("Connection {} deleted.\n", remove->id);
  } else if (const auto* test = std::get_if<connections::Test>(&action)) {
    std::string id = FENNDB_TRY(id_segment(test->id));
    json answer = FENNDB_TRY(api_post(host, "/api/v1/connections/" + id + "/test", json::object()));
    print_health(io.out, as_json, answer);
    // The result line is already printed, so this error only carries the failing exit status. It
    // uses the same test as print_health, which keeps the text and the status in agreement.
    if (!true_member(answer, "success")) return CliError{"connection test failed", {}, /*shown=*/true};
  }
  return {};
}

}  // namespace fenndb::cli

// sync list, add, remove, status, trigger, pause and resume.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/output.h"

namespace fenndb::cli {

using nlohmann::json;

namespace {
// Lets callers loop over an answer without checking its type: anything but an array reads as
// empty. The result refers to the answer itself or to the static, so the answer must outlive it
// and a temporary must not be passed.
const json& as_array(const json& answer) {
  static const json empty = json::array();
  return answer.is_array() ? answer : empty;
}
}  // namespace

// Goes over the list twice: once to find the column widths, once to print, since a long value in
// the last row also widens the header.
void print_relationships(std::ostream& out, bool as_json, const json& answer) {
  if (as_json) return print_json(out, answer);
  const json& list = as_array(answer);
  if (list.empty()) {
    out << "No sync relationships configured.\n";
    return;
  }
  // Each column as wide as its longest value ("bidirectional" passes the
  // usual 12), never narrower than the usual layout.
  const std::array<std::string_view, 4> keys = {"id", "name", "remote_path", "direction"};
  std::array<size_t, 4> width = {38, 15, 20, 12};
  for (const json& r : list)
    for (size_t i = 0; i < keys.size(); ++i) width[i] = std::max(width[i], text_width(text_member(r, keys[i])));
  // The rule spans the whole row: the column widths, the three spaces between the four columns,
  // and " ENABLED" with its own leading space. At the starting widths that is 8 + 3 + 85 = 96,
  // which the minimum below raises to 100.
  size_t line = std::string_view(" ENABLED").size() + keys.size() - 1;
  for (size_t w : width) line += w;
  out << pad("ID", width[0]) << ' ' << pad("NAME", width[1]) << ' ' << pad("REMOTE PATH", width[2]) << ' '
      << pad("DIRECTION", width[3]) << " ENABLED\n"
      << std::string(std::max<size_t>(line, 100), '-') << '\n';
  for (const json& r : list) {
    // The space after each value matches the header's separators; the one after the last column
    // stands for the space that begins " ENABLED".
    for (size_t i = 0; i < keys.size(); ++i) out << pad(text_member(r, keys[i]), width[i]) << ' ';
    out << (true_member(r, "enabled") ? "yes" : "no") << '\n';
  }
}

// The standing errors the newest pass that pulled lists, if any.
void print_standing_errors(std::ostream& out, const json& activity) {
  // Relies on the activity being listed newest first. Entries of other types, such as a push, are
  // passed over. An activity that is not an array prints nothing.
  for (const json& e : as_array(activity)) {
    const std::string type = text_member(e, "event_type");
    if (type != "pull" && type != "full_sync") continue;
    std::vector<std::string> standing;
    if (auto it = e.find("errors"); it != e.end() && it->is_array())
      for (const json& err : *it)
        if (err.is_string() && err.get<std::string>().starts_with("standing error of "))
          standing.push_back(err.get<std::string>());
    if (!standing.empty()) {
      out << "  Standing errors:\n";
      for (const auto& line : standing) out << "    " << line << '\n';
    }
    // Stops at the first pull or full sync even when it lists no standing error. Going on would
    // show errors from older passes that the newest one no longer reports.
    return;
  }
}

void print_relationship(std::ostream& out, bool as_json, const json& answer) {
  if (as_json) return print_json(out, answer);
  out << "Sync Relationship: " << text_member(answer, "name", "unknown") << '\n'
      << "  ID:        " << text_member(answer, "id") << '\n'
      << "  Remote:    " << text_member(answer, "remote_path") << '\n'
      << "  Local:     " << text_member(answer, "local_path") << '\n'
      << "  Direction: " << text_member(answer, "direction") << '\n'
      << "  Enabled:   " << (true_member(answer, "enabled") ? "true" : "false") << '\n';
  // The key is tested before it is read because operator[] on a const json must not be given a
  // missing key. A null filter, which is what add sends when none was given, prints no line.
  if (answer.is_object() && answer.contains("filter") && answer["filter"].is_string())
    out << "  Filter:    " << answer["filter"].get<std::string>() << '\n';
  // Without such an object the line is left out, so missing settings are not shown as deletes
  // being off.
  if (auto it = answer.is_object() ? answer.find("delete_propagation") : answer.end();
      it != answer.end() && it->is_object()) {
    out << "  Deletes:   local to remote " << (true_member(*it, "local_to_remote") ? "on" : "off")
        << ", remote to local " << (true_member(*it, "remote_to_local") ? "on" : "off") << '\n';
  }
}

void print_created_relationship(std::ostream& out, bool as_json, const json& answer) {
  if (as_json) return print_json(out, answer);
  out << "Created sync relationship:\n"
      << "  ID:          " << text_member(answer, "id") << '\n'
      << "  Name:        " << text_member(answer, "name") << '\n'
      << "  Remote:      " << text_member(answer, "remote_path") << '\n'
      << "  Local:       " << text_member(answer, "local_path") << '\n'
      << "  Direction:   " << text_member(answer, "direction") << '\n';
}

namespace {

// One side of a pass (`pull` or `push`); null or absent when the direction
// skipped it.
const json* side(const json& answer, std::string_view key) {
  // The pointer leads into the answer and holds only while the answer lives unchanged. A value
  // that is not an object counts as a skipped direction, so callers need just the null test.
  if (!answer.is_object()) return nullptr;
  auto it = answer.find(key);
  return it != answer.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

void print_sync_result(std::ostream& out, bool as_json, const json& answer) {
  if (as_json) return print_json(out, answer);
  // No pass of this request ran, so there are no figures to show and "Sync complete" would be
  // untrue.
  if (true_member(answer, "already_running")) {
    out << text_member(answer, "message", "a sync pass is already running") << '\n';
    return;
  }
  const json* pull = side(answer, "pull");
  const json* push = side(answer, "push");
  uint64_t skipped = 0, failed = 0, duration = 0;
  // Points at the errors inside the answer instead of copying them; the answer outlives this
  // function's use of them.
  std::vector<const json*> errors;
  // Skipped, failed and duration are totals of both sides: a pull of 300 ms and a push of 200 ms
  // show as 500ms. Pull comes first, so its errors are also listed first.
  for (const json* s : {pull, push}) {
    if (s == nullptr) continue;
    skipped += count_member(*s, "files_skipped");
    failed += count_member(*s, "files_failed");
    duration += count_member(*s, "duration_ms");
    if (auto it = s->find("errors"); it != s->end() && it->is_array())
      for (const json& e : *it) errors.push_back(&e);
  }
  out << "Sync complete:\n";
  // A direction that was skipped gets no line, which tells it apart from one that ran and moved 0
  // files.
  if (pull != nullptr)
    out << fmt::format("  Downloaded: {} files ({} bytes)\n", count_member(*pull, "files_pulled"),
                       count_member(*pull, "total_bytes"));
  if (push != nullptr)
    out << fmt::format("  Uploaded:   {} files ({} bytes)\n", count_member(*push, "files_pushed"),
                       count_member(*push, "total_bytes"));
  out << fmt::format("  Skipped:    {} files (unchanged)\n", skipped) << fmt::format("  Failed:     {} files\n", failed)
      << fmt::format("  Duration:   {}ms\n", duration);
  if (errors.empty()) return;
  out << "  Errors:\n";
  // An error that is not a string still gets a line, so the list has as many lines as pass_errors
  // counts.
  for (const json* e : errors) out << "    - " << (e->is_string() ? e->get<std::string>() : "unknown") << '\n';
}

// Maps the accepted spellings to the names sent to the instance: "pull" and "pull-only" both give
// "pull_only". The match is exact, so "Pull" and the underscore form "pull_only" are refused.
CliResult<std::string> parse_cli_direction(const std::string& text) {
  if (text == "bi" || text == "bidirectional") return std::string("bidirectional");
  if (text == "pull" || text == "pull-only") return std::string("pull_only");
  if (text == "push" || text == "push-only") return std::string("push_only");
  return CliError{fmt::format("invalid direction '{}' \u2014 use bidirectional, pull-only, or push-only", text)};
}

namespace {

// A leading "~/" is the shell's to expand, but a quoted one reaches us
// as it is and would make a folder named "~".
CliResult<std::filesystem::path> expand_home(const std::string& path) {
  // Only a lone "~" or a leading "~/" is expanded. "~name" and "a/~" pass through as ordinary
  // relative paths.
  if (path != "~" && !path.starts_with("~/")) return std::filesystem::path(path);
  const char* home = std::getenv("HOME");
  // An empty HOME is refused like a missing one: joined to an empty path, "~/docs" would become
  // the relative "docs" and resolve against the working directory.
  if (home == nullptr || *home == '\0') return CliError{fmt::format("cannot expand '{}': HOME is not set", path)};
  if (path == "~") return std::filesystem::path(home);
  // Drops both characters of "~/": with HOME at /home/u, "~/docs" gives /home/u/docs. Keeping the
  // slash would make the right side absolute, and the join would then discard the home folder.
  return std::filesystem::path(home) / path.substr(2);
}

// The instance refuses a relative local path and has another working
// directory than this shell: resolve it here.
CliResult<std::string> absolute_local_path(const std::string& path) {
  std::error_code ec;
  // The error_code form makes a failure to resolve come back as a CliError instead of an
  // exception.
  std::filesystem::path abs = std::filesystem::absolute(FENNDB_TRY(expand_home(path)), ec);
  if (ec) return CliError{fmt::format("cannot resolve local path '{}': {}", path, ec.message())};
  // Works on the text alone: /home/u/./a/../b becomes /home/u/b. The folder need not exist and
  // symbolic links are not followed.
  return abs.lexically_normal().string();
}

// Builds the request for add. Direction and local path are settled first, so a bad value ends the
// command before anything is sent.
CliResult<json> relationship_body(const sync::Add& add) {
  std::string direction = FENNDB_TRY(parse_cli_direction(add.direction));
  std::string local = FENNDB_TRY(absolute_local_path(add.local_path));
  // The filter member is present even when no filter was given; it is then null, and the line
  // below replaces it otherwise.
  json body = {{"name", add.name},
               {"remote_connection_id", add.connection},
               {"remote_path", add.remote_path},
               {"local_path", local},
               {"direction", direction},
               {"filter", nullptr}};
  if (add.filter) body["filter"] = *add.filter;
  // With neither flag the member is left out and the choice stays with the instance. With one flag
  // both values are sent: only local to remote gives true for local_to_remote and false for
  // remote_to_local.
  if (add.delete_local_to_remote || add.delete_remote_to_local)
    body["delete_propagation"] = {{"local_to_remote", add.delete_local_to_remote},
                                  {"remote_to_local", add.delete_remote_to_local}};
  return body;
}

// The segment must already have come through id_segment, as it is joined in unchanged. Segment
// "a1" with action "trigger" gives /api/v1/sync/a1/trigger; without an action the path names the
// relationship itself.
std::string sync_path(const std::string& segment, std::string_view action = {}) {
  std::string path = "/api/v1/sync/" + segment;
  if (!action.empty()) path.append("/").append(action);
  return path;
}

// Sends the request without asking for the current state, so pausing a paused relationship still
// reaches the instance, unlike in set_enabled_all.
CliResult<void> set_enabled_one(const std::string& host, const std::string& id, bool enable, bool as_json,
                                CliIo io) {
  std::string seg = FENNDB_TRY(id_segment(id));
  FENNDB_TRY(api_post(host, sync_path(seg, enable ? "enable" : "disable"), json::object()));
  io.lines(as_json) << "Sync " << id << (enable ? " resumed.\n" : " paused.\n");
  return {};
}

// Pauses every enabled relationship (or resumes every disabled one), in list
// order; the first failure ends the run, what was done before it stays.
CliResult<void> set_enabled_all(const std::string& host, bool enable, bool as_json, CliIo io) {
  json answer = FENNDB_TRY(api_get(host, "/api/v1/sync"));
  for (const json& r : as_array(answer)) {
    if (!r.is_object()) continue;
    auto id = r.find("id");
    auto enabled = r.find("enabled");
    // An entry without a string id or a boolean enabled is passed over silently: it either cannot
    // be addressed or has no known state to compare.
    if (id == r.end() || !id->is_string() || enabled == r.end() || !enabled->is_boolean()) continue;
    // Already in the wanted state: no request and no line. When pausing, an entry with enabled
    // false is skipped and one with true goes on to "disable".
    if (enabled->get<bool>() == enable) continue;
    std::string seg = FENNDB_TRY(id_segment(id->get<std::string>()));
    FENNDB_TRY(api_post(host, sync_path(seg, enable ? "enable" : "disable"), json::object()));
    // Printed after the request succeeded, so if a later one fails the output still shows which
    // were done. The id stands in for a missing name.
    const std::string shown = text_member(r, "name", id->get<std::string>());
    io.lines(as_json) << (enable ? "Resumed: " : "Paused: ") << shown << '\n';
  }
  return {};
}

// No id means all relationships, so a caller must not drop an id it failed to read.
CliResult<void> set_enabled(const std::string& host, const std::optional<std::string>& id, bool enable,
                            bool as_json, CliIo io) {
  return id ? set_enabled_one(host, *id, enable, as_json, io) : set_enabled_all(host, enable, as_json, io);
}

// Files that failed on either side of the pass.
uint64_t files_failed(const json& answer) {
  // Uses the same member as the "Failed" line of print_sync_result, so the exit status agrees with
  // what was printed. A skipped side adds nothing.
  uint64_t failed = 0;
  for (std::string_view key : {"pull", "push"})
    if (const json* s = side(answer, key)) failed += count_member(*s, "files_failed");
  return failed;
}

// Errors either side of the pass lists.
size_t pass_errors(const json& answer) {
  size_t errors = 0;
  for (std::string_view key : {"pull", "push"}) {
    const json* s = side(answer, key);
    if (!s) continue;
    if (auto it = s->find("errors"); it != s->end() && it->is_array()) errors += it->size();
  }
  return errors;
}

CliResult<void> trigger(const std::string& host, const std::string& id, bool as_json, CliIo io) {
  std::string seg = FENNDB_TRY(id_segment(id));
  io.lines(as_json) << fmt::format("Triggering sync for {}...\n", id);
  // The request below can take as long as the pass itself; without the flush the line could sit in
  // a buffer until then.
  io.lines(as_json).flush();
  // The answer carries the figures of the finished pass, so the request waits for it without the
  // usual limit.
  json answer = FENNDB_TRY(api_post(host, sync_path(seg, "trigger"), json::object(), RequestLimit::kUnbounded));
  print_sync_result(io.out, as_json, answer);
  // The result is printed before this test, and `shown` keeps run_cli_command from printing a
  // second report while it still returns 1. One failed pull and two failed pushes give "3 files
  // failed".
  if (uint64_t failed = files_failed(answer); failed > 0)
    return CliError{fmt::format("{} files failed", failed), {}, /*shown=*/true};
  // A path that keeps failing stands as an error without counting as failed
  // in this pass: it is still a failure the user is told of.
  if (size_t errors = pass_errors(answer); errors > 0)
    return CliError{fmt::format("{} errors", errors), {}, /*shown=*/true};
  return {};
}

}  // namespace

CliResult<void> run_sync_list(const std::string& host, bool as_json, CliIo io) {
  json answer = FENNDB_TRY(api_get(host, "/api/v1/sync"));
  print_relationships(io.out, as_json, answer);
  return {};
}

CliResult<void> run_sync_command(const SyncAction& action, const std::string& host, bool as_json, CliIo io) {
  if (std::holds_alternative<sync::List>(action)) return run_sync_list(host, as_json, io);
  if (const auto* add = std::get_if<sync::Add>(&action)) {
    json body = FENNDB_TRY(relationship_body(*add));
    json answer = FENNDB_TRY(api_post(host, "/api/v1/sync", body));
    print_created_relationship(io.out, as_json, answer);
    return {};
  }
  if (const auto* remove = std::get_if<sync::Remove>(&action)) {
    std::string seg = FENNDB_TRY(id_segment(remove->id));
    FENNDB_TRY(api_delete(host, sync_path(seg)));
    io.lines(as_json) << fmt::format("Sync relationship {} deleted.\n", remove->id);
    return {};
  }
  if (const auto* status = std::get_if<sync::Status>(&action)) {
    // Status without an id is the same as list, in text and in JSON.
    if (!status->id) return run_sync_list(host, as_json, io);
    std::string seg = FENNDB_TRY(id_segment(*status->id));
    json answer = FENNDB_TRY(api_get(host, sync_path(seg)));
    print_relationship(io.out, as_json, answer);
    // JSON output stays a single document, so the activity is neither fetched nor printed in that
    // mode.
    if (!as_json) {
      // A path that fails the same way on every pass no longer holds the
      // sync back; its error stands until the path changes, so it is shown
      // here as well as in the activity.
      auto activity = api_get(host, sync_path(seg, "activity"));
      // A failed activity request is ignored: the relationship has already been printed, and the
      // command still succeeds.
      if (activity) print_standing_errors(io.out, *activity);
    }
    return {};
  }
  if (const auto* t = std::get_if<sync::Trigger>(&action)) return trigger(host, t->id, as_json, io);
  if (const auto* p = std::get_if<sync::Pause>(&action)) return set_enabled(host, p->id, false, as_json, io);
  // The last alternative is taken without a test. An action added without its own branch above
  // would make std::get throw std::bad_variant_access here.
  const auto& r = std::get<sync::Resume>(action);
  return set_enabled(host, r.id, true, as_json, io);
}

}  // namespace fenndb::cli

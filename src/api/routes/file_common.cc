/*
 * Maps paths between a sync relationship's remote root, its local folder and the form clients see,
 * and holds small helpers for file answers. Paths bound for the server pass through
 * join_remote_path(); paths in server answers come back through strip_remote_root(), for whole
 * JSON bodies by way of rewrite_relationship_paths(). Local paths go through resolve_local_path(),
 * which compares canonical forms when it can. resolve_relationship_client() pairs a relationship
 * with a client for its server. Failures come back as ClientError values or a ready Response.
 */
#include "api/routes/file_common.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "api/error_response.h"
#include "platform/log.h"
#include "records/utf8.h"
#include "remote/url.h"
#include "sync/relationships.h"

namespace fenndb::api::routes {
namespace {

constexpr std::string_view kTraversal = "path traversal denied";

// The remote root as the mapping helpers compare it.
std::string_view remote_root(const records::SyncRelationship& r) { return trim_trailing_slashes(r.remote_path); }

// Looks at whole pieces between slashes: "a/../b" is caught, "a..b" and "..." are not. Only "/"
// separates here; a caller that wants "\" treated the same way converts it first.
bool has_dotdot_piece(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

std::string backslashes_as_slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// `inner` lies at or below `outer`, compared component by component.
bool is_within(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  // Whole components are compared, so "/a/bc" is not inside "/a/b", while "/a/b" is inside itself.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator of the folder
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// An unsigned decimal with at most one leading "+"; none on anything else or
// on overflow.
std::optional<uint64_t> parse_decimal(std::string_view s) {
  // from_chars takes no "+", so one is removed here; a second one, as in "++5", then fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// The result is a view into the argument. "/" becomes empty, which the mapping helpers read as
// having no root prefix at all.
std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::shared_ptr<spdlog::logger> files_logger() { return log::get("fenndb_client_lib::api::routes::files"); }

ClientResult<records::SyncRelationship> find_relationship(const AppState& state, std::string_view relationship_id) {
  auto found = sync::get_relationship(*state.config, relationship_id);
  if (!found) return found.error();
  if (!*found) return ClientError::not_found(fmt::format("relationship not found: {}", relationship_id));
  return std::move(**found);
}

ClientResult<RelationshipFrame> resolve_relationship_client(const AppState& state, std::string_view relationship_id) {
  auto relationship = find_relationship(state, relationship_id);
  if (!relationship) return relationship.error();
  auto config = client::config_snapshot(*state.config);
  if (!config) return config.error();
  // This is a reference into relationship, so it must not be used once the return statement has
  // moved that.
  const auto& wanted = relationship->remote_connection_id;
  auto it = std::find_if(config->connections.begin(), config->connections.end(),
                         [&](const records::RemoteConnection& c) { return c.id == wanted; });
  if (it == config->connections.end()) return ClientError::not_found(fmt::format("connection not found: {}", wanted));
  records::RemoteConnection connection = *it;
  // Only this copy of the connection is normalized; the configuration keeps its text.
  connection.url = remote::normalize_base_url(connection.url);
  auto slot = state.jwt_cache->slot(connection.id);
  return RelationshipFrame{std::move(*relationship), remote::RemoteClient(connection, state.http_client, slot)};
}

ClientResult<void> check_relationship_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return ClientError::bad_request("path contains a NUL byte");
  // Backslashes count as slashes, so "a\..\b" is refused too. A NUL gives BadRequest, a ".." piece
  // Forbidden.
  if (has_dotdot_piece(backslashes_as_slashes(path))) return ClientError::forbidden(std::string(kTraversal));
  return {};
}

ClientResult<std::string> join_remote_path(const records::SyncRelationship& relationship, std::string_view path) {
  if (auto ok = check_relationship_path(path); !ok) return ok.error();
  std::string rel = backslashes_as_slashes(path);
  std::string_view rest = remote::strip_leading_slashes(rel);
  // With remote_path "/docs/" and path "a\b" the result is "/docs/a/b"; an empty path gives
  // "/docs/".
  std::string out(remote_root(relationship));
  out += '/';
  out += rest;
  return out;
}

ClientResult<std::string> encode_url_segment(std::string_view id) {
  // Percent-encoding leaves dots alone, so "." and ".." would still act as path steps, and an
  // empty id would leave an empty segment.
  if (id.empty() || id == "." || id == "..")
    return ClientError::bad_request(fmt::format("invalid id for a URL segment: \"{}\"", id));
  return remote::encode_path_segment(id);
}

ClientResult<std::filesystem::path> resolve_local_path(const records::SyncRelationship& relationship,
                                                       std::string_view path) {
  namespace fs = std::filesystem;
  if (path.find('\0') != std::string_view::npos) return ClientError::bad_request("path contains a NUL byte");
  if (has_dotdot_piece(path)) return ClientError::forbidden(std::string(kTraversal));
  fs::path relative;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    // The empty piece before a leading slash adds nothing, so "/a/b" becomes the relative "a/b".
    // Joined unsplit, "/a/b" would replace the folder instead of extending it.
    relative /= fs::path(std::string(path.substr(start, slash - start)));
    start = slash + 1;
  }
  const fs::path folder(relationship.local_path);
  const fs::path joined = folder / relative;
  std::error_code ec_folder, ec_joined;
  const fs::path canonical_folder = fs::canonical(folder, ec_folder);
  const fs::path canonical_joined = fs::canonical(joined, ec_joined);
  // With both resolved, the comparison sees where links lead, so a link in the folder that points
  // out of it is refused. Callers get a canonical path here but the plain joined one further down,
  // which may not exist.
  if (!ec_folder && !ec_joined) {
    if (!is_within(canonical_folder, canonical_joined)) return ClientError::forbidden(std::string(kTraversal));
    return canonical_joined;
  }
  // Nothing to resolve yet: the pieces were split at "/" and none is "..",
  // so only an absolute piece could leave the folder.
  for (const auto& piece : relative)
    if (piece.has_root_directory() || piece.has_root_name()) return ClientError::forbidden(std::string(kTraversal));
  return joined;
}

bool is_plain_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Undoes join_remote_path(): with the root "/docs", "/docs/a" becomes "/a", "/docs" becomes "/",
// and "/docsx/a" stays whole because the byte after the root must be a slash. A path outside the
// root comes back unchanged, so ask in_remote_root() where that matters.
std::string strip_remote_root(const records::SyncRelationship& relationship, std::string_view server_path) {
  const std::string_view root = remote_root(relationship);
  if (root.empty()) return std::string(server_path);
  if (server_path == root) return "/";
  if (server_path.size() > root.size() && server_path.substr(0, root.size()) == root && server_path[root.size()] == '/')
    return std::string(server_path.substr(root.size()));
  return std::string(server_path);
}

bool in_remote_root(const records::SyncRelationship& relationship, std::string_view server_path) {
  const std::string_view root = remote_root(relationship);
  if (root.empty() || server_path == root) return true;
  return server_path.size() > root.size() && server_path.substr(0, root.size()) == root &&
         server_path[root.size()] == '/';
}

std::string last_path_segment(std::string_view path) {
  // One trailing "/" goes, as "/a/b/" names the folder b.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.empty() ? "/" : std::string(last);
}

// The parent ends in a slash: "/a/b" and "/a/b/" both give "/a/", and "/a" gives "/", as does a
// name with no slash.
std::string parent_dir_path(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash)) + "/";
}

// Changes value in place at any depth, but only strings under "path" and strings in an array under
// "paths"; the same text under another key is left. Other entries of a "paths" array are not
// searched.
void rewrite_relationship_paths(const records::SyncRelationship& relationship, nlohmann::json& value) {
  if (value.is_array()) {
    for (auto& element : value) rewrite_relationship_paths(relationship, element);
    return;
  }
  if (!value.is_object()) return;
  for (auto& [key, member] : value.items()) {
    if (key == "path" && member.is_string()) {
      member = strip_remote_root(relationship, member.get_ref<const std::string&>());
    } else if (key == "paths" && member.is_array()) {
      for (auto& p : member)
        if (p.is_string()) p = strip_remote_root(relationship, p.get_ref<const std::string&>());
    } else {
      rewrite_relationship_paths(relationship, member);
    }
  }
}

std::string_view guess_content_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"css", "text/css"},          {"js", "application/javascript"},
      {"json", "application/json"}, {"xml", "application/xml"},
      {"txt", "text/plain"},        {"md", "text/markdown"},
      {"csv", "text/csv"},          {"yaml", "application/yaml"},
      {"yml", "application/yaml"},  {"toml", "application/toml"},
      {"pdf", "application/pdf"},   {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},
      {"svg", "image/svg+xml"},     {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},         {"webm", "video/webm"},
      {"ogg", "video/ogg"},         {"ogv", "video/ogg"},
      {"mov", "video/quicktime"},   {"avi", "video/x-msvideo"},
      {"mkv", "video/x-matroska"},  {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},         {"flac", "audio/flac"},
      {"aac", "audio/aac"},         {"m4a", "audio/mp4"},
      {"zip", "application/zip"},   {"gz", "application/gzip"},
      {"gzip", "application/gzip"}, {"tar", "application/x-tar"},
      {"wasm", "application/wasm"},
  };
  // The text after the last dot decides, so "a.tar.gz" is gzip; without a dot the whole path is
  // looked up, which for "README" ends at the default.
  const size_t dot = path.rfind('.');
  const std::string ext = remote::ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (const auto& [e, type] : kTable)
      if (e == ext) return type;
  return "application/octet-stream";
}

// Yields the whole file, one part with both ends included, or unsatisfiable. An absent header or a
// unit other than "bytes=" means the whole file; several ranges in one header are unsatisfiable.
ByteRange parse_range_header(std::optional<std::string_view> value, uint64_t size) {
  constexpr ByteRange kWhole{};
  constexpr ByteRange kNo{ByteRange::Kind::kUnsatisfiable};
  if (!value) return kWhole;
  if (!remote::is_visible_ascii(*value)) return kNo;
  std::string_view v = *value;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  if (v.size() < 6 || v.substr(0, 6) != "bytes=") return kWhole;
  // This also keeps size - 1 below from wrapping round.
  if (size == 0) return kNo;
  const std::string_view spec = v.substr(6);
  if (spec.find(',') != std::string_view::npos) return kNo;
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return kNo;
  const std::string_view first = spec.substr(0, dash);
  const std::string_view last = spec.substr(dash + 1);
  if (!first.empty()) {
    auto start = parse_decimal(first);
    if (!start || *start >= size) return kNo;
    uint64_t end = size - 1;
    if (!last.empty()) {
      auto e = parse_decimal(last);
      if (!e) return kNo;
      // An end past the file is cut: for size 100, "90-200" becomes 90 to 99.
      end = std::min(*e, size - 1);
    }
    if (end < *start) return kNo;
    return {ByteRange::Kind::kPart, *start, end};
  }
  auto n = parse_decimal(last);
  if (!n || *n == 0) return kNo;
  // A suffix counts from the end: for size 100, "-30" gives 70 to 99, and "-500" gives 0 to 99
  // instead of wrapping below zero.
  return {ByteRange::Kind::kPart, *n > size ? 0 : size - *n, size - 1};
}

std::optional<std::string> file_time_millis(std::optional<std::chrono::system_clock::time_point> time) {
  if (!time) return std::nullopt;
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time->time_since_epoch());
  // Times before 1970 give no value. The division below drops the fraction: 1,999,999 ns becomes
  // "1".
  if (since.count() < 0) return std::nullopt;
  return std::to_string(since.count() / 1'000'000);
}

Result<std::pair<std::string, std::string>, Response> deserialize_path_param(const Request& request) {
  if (request.params.size() != 2) {
    return text_response(http::status::bad_request,
                         fmt::format("Wrong number of path arguments. Expected 2 but got {}", request.params.size()));
  }
  // Router::match() fills params from left to right, so the pair follows the order of the pattern.
  return std::pair{request.params[0].value, request.params[1].value};
}

ClientError bad_gateway_around(const ClientError& inner) { return ClientError::bad_gateway(inner.display()); }

Response message_response(std::string_view text) {
  nlohmann::json j = nlohmann::json::object();
  j["message"] = std::string(text);
  // The replace handler swaps invalid UTF-8 for U+FFFD, where the default one would throw.
  return json_response(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace fenndb::api::routes

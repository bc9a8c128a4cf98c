// What the file routes share: the resolution of a relationship id to the
// relationship and a client of its connection, the mapping of a relationship
// path onto the server tree and onto the local folder (with the guard that
// keeps local paths inside the folder), the mapping of server paths back, the
// content type by extension, the byte-range reader, the file-time text, the
// two-parameter reader and the routes' logger.
//
// Three kinds of path occur, all text:
//   relationship path  as the local API receives it: "/"-separated, may be
//                      empty, may begin with "/", may hold "\"
//   server path        absolute on the server: the relationship's remote
//                      root joined with a relationship path
//   local path         under the relationship's local folder
//
// Paths are never put into a server URL unencoded (encode_url_path,
// encode_url_segment); log lines, messages and answers show them unencoded.
// A NUL byte in a relationship path is refused (BadRequest): it would cut
// the path short at the file system.
//
// Thread safety: pure functions, except resolve_relationship_client (reads
// the configuration under its lock) and resolve_local_path (asks the file
// system); all may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "api/app_state.h"
#include "api/request.h"
#include "api/response.h"
#include "client/client_error.h"
#include "records/config_records.h"
#include "remote/remote_client.h"
#include "remote/url.h"

namespace fenndb::api::routes {

using client::ClientError;
using client::ClientResult;

// The logger of the file routes ("fenndb_client_lib::api::routes::files").
std::shared_ptr<spdlog::logger> files_logger();

// A copy of the configured relationship and a client of its connection; the
// client holds the connection's slot of the token cache, so a token it gets
// (or a 401 it clears) is shared with every client of that connection.
struct RelationshipFrame {
  records::SyncRelationship relationship;
  remote::RemoteClient client;
};

// NotFound "relationship not found: {id}" or "connection not found: {id}";
// an error of the configuration read is passed on unchanged.
ClientResult<RelationshipFrame> resolve_relationship_client(const AppState& state, std::string_view relationship_id);

// The relationship alone, without its connection (NotFound as above).
ClientResult<records::SyncRelationship> find_relationship(const AppState& state, std::string_view relationship_id);

// The server path of a relationship path: the remote root without its
// trailing "/", then "/", then the path with "\" turned into "/" and its
// leading "/" removed. Forbidden "path traversal denied" when a piece is
// exactly ".."; no other normalisation.
ClientResult<std::string> join_remote_path(const records::SyncRelationship& relationship, std::string_view path);

// Forbidden "path traversal denied" when `path`, with "\" read as "/", has a
// piece that is exactly ".."; BadRequest when it holds a NUL byte.
ClientResult<void> check_relationship_path(std::string_view path);

// A server path inside a URL path: see remote/url.h.
using remote::encode_url_path;

// An id as exactly one URL path segment ("/" encoded too). BadRequest for
// "." and "..", which would name no id, and for an empty id.
ClientResult<std::string> encode_url_segment(std::string_view id);

// The path guard: the local folder joined with the pieces of `path` (split
// at "/"). Forbidden "path traversal denied" for a ".." piece, or when the
// existing target, links resolved, lies outside the folder. For an existing
// target the result is its canonical form; when the folder or the target
// does not exist (yet), the joined form.
ClientResult<std::filesystem::path> resolve_local_path(const records::SyncRelationship& relationship,
                                                       std::string_view path);

// Whether a name from a server listing may be looked up in the local folder:
// not empty, ".", "..", and without "/" or NUL.
bool is_plain_entry_name(std::string_view name);

// A server path back into the relationship: "/" for the root itself, the
// rest after the root (beginning with "/") below it, anything else as it is.
std::string strip_remote_root(const records::SyncRelationship& relationship, std::string_view server_path);
bool in_remote_root(const records::SyncRelationship& relationship, std::string_view server_path);

// `path` without its trailing "/" (all of them).
std::string_view trim_trailing_slashes(std::string_view path);

// "/a/b/" -> "b", "abc" -> "abc", "/" -> "/".
std::string last_path_segment(std::string_view path);
// "/a/b/c.txt" -> "/a/b/", "/a" -> "/", "a/b" -> "a/".
std::string parent_dir_path(std::string_view path);

// Replaces every string member "path" and every string element of an array
// member "paths", at any depth, by strip_remote_root of it.
void rewrite_relationship_paths(const records::SyncRelationship& relationship, nlohmann::json& value);

// The content type of the path's extension (ASCII case-insensitive);
// "application/octet-stream" for anything not in the table.
std::string_view guess_content_type(std::string_view path);

// The outcome of one Range header against a content size.
struct ByteRange {
  enum class Kind { kWhole, kPart, kUnsatisfiable };
  Kind kind = Kind::kWhole;
  uint64_t start = 0;  // kPart: both inclusive, start <= end < size
  uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};
ByteRange parse_range_header(std::optional<std::string_view> value, uint64_t size);

// Milliseconds since 1970-01-01T00:00:00Z as decimal text; none for no time
// or a time before then.
std::optional<std::string> file_time_millis(std::optional<std::chrono::system_clock::time_point> time);

// The two path parameters of a route, in pattern order; a route with another
// count is refused with 400 before any work.
Result<std::pair<std::string, std::string>, Response> deserialize_path_param(const Request& request);

// A failed server operation as the routes that wrap it answer it:
// BadGateway holding the inner error's display text.
ClientError bad_gateway_around(const ClientError& inner);

// {"message": text} written compactly.
Response message_response(std::string_view text);

}  // namespace fenndb::api::routes

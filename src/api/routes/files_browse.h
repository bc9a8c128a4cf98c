// The file browser's listings of a relationship's remote tree:
//
//   GET  /browse/{relationship_id}[/{*path}]  one server directory, each
//        entry with whether it exists in the local folder and its sync state
//   POST /search/{relationship_id}            one page of the server's hits
//        below the relationship's root, in the same answer form
//
// Answer (keys in this order, compact JSON):
//   {"relationship_id","relationship_name","remote_path","local_path",
//    "entries":[{"name",["path","display_path",]"entry_type","size",
//    "content_type","created_at","updated_at","sync_status","has_local",
//    "effective_permissions"}],"total","limit","offset"}
// A browse entry carries no "path" or "display_path"; a search entry both.
//
// Nothing is written, on the server or locally. Server requests and state
// database reads run on the blocking pool; names a server lists are only
// looked up locally when they are one plain segment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/app_state.h"
#include "api/request.h"
#include "api/response.h"
#include "records/state_records.h"

namespace fenndb::api::routes {

struct BrowseEntry {
  std::string name;
  std::optional<std::string> path;
  std::optional<std::string> display_path;
  uint8_t entry_type = 0;
  uint64_t size = 0;
  std::optional<std::string> content_type;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::string sync_status;
  bool has_local = false;
  std::optional<std::string> effective_permissions;
};

struct BrowseListing {
  std::string relationship_id;
  std::string relationship_name;
  std::string remote_path;
  std::string local_path;
  std::vector<BrowseEntry> entries;
  std::optional<uint64_t> total;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
};

nlohmann::ordered_json serialize_browse_entry(const BrowseEntry& entry);
nlohmann::ordered_json serialize_browse_listing(const BrowseListing& listing);

// The status of a directory from the records below it: any error, else any
// pending push, else any pending pull, else synced when there is a record or
// the directory exists locally, else "not_synced". Records of a sibling that
// merely shares the prefix (/docs/ab for /docs/a) do not count.
std::string folder_sync_status(const std::vector<records::FileSyncMeta>& metas, std::string_view dir_path,
                               bool has_local);

// A file's status from its record, or from its local presence without one.
std::string file_sync_status(const std::optional<records::FileSyncMeta>& meta, bool has_local);

boost::asio::awaitable<Response> browse_route(AppState state, Request& request);
boost::asio::awaitable<Response> search_route(AppState state, Request& request);

}  // namespace fenndb::api::routes

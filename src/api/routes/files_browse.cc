/*
 * Answers both listing requests the same way: ask the server for entries, add what the local
 * folder and the state database know about each, and serialize the result. The routes parse input,
 * resolve the relationship and map the path first, so a bad request ends before any server work.
 * The slow part then runs as one closure on the blocking pool, holding its own copies of what it
 * needs. Its result is moved into a BrowseListing. A failed server call fails the whole answer,
 * while a failed record lookup only makes a status fall back to local presence.
 */
#include "api/routes/files_browse.h"

#include <sys/stat.h>

#include <limits>

#include <fmt/format.h>

#include "api/blocking.h"
#include "api/error_response.h"
#include "platform/log_text.h"
#include "api/rejections.h"
#include "api/routes/file_common.h"
#include "client/file_metadata.h"
#include "engine/path_utils.h"
#include "records/api_requests.h"
#include "remote/url.h"

namespace fenndb::api::routes {
namespace {

using Json = nlohmann::ordered_json;

// Keeps the key in the answer with an explicit null, so clients find the same keys whether or not
// a value is known.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::string_view status_text(records::SyncStatus s) {
  switch (s) {
    case records::SyncStatus::kSynced: return "synced";
    case records::SyncStatus::kPendingPush: return "pending_push";
    case records::SyncStatus::kPendingPull: return "pending_pull";
    case records::SyncStatus::kError: return "error";
  }
  // Reached only by a value outside the enumerators, which then reads as synced.
  return "synced";
}

// Follows links; a dangling link does not count.
bool exists_locally(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// `chars` is a set, not a prefix: "/\\docs" with both separators gives "docs". The result is a
// view into `s` and must not outlive its text.
std::string_view trim_leading(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

// File names need not be valid UTF-8, and a plain dump would throw on such bytes. The replace
// handler writes the replacement character instead, so one odd name cannot fail the whole listing.
Response listing_response(const BrowseListing& listing) {
  return json_response(serialize_browse_listing(listing).dump(-1, ' ', false, Json::error_handler_t::replace));
}

// ---- browse ----

struct BrowseWork {
  std::string relationship_id;
  std::string local_path;
  // The path as the request gave it, possibly with a leading separator; each user trims it as
  // needed.
  std::string rel;
  std::string server_path;
};

// Local presence and sync state of every listed entry (state database and
// file system: blocking).
std::vector<BrowseEntry> annotate_listing(const AppState& state, const BrowseWork& w,
                                          const std::vector<records::RemoteEntry>& items) {
  // A failed load counts as having no records. Folders then show "synced" or "not_synced" by local
  // presence alone, and the listing is still answered.
  auto loaded = client::load_file_metas(*state.state_db, w.relationship_id);
  const std::vector<records::FileSyncMeta> metas = loaded ? std::move(*loaded) : std::vector<records::FileSyncMeta>{};
  // The leading separators must go: joining a filesystem path with an absolute one discards the
  // left side, so "/docs" would name the system's /docs instead of the folder's.
  const std::filesystem::path dir =
      std::filesystem::path(w.local_path) / std::string(trim_leading(w.rel, "/\\"));
  // Trimming first avoids a double slash, which would match no record: "/team/" and "/team" both
  // give "/team/", and the server root "/" gives "/".
  const std::string parent = std::string(trim_trailing_slashes(w.server_path)) + "/";
  std::vector<BrowseEntry> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    BrowseEntry e;
    e.name = item.name;
    e.entry_type = item.entry_type;
    e.size = item.size;
    e.content_type = item.content_type;
    e.created_at = item.created_at;
    e.updated_at = item.updated_at;
    e.effective_permissions = item.effective_permissions;
    // A name that is not one plain segment never reaches the file system.
    e.has_local = is_plain_entry_name(item.name) && exists_locally(dir / item.name);
    // Records are keyed by server path, so this is the text that both status lookups compare.
    const std::string full = parent + item.name;
    if (item.is_directory()) {
      // A directory's state is gathered from the records loaded once above; a file below needs its
      // own query. A failed query and a missing record are treated alike there.
      e.sync_status = folder_sync_status(metas, full, e.has_local);
    } else {
      auto meta = client::get_file_meta(*state.state_db, w.relationship_id, full);
      e.sync_status = file_sync_status(meta ? *meta : std::nullopt, e.has_local);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// ---- search ----

std::optional<uint64_t> unsigned_member(const nlohmann::json& hit, std::string_view key) {
  // The unsigned test rejects negative numbers, fractions and numeric strings, so the conversion
  // below cannot wrap. A hit with "size": -1 yields no value.
  auto it = hit.find(key);
  if (it == hit.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

int64_t time_member(const nlohmann::json& hit, std::string_view key) {
  auto it = hit.find(key);
  if (it == hit.end()) return 0;
  // The JSON parser stores non-negative integers as unsigned, and is_number_integer is true for
  // those too, so this test has to come first. Values above the int64_t maximum become 0 instead
  // of turning negative; -5 passes through the later branch unchanged.
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(v) : 0;
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

std::optional<std::string> text_member(const nlohmann::json& hit, std::string_view key) {
  auto it = hit.find(key);
  if (it == hit.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Returns a pointer into `answer`, valid only while that lives. An "items" member decides alone
// when present: if it is not an array the result is null, even when "results" holds one.
const nlohmann::json* hit_list(const nlohmann::json& answer) {
  if (!answer.is_object()) return nullptr;
  if (auto items = answer.find("items"); items != answer.end()) return items->is_array() ? &*items : nullptr;
  if (auto results = answer.find("results"); results != answer.end() && results->is_array()) return &*results;
  return nullptr;
}

std::optional<uint64_t> server_total(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("total_count");
  // "total" is consulted only when "total_count" is absent. A "total_count" of null gives no
  // total, whatever "total" says.
  if (it == answer.end()) it = answer.find("total");
  if (it == answer.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

struct SearchOutcome {
  std::vector<BrowseEntry> entries;
  // Set when a hit lay outside the relationship's root; search_route then stops using the server's
  // total.
  bool dropped = false;
};

// Turns the server's raw hits into entries, keeping their order. Hits that are not objects or lack
// a text path are skipped without setting `dropped`, and an answer with no hit list gives an empty
// outcome, not an error.
SearchOutcome annotate_hits(const AppState& state, const records::SyncRelationship& relationship,
                            std::string_view relationship_id, const nlohmann::json& answer) {
  SearchOutcome out;
  const nlohmann::json* hits = hit_list(answer);
  if (!hits) return out;
  out.entries.reserve(hits->size());
  for (const auto& hit : *hits) {
    if (!hit.is_object()) continue;
    auto server_path = text_member(hit, "path");
    if (!server_path) continue;
    if (!in_remote_root(relationship, *server_path)) {
      out.dropped = true;
      continue;
    }
    // With the root "/team", the hit "/team/a/b.txt" becomes "/a/b.txt" here, named "b.txt" with
    // the display path "/a/".
    const std::string rel = strip_remote_root(relationship, *server_path);
    BrowseEntry e;
    e.name = last_path_segment(rel);
    e.path = rel;
    e.display_path = parent_dir_path(rel);
    auto type = unsigned_member(hit, "entry_type");
    // The remainder makes the narrowing explicit: 258 becomes 2. A missing, negative or
    // non-numeric type also becomes 2.
    e.entry_type = type ? static_cast<uint8_t>(*type % 256) : 2;
    e.size = unsigned_member(hit, "size").value_or(0);
    e.content_type = text_member(hit, "content_type");
    e.created_at = time_member(hit, "created_at");
    e.updated_at = time_member(hit, "updated_at");
    e.effective_permissions = text_member(hit, "effective_permissions");
    // A hit's path has several segments, so the path guard is used here instead of the plain-name
    // test. A refused path only makes the entry non-local; the hit stays in the answer.
    auto local = resolve_local_path(relationship, rel);
    e.has_local = local && exists_locally(*local);
    // Looked up by the full server path, not by the shortened `rel`, because that is how records
    // are keyed.
    auto meta = client::get_file_meta(*state.state_db, relationship_id, *server_path);
    e.sync_status = file_sync_status(meta ? *meta : std::nullopt, e.has_local);
    out.entries.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Json serialize_browse_entry(const BrowseEntry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  // Left out when unset, unlike the fields below that are written as null.
  if (e.path) j["path"] = *e.path;
  if (e.display_path) j["display_path"] = *e.display_path;
  j["entry_type"] = e.entry_type;
  j["size"] = e.size;
  j["content_type"] = or_null(e.content_type);
  j["created_at"] = e.created_at;
  j["updated_at"] = e.updated_at;
  j["sync_status"] = e.sync_status;
  j["has_local"] = e.has_local;
  j["effective_permissions"] = or_null(e.effective_permissions);
  return j;
}

Json serialize_browse_listing(const BrowseListing& l) {
  Json j = Json::object();
  j["relationship_id"] = l.relationship_id;
  j["relationship_name"] = l.relationship_name;
  j["remote_path"] = l.remote_path;
  j["local_path"] = l.local_path;
  Json entries = Json::array();
  for (const auto& e : l.entries) entries.push_back(serialize_browse_entry(e));
  j["entries"] = std::move(entries);
  j["total"] = or_null(l.total);
  j["limit"] = or_null(l.limit);
  j["offset"] = or_null(l.offset);
  return j;
}

std::string folder_sync_status(const std::vector<records::FileSyncMeta>& metas, std::string_view dir_path,
                               bool has_local) {
  const std::string prefix = std::string(trim_trailing_slashes(dir_path)) + "/";
  bool any = false, push = false, pull = false;
  for (const auto& m : metas) {
    // A path shorter than the prefix compares unequal without throwing, so the directory's own
    // record never counts as one below it.
    if (m.path.compare(0, prefix.size(), prefix) != 0) continue;
    any = true;
    switch (m.sync_status) {
      // Nothing outranks an error, so the scan can stop. Pending states are only noted, since a
      // later record may still be an error: a pending push followed by an error gives "error".
      case records::SyncStatus::kError: return "error";
      case records::SyncStatus::kPendingPush: push = true; break;
      case records::SyncStatus::kPendingPull: pull = true; break;
      case records::SyncStatus::kSynced: break;
    }
  }
  if (push) return "pending_push";
  if (pull) return "pending_pull";
  if (any || has_local) return "synced";
  return "not_synced";
}

std::string file_sync_status(const std::optional<records::FileSyncMeta>& meta, bool has_local) {
  // The record wins over the disk: a file recorded as synced but deleted locally still reads
  // "synced", with has_local false beside it.
  if (meta) return std::string(status_text(meta->sync_status));
  return has_local ? "synced" : "not_synced";
}

// `state` is taken by value so the coroutine frame owns it across suspension; `request` is a
// reference and must outlive the coroutine.
boost::asio::awaitable<Response> browse_route(AppState state, Request& request) {
  auto params = read_path<records::BrowseParams>(request);
  if (!params) co_return std::move(params).error();
  auto paging = read_query<records::PagingQuery>(request);
  if (!paging) co_return std::move(paging).error();
  auto frame = resolve_relationship_client(state, params->relationship_id);
  if (!frame) co_return client_error_response(frame.error());
  BrowseWork w{params->relationship_id, frame->relationship.local_path, params->path.value_or(""), {}};
  // Has to succeed before the work is started: annotate_listing builds the local directory from
  // the same `rel`, and this is where a ".." piece is refused.
  auto server_path = join_remote_path(frame->relationship, w.rel);
  if (!server_path) co_return client_error_response(server_path.error());
  w.server_path = *server_path;
  // Display text only; no file is looked up by it. "/home/x/" with "/docs" gives "/home/x/docs",
  // and an empty path leaves a trailing slash.
  const std::string local_text =
      fmt::format("{}/{}", trim_trailing_slashes(w.local_path), trim_leading(w.rel, "/"));
  files_logger()->info("browsing {} (remote: {})", quoted_text(w.relationship_id), quoted_text(w.server_path));

  using Outcome = ClientResult<std::pair<records::DirectoryListingResponse, std::vector<BrowseEntry>>>;
  auto work = [state, w, client = frame->client, limit = paging->limit, offset = paging->offset]() -> Outcome {
    auto listing = client.list_remote_directory(w.server_path, limit, offset);
    if (!listing) return listing.error();
    // The entries are built before `listing` is moved into the pair, as they read its items.
    auto entries = annotate_listing(state, w, listing->items);
    return std::pair{std::move(*listing), std::move(entries)};
  };
  auto outcome = co_await run_blocking(request.waiting_pool(), std::move(work));
  if (!outcome) co_return client_error_response(outcome.error());
  // Total, limit and offset are those the server reported, not the ones requested.
  BrowseListing out{w.relationship_id,
                    frame->relationship.name,
                    w.server_path,
                    local_text,
                    std::move(outcome->second),
                    outcome->first.total,
                    outcome->first.limit,
                    outcome->first.offset};
  co_return listing_response(out);
}

boost::asio::awaitable<Response> search_route(AppState state, Request& request) {
  const std::string relationship_id(request.param("relationship_id"));
  auto body = read_json_body<records::SearchRequest>(request);
  if (!body) co_return std::move(body).error();
  const std::string query(engine::trim_unicode_space(body->query));
  auto frame = resolve_relationship_client(state, relationship_id);
  if (!frame) co_return client_error_response(frame.error());
  // Gives the remote root with one trailing slash, "/team/" for "/team". It serves both as the
  // search scope and as the answer's remote_path.
  auto scope = join_remote_path(frame->relationship, "/");
  if (!scope) co_return client_error_response(scope.error());
  BrowseListing out{relationship_id, frame->relationship.name, *scope, frame->relationship.local_path,
                    {},              std::nullopt,             body->limit, body->offset};
  // A blank query is answered without asking the server, but only after the relationship was
  // resolved, so an unknown id is still an error.
  if (query.empty()) {
    out.total = 0;
    co_return listing_response(out);
  }
  auto work = [state, relationship = frame->relationship, client = frame->client, relationship_id, scope = *scope,
               query, limit = body->limit, offset = body->offset]() -> ClientResult<std::pair<SearchOutcome, std::optional<uint64_t>>> {
    auto answer = client.search_remote_files(scope, query, limit, offset);
    if (!answer) return answer.error();
    auto hits = annotate_hits(state, relationship, relationship_id, *answer);
    return std::pair{std::move(hits), server_total(*answer)};
  };
  auto outcome = co_await run_blocking(request.waiting_pool(), std::move(work));
  if (!outcome) co_return client_error_response(outcome.error());
  out.entries = std::move(outcome->first.entries);
  const uint64_t count = out.entries.size();
  // The server's total would include hits outside the root, so once one is dropped the entries on
  // this page are counted instead: ten hits with one dropped give 9, even if the server said 40.
  // The page count also stands in when the server gave no total.
  out.total = outcome->first.dropped ? count : outcome->second.value_or(count);
  co_return listing_response(out);
}

}  // namespace fenndb::api::routes

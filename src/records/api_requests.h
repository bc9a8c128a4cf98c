// The request records of the local API: the JSON bodies of its routes, their
// query strings and the path segments of the browse routes. They are read
// only (request_input.h turns a failed reading into the HTTP refusal); the
// handler owns the record for the length of one request.
//
// Bodies are read by the JSON form (json_form.h): unknown keys skipped, a key
// given twice refused, the array form with every position present (null for
// an optional one), except that an UpdateConnectionRequest may end before
// `api_key` and `share_base_url`. What a route does with an absent value (a
// default, clearing a stored value) is the route's, not the reader's:
//
//   POST  /connections                 CreateConnectionRequest
//   PATCH /connections/{id}            UpdateConnectionRequest
//   POST  /sync                        CreateSyncRelationshipRequest
//   PATCH /sync/{id}                   UpdateSyncRelationshipRequest
//   PATCH /settings                    UpdateSettingsRequest
//   POST  /conflicts/resolve           ResolveRequest
//   POST  /conflicts/dismiss           DismissRequest
//   POST  /open-folder                 OpenFolderRequest
//   POST  /files/{rel}/rename          RenameRequest
//   POST  /files/{rel}/copy            CopyRequest
//   POST  /files/{rel}/restore         RestoreRequest
//   POST  /files/{rel}/symlink         SymlinkRequest
//   POST  /files/{rel}/open            OpenLocallyRequest
//   POST  /search/{rel}                SearchRequest
//   POST  /snapshots/{rel}             CreateSnapshotRequest
//   POST  /snapshots/{rel}/{id}/restore  RestoreFromSnapshotRequest
//
// Query records (query_form.h) and the path-segment record:
//
//   PathQuery     /connections/{id}/browse, /connections/{id}/portal-url,
//                 /browse/{rel}/deleted, /shares/{rel}, /shares/{rel}/links
//   SourceQuery   GET /files/{rel}/{*path}
//   PagingQuery   GET /browse/{rel} and /browse/{rel}/{*path}
//   BrowseParams  the path segments of those two browse routes
//
// An `api_key` of "********" is an ordinary key text: no answer of the API
// carries the key or a mask of it (connections go out in their public form,
// config_records.h), so nothing is to be recognised when it comes back.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/config_records.h"
#include "records/record.h"

namespace fenndb::records {

// ---- connections -----------------------------------------------------------

struct CreateConnectionRequest {
  std::string name;
  std::string url;
  AuthType auth_type = AuthType::kNone;
  std::optional<std::string> api_key;
  std::optional<std::string> share_base_url;
  bool operator==(const CreateConnectionRequest&) const = default;
};
constexpr auto describe(std::type_identity<CreateConnectionRequest>) {
  using R = CreateConnectionRequest;
  return record<R>("CreateConnectionRequest", field("name", &R::name), field("url", &R::url),
                   field("auth_type", &R::auth_type), field("api_key", &R::api_key),
                   field("share_base_url", &R::share_base_url));
}

// A partial update. `api_key` and `share_base_url` tell a missing key (keep)
// from null (clear); they are left out of the written form when not given,
// so that a request written and read back is the same request.
struct UpdateConnectionRequest {
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<AuthType> auth_type;
  TriState<std::string> api_key;
  TriState<std::string> share_base_url;
  bool operator==(const UpdateConnectionRequest&) const = default;
};
constexpr auto describe(std::type_identity<UpdateConnectionRequest>) {
  using R = UpdateConnectionRequest;
  return record<R>("UpdateConnectionRequest", field("name", &R::name), field("url", &R::url),
                   field("auth_type", &R::auth_type),
                   field("api_key", &R::api_key, kOmissible | kOmitWhenAbsent),
                   field("share_base_url", &R::share_base_url, kOmissible | kOmitWhenAbsent));
}

// ---- sync relationships ----------------------------------------------------

// The route stores false for both deletion directions when
// `delete_propagation` is absent, and enables the new relationship.
struct CreateSyncRelationshipRequest {
  std::string name;
  std::string remote_connection_id;
  std::string remote_path;
  std::string local_path;
  SyncDirection direction = SyncDirection::kBidirectional;
  std::optional<std::string> filter;
  std::optional<DeletePropagation> delete_propagation;
  bool operator==(const CreateSyncRelationshipRequest&) const = default;
};
constexpr auto describe(std::type_identity<CreateSyncRelationshipRequest>) {
  using R = CreateSyncRelationshipRequest;
  return record<R>("CreateSyncRelationshipRequest", field("name", &R::name),
                   field("remote_connection_id", &R::remote_connection_id),
                   field("remote_path", &R::remote_path), field("local_path", &R::local_path),
                   field("direction", &R::direction), field("filter", &R::filter),
                   field("delete_propagation", &R::delete_propagation));
}

// Every field absent (missing or null) keeps the stored value.
struct UpdateSyncRelationshipRequest {
  std::optional<std::string> name;
  std::optional<std::string> remote_path;
  std::optional<std::string> local_path;
  std::optional<SyncDirection> direction;
  std::optional<std::string> filter;
  std::optional<DeletePropagation> delete_propagation;
  std::optional<bool> enabled;
  bool operator==(const UpdateSyncRelationshipRequest&) const = default;
};
constexpr auto describe(std::type_identity<UpdateSyncRelationshipRequest>) {
  using R = UpdateSyncRelationshipRequest;
  return record<R>("UpdateSyncRelationshipRequest", field("name", &R::name),
                   field("remote_path", &R::remote_path), field("local_path", &R::local_path),
                   field("direction", &R::direction), field("filter", &R::filter),
                   field("delete_propagation", &R::delete_propagation),
                   field("enabled", &R::enabled));
}

// ---- settings --------------------------------------------------------------

// Every field absent keeps the setting; the route accepts intervals of 10 to
// 3600 seconds only and clears the name for an empty text.
struct UpdateSettingsRequest {
  std::optional<uint64_t> sync_interval_seconds;
  std::optional<bool> auto_start_sync;
  std::optional<bool> auto_start_system;
  std::optional<std::string> client_name;
  bool operator==(const UpdateSettingsRequest&) const = default;
};
constexpr auto describe(std::type_identity<UpdateSettingsRequest>) {
  using R = UpdateSettingsRequest;
  return record<R>(
      "UpdateSettingsRequest", field("sync_interval_seconds", &R::sync_interval_seconds),
      field("auto_start_sync", &R::auto_start_sync),
      field("auto_start_system", &R::auto_start_system), field("client_name", &R::client_name));
}

// ---- conflicts and system --------------------------------------------------

// `pick` is a text: the route, not the reader, accepts only "winner" and "loser".
struct ResolveRequest {
  std::string path;
  std::string pick;
  bool operator==(const ResolveRequest&) const = default;
};
constexpr auto describe(std::type_identity<ResolveRequest>) {
  return record<ResolveRequest>("ResolveRequest", field("path", &ResolveRequest::path),
                                field("pick", &ResolveRequest::pick));
}

struct DismissRequest {
  std::string path;
  bool operator==(const DismissRequest&) const = default;
};
constexpr auto describe(std::type_identity<DismissRequest>) {
  return record<DismissRequest>("DismissRequest", field("path", &DismissRequest::path));
}

struct OpenFolderRequest {
  std::string path;
  bool operator==(const OpenFolderRequest&) const = default;
};
constexpr auto describe(std::type_identity<OpenFolderRequest>) {
  return record<OpenFolderRequest>("OpenFolderRequest", field("path", &OpenFolderRequest::path));
}

// ---- files of one relationship ---------------------------------------------

struct RenameRequest {
  std::string from;
  std::string to;
  bool operator==(const RenameRequest&) const = default;
};
constexpr auto describe(std::type_identity<RenameRequest>) {
  return record<RenameRequest>("RenameRequest", field("from", &RenameRequest::from),
                               field("to", &RenameRequest::to));
}

struct CopyRequest {
  std::vector<std::string> paths;  // an empty list is a valid list
  std::string destination;
  bool operator==(const CopyRequest&) const = default;
};
constexpr auto describe(std::type_identity<CopyRequest>) {
  return record<CopyRequest>("CopyRequest", field("paths", &CopyRequest::paths),
                             field("destination", &CopyRequest::destination));
}

// Without `version_id` the server brings back the file as it was deleted;
// with one, that version of the file's history.
struct RestoreRequest {
  std::string path;
  std::optional<std::string> version_id;
  bool operator==(const RestoreRequest&) const = default;
};
constexpr auto describe(std::type_identity<RestoreRequest>) {
  return record<RestoreRequest>("RestoreRequest", field("path", &RestoreRequest::path),
                                field("version_id", &RestoreRequest::version_id));
}

struct SymlinkRequest {
  std::string path;
  std::string target;
  bool operator==(const SymlinkRequest&) const = default;
};
constexpr auto describe(std::type_identity<SymlinkRequest>) {
  return record<SymlinkRequest>("SymlinkRequest", field("path", &SymlinkRequest::path),
                                field("target", &SymlinkRequest::target));
}

struct OpenLocallyRequest {
  std::string path;
  bool operator==(const OpenLocallyRequest&) const = default;
};
constexpr auto describe(std::type_identity<OpenLocallyRequest>) {
  return record<OpenLocallyRequest>("OpenLocallyRequest", field("path", &OpenLocallyRequest::path));
}

// The route asks the server for 100 results when `limit` is absent, for at
// most 1000 when it is given, and from 0 when `offset` is absent.
struct SearchRequest {
  std::string query;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  bool operator==(const SearchRequest&) const = default;
};
constexpr auto describe(std::type_identity<SearchRequest>) {
  using R = SearchRequest;
  return record<R>("SearchRequest", field("query", &R::query), field("limit", &R::limit),
                   field("offset", &R::offset));
}

struct CreateSnapshotRequest {
  std::string name;
  bool operator==(const CreateSnapshotRequest&) const = default;
};
constexpr auto describe(std::type_identity<CreateSnapshotRequest>) {
  return record<CreateSnapshotRequest>("CreateSnapshotRequest",
                                       field("name", &CreateSnapshotRequest::name));
}

struct RestoreFromSnapshotRequest {
  std::string path;
  bool operator==(const RestoreFromSnapshotRequest&) const = default;
};
constexpr auto describe(std::type_identity<RestoreFromSnapshotRequest>) {
  return record<RestoreFromSnapshotRequest>("RestoreFromSnapshotRequest",
                                            field("path", &RestoreFromSnapshotRequest::path));
}

// ---- query strings and path segments ---------------------------------------

// A server path or folder path the route acts on.
struct PathQuery {
  std::optional<std::string> path;
  bool operator==(const PathQuery&) const = default;
};
constexpr auto describe(std::type_identity<PathQuery>) {
  return record<PathQuery>("PathQuery", field("path", &PathQuery::path));
}

// "local" or "remote", compared exactly by the route; anything else, or
// none, reads the local copy when there is one.
struct SourceQuery {
  std::optional<std::string> source;
  bool operator==(const SourceQuery&) const = default;
};
constexpr auto describe(std::type_identity<SourceQuery>) {
  return record<SourceQuery>("SourceQuery", field("source", &SourceQuery::source));
}

// Passed on to the server's listing only when given; no default, no bound.
struct PagingQuery {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  bool operator==(const PagingQuery&) const = default;
};
constexpr auto describe(std::type_identity<PagingQuery>) {
  return record<PagingQuery>("PagingQuery", field("limit", &PagingQuery::limit),
                             field("offset", &PagingQuery::offset));
}

// `path` is absent on the route that lists the relationship's root.
struct BrowseParams {
  std::string relationship_id;
  std::optional<std::string> path;
  bool operator==(const BrowseParams&) const = default;
};
constexpr auto describe(std::type_identity<BrowseParams>) {
  return record<BrowseParams>("BrowseParams",
                              field("relationship_id", &BrowseParams::relationship_id),
                              field("path", &BrowseParams::path));
}

}  // namespace fenndb::records

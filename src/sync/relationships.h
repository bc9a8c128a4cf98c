// Relationship lookups over the configuration: one relationship by id, all
// of them sorted by name, an update request applied and saved, and the
// creation, deletion, enabling and disabling of a relationship.
// Lookups return copies taken from a snapshot; ids compare as exact bytes.
//
// Thread safety: any thread; update_relationship blocks on the file write.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_error.h"
#include "client/config_store.h"
#include "records/api_requests.h"
#include "records/config_records.h"

namespace fenndb::sync {

// The first relationship with exactly this id (disabled ones too), or none.
client::ClientResult<std::optional<records::SyncRelationship>> get_relationship(const client::ConfigStore& config,
                                                                                std::string_view id);

// Stably sorted by the bytes of `name`.
client::ClientResult<std::vector<records::SyncRelationship>> list_relationships(const client::ConfigStore& config);

// Applies the present fields (remote_path normalised, an empty filter clears
// it), sets updated_at and saves config.yaml under the write lock. NotFound
// "sync relationship not found: {id}"; a failed save returns its error and
// keeps the change in memory.
client::ClientResult<records::SyncRelationship> update_relationship(
    client::ConfigStore& config, std::string_view id, const records::UpdateSyncRelationshipRequest& request);

// Whether a running loop started with `before` must be restarted to honour
// `after`: any setting a pass reads differs (enabled, direction, filter,
// delete propagation, either path, the connection).
bool runner_settings_changed(const records::SyncRelationship& before, const records::SyncRelationship& after);

inline constexpr std::string_view kRelationshipsLogTarget = "fenndb_client_lib::sync::relationships";

// BadRequest "local path must be absolute: {path}". A relative folder would
// resolve against wherever the client was started, where a push sees an
// empty folder and would delete the server's files.
client::ClientResult<void> check_local_path_absolute(std::string_view local_path);

// Makes sure `local_path` is a folder: when it cannot be read it is created
// with its missing parents (info "created local sync directory: {}" under
// `log_target`). Configuration "cannot create local path '{}': {}" or
// "local path is not a directory: {}" (an empty path gets the latter).
client::ClientResult<void> ensure_local_directory(std::string_view local_path,
                                                  std::string_view log_target = kRelationshipsLogTarget);

// Checks the local path is absolute, that the connection exists (BadRequest
// "connection not found: {id}", nothing made) and makes the folder, then
// appends a new enabled relationship (random id, remote path normalised)
// and saves config.yaml under the write lock. A failed save keeps the new
// relationship in memory and returns the save's error. Starts no runner.
client::ClientResult<records::SyncRelationship> create_relationship(
    client::ConfigStore& config, const records::CreateSyncRelationshipRequest& request);

// Removes every relationship with this id and saves config.yaml in every
// case. The save's error first, then NotFound "sync relationship not found:
// {id}" when none was there. Stops no runner and keeps the state documents.
client::ClientResult<void> delete_relationship(client::ConfigStore& config, std::string_view id);

// update_relationship with `enabled` alone.
client::ClientResult<records::SyncRelationship> enable_relationship(client::ConfigStore& config, std::string_view id);
client::ClientResult<records::SyncRelationship> disable_relationship(client::ConfigStore& config,
                                                                     std::string_view id);

}  // namespace fenndb::sync

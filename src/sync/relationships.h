// Relationship lookups over the configuration: one relationship by id, all
// of them sorted by name, and an update request applied and saved.
// Lookups return copies taken from a snapshot; ids compare as exact bytes.
//
// Thread safety: any thread; update_relationship blocks on the file write.
#pragma once

#include <optional>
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

}  // namespace fenndb::sync

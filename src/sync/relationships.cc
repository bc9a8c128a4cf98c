#include "sync/relationships.h"

#include <algorithm>

#include <fmt/format.h>

#include "client/remote_path.h"
#include "platform/log.h"
#include "sync/retry.h"

namespace fenndb::sync {

using client::ClientError;
using client::ClientResult;
using records::SyncRelationship;

ClientResult<std::optional<SyncRelationship>> get_relationship(const client::ConfigStore& config,
                                                               std::string_view id) {
  records::ClientConfig snapshot = FENNDB_TRY(client::config_snapshot(config));
  for (auto& r : snapshot.relationships) {
    if (r.id == id) return std::optional<SyncRelationship>(std::move(r));
  }
  return std::optional<SyncRelationship>();
}

ClientResult<std::vector<SyncRelationship>> list_relationships(const client::ConfigStore& config) {
  records::ClientConfig snapshot = FENNDB_TRY(client::config_snapshot(config));
  std::vector<SyncRelationship> all = std::move(snapshot.relationships);
  std::stable_sort(all.begin(), all.end(),
                   [](const SyncRelationship& a, const SyncRelationship& b) { return a.name < b.name; });
  return all;
}

ClientResult<SyncRelationship> update_relationship(client::ConfigStore& config, std::string_view id,
                                                   const records::UpdateSyncRelationshipRequest& req) {
  std::optional<SyncRelationship> updated;
  ClientResult<void> saved;
  {
    auto guard = config.lock_for_write();
    for (auto& r : guard.config.relationships) {
      if (r.id != id) continue;
      if (req.name) r.name = *req.name;
      if (req.remote_path) r.remote_path = client::normalize_remote_path(*req.remote_path);
      if (req.local_path) r.local_path = *req.local_path;
      if (req.direction) r.direction = *req.direction;
      if (req.filter) r.filter = req.filter->empty() ? std::nullopt : std::optional<std::string>(*req.filter);
      if (req.delete_propagation) r.delete_propagation = *req.delete_propagation;
      if (req.enabled) r.enabled = *req.enabled;
      r.updated_at = records::Timestamp::now();
      updated = r;
      break;
    }
    saved = client::save_config(config, guard.config);
  }
  if (!saved.ok()) return std::move(saved).error();
  if (!updated) return ClientError::not_found(fmt::format("sync relationship not found: {}", id));
  log::get(kRunnerLogTarget)->info("updated sync relationship '{}' ({})", updated->name, updated->id);
  return std::move(*updated);
}

bool runner_settings_changed(const SyncRelationship& a, const SyncRelationship& b) {
  return a.enabled != b.enabled || a.direction != b.direction || a.filter != b.filter ||
         a.delete_propagation != b.delete_propagation || a.local_path != b.local_path ||
         a.remote_path != b.remote_path || a.remote_connection_id != b.remote_connection_id;
}

}  // namespace fenndb::sync

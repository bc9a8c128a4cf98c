/*
 * Reads and edits the sync relationships held in the client configuration. Lookups work on a
 * snapshot, so their results can be moved out and changed without touching the store. Edits take
 * the write lock, change guard.config in place and save before the lock is released, which keeps
 * two writers from saving over each other's change. An unknown id is reported after the save, and
 * success is logged once the lock is gone. Creation checks the path, the connection and the folder
 * before it takes the lock.
 */
#include "sync/relationships.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "client/identity.h"
#include "client/remote_path.h"
#include "remote/connections.h"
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
  // An ok result holding an empty optional: an unknown id is not an error here, while a snapshot
  // that cannot be taken is.
  return std::optional<SyncRelationship>();
}

ClientResult<std::vector<SyncRelationship>> list_relationships(const client::ConfigStore& config) {
  records::ClientConfig snapshot = FENNDB_TRY(client::config_snapshot(config));
  std::vector<SyncRelationship> all = std::move(snapshot.relationships);
  // Byte order puts "Zeta" before "alpha"; relationships with equal names keep their order from
  // the configuration.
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
      // Three cases: an absent field keeps the filter, an empty one clears it to nullopt, and
      // other text replaces it.
      if (req.filter) r.filter = req.filter->empty() ? std::nullopt : std::optional<std::string>(*req.filter);
      if (req.delete_propagation) r.delete_propagation = *req.delete_propagation;
      if (req.enabled) r.enabled = *req.enabled;
      r.updated_at = records::Timestamp::now();
      // Copied while the lock is held, since r refers into guard.config and must not be used once
      // the guard is gone.
      updated = r;
      break;
    }
    saved = client::save_config(config, guard.config);
  }
  // Tested before the missing id: the save ran even when nothing matched, and its error wins.
  if (!saved.ok()) return std::move(saved).error();
  if (!updated) return ClientError::not_found(fmt::format("sync relationship not found: {}", id));
  log::get(kRunnerLogTarget)->info("updated sync relationship '{}' ({})", updated->name, updated->id);
  return std::move(*updated);
}

// The name and the timestamps are left out, so a rename alone does not count as a change.
bool runner_settings_changed(const SyncRelationship& a, const SyncRelationship& b) {
  return a.enabled != b.enabled || a.direction != b.direction || a.filter != b.filter ||
         a.delete_propagation != b.delete_propagation || a.local_path != b.local_path ||
         a.remote_path != b.remote_path || a.remote_connection_id != b.remote_connection_id;
}

ClientResult<void> check_local_path_absolute(std::string_view local_path) {
  if (!std::filesystem::path(local_path).is_absolute()) {
    return ClientError::bad_request(fmt::format("local path must be absolute: {}", local_path));
  }
  return {};
}

ClientResult<void> ensure_local_directory(std::string_view local_path, std::string_view log_target) {
  namespace fs = std::filesystem;
  const fs::path path(local_path);
  std::error_code ec;
  (void)fs::status(path, ec);
  // A missing path shows up as an error in ec. The emptiness test keeps an empty path away from
  // create_directories; it fails below instead.
  if (ec && !path.empty()) {
    std::error_code made;
    fs::create_directories(path, made);
    if (made) {
      return ClientError::configuration(
          fmt::format("cannot create local path '{}': {}", local_path, made.message()));
    }
    log::get(log_target)->info("created local sync directory: {}", local_path);
  }
  std::error_code dir_ec;
  // Catches a path that exists as a regular file: its status read succeeds, so nothing was
  // created, yet it is no directory. Links are followed, so a link to a folder passes.
  if (path.empty() || !fs::is_directory(path, dir_ec)) {
    return ClientError::configuration(fmt::format("local path is not a directory: {}", local_path));
  }
  return {};
}

ClientResult<SyncRelationship> create_relationship(client::ConfigStore& config,
                                                   const records::CreateSyncRelationshipRequest& req) {
  FENNDB_TRY(check_local_path_absolute(req.local_path));
  auto conn = FENNDB_TRY(remote::get_connection(
      [&config]() { return client::config_snapshot(config); }, req.remote_connection_id));
  if (!conn) return ClientError::bad_request(fmt::format("connection not found: {}", req.remote_connection_id));
  FENNDB_TRY(ensure_local_directory(req.local_path, kRelationshipsLogTarget));

  SyncRelationship rel;
  rel.id = client::new_uuid_v4();
  rel.name = req.name;
  rel.remote_connection_id = req.remote_connection_id;
  rel.remote_path = client::normalize_remote_path(req.remote_path);
  rel.local_path = req.local_path;
  rel.direction = req.direction;
  rel.filter = req.filter;
  rel.delete_propagation = req.delete_propagation.value_or(records::DeletePropagation{});
  rel.enabled = true;
  rel.created_at = records::Timestamp::now();
  // Reuses the creation time instead of calling now() again, so an untouched relationship has two
  // equal times.
  rel.updated_at = rel.created_at;
  {
    auto guard = config.lock_for_write();
    guard.config.relationships.push_back(rel);
    FENNDB_TRY(client::save_config(config, guard.config));
  }
  log::get(kRelationshipsLogTarget)
      ->info("created sync relationship '{}' ({}) -- {} {} <-> {}", rel.name, rel.id, rel.remote_connection_id,
             rel.remote_path, rel.local_path);
  return rel;
}

ClientResult<void> delete_relationship(client::ConfigStore& config, std::string_view id) {
  bool removed = false;
  {
    auto guard = config.lock_for_write();
    // erase_if returns how many it removed, so duplicates of an id go together and 0 means not
    // found.
    removed = std::erase_if(guard.config.relationships, [&](const SyncRelationship& r) { return r.id == id; }) > 0;
    FENNDB_TRY(client::save_config(config, guard.config));
  }
  if (!removed) return ClientError::not_found(fmt::format("sync relationship not found: {}", id));
  log::get(kRelationshipsLogTarget)->info("deleted sync relationship {}", id);
  return {};
}

ClientResult<SyncRelationship> enable_relationship(client::ConfigStore& config, std::string_view id) {
  records::UpdateSyncRelationshipRequest req;
  req.enabled = true;
  return update_relationship(config, id, req);
}

ClientResult<SyncRelationship> disable_relationship(client::ConfigStore& config, std::string_view id) {
  records::UpdateSyncRelationshipRequest req;
  // Still a present value: update_relationship tests whether the field is set, not the flag in it,
  // so false is applied.
  req.enabled = false;
  return update_relationship(config, id, req);
}

}  // namespace fenndb::sync

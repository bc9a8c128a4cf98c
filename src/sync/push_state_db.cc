/*
 * Forwards push state calls to the client state database: each method hands db_ and its arguments
 * to the client function of the same name and returns that result unchanged, with no caching,
 * retry or translation of errors.
 */
#include "sync/push_state_db.h"

#include "client/checkpoints.h"
#include "client/file_metadata.h"

namespace fenndb::sync {

client::ClientResult<std::vector<records::FileSyncMeta>> StateDbPushState::load_file_metas(const std::string& rel_id) {
  return client::load_file_metas(db_, rel_id);
}

client::ClientResult<void> StateDbPushState::save_file_metas(const std::string& rel_id,
                                                             const std::vector<records::FileSyncMeta>& metas) {
  return client::save_file_metas(db_, rel_id, metas);
}

client::ClientResult<void> StateDbPushState::delete_file_meta(const std::string& rel_id, const std::string& path) {
  return client::delete_file_meta(db_, rel_id, path);
}

// A plain optional, not a ClientResult, so callers test for nullopt instead of using FENNDB_TRY;
// the checkpoint and root identity reads below work the same way.
std::optional<records::SyncPathMigration> StateDbPushState::get_path_migration(const std::string& rel_id) {
  return client::get_path_migration(db_, rel_id);
}

client::ClientResult<void> StateDbPushState::clear_path_migration(const std::string& rel_id) {
  return client::clear_path_migration(db_, rel_id);
}

std::optional<records::SyncCheckpoint> StateDbPushState::get_checkpoint(const std::string& rel_id) {
  return client::get_checkpoint(db_, rel_id);
}

std::optional<records::SyncRootIdentity> StateDbPushState::get_root_identity(const std::string& rel_id) {
  return client::get_root_identity(db_, rel_id);
}

// Takes no rel_id, unlike its neighbours, so whatever ties the record to a relationship must
// already be in identity.
client::ClientResult<void> StateDbPushState::set_root_identity(const records::SyncRootIdentity& identity) {
  return client::set_root_identity(db_, identity);
}

}  // namespace fenndb::sync

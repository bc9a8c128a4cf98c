/*
 * Carries out a push's state operations on one database handle, mostly by handing them to the
 * client functions and returning their results as they come. Noting pushed files is the exception:
 * it reads the pull ledger, merges the files in by path and writes the whole ledger back.
 */
#include "sync/push/push_state_db.h"

#include <map>

#include "client/checkpoints.h"
#include "client/file_metadata.h"

namespace fenndb::sync {

client::ClientResult<std::vector<records::FileSyncMeta>> StateDbPushState::load_file_metas(const std::string& rel_id) {
  return client::load_file_metas(db_, rel_id);
}

client::ClientResult<std::vector<records::FileSyncMeta>> StateDbPushState::find_file_metas(
    const std::string& rel_id, const std::vector<std::string>& paths) {
  // Asks the store for these paths directly, where the base version loads all records of the
  // relationship and filters them.
  return client::get_file_metas(db_, rel_id, paths);
}

client::ClientResult<void> StateDbPushState::save_file_metas(const std::string& rel_id,
                                                             const std::vector<records::FileSyncMeta>& metas) {
  return client::save_file_metas(db_, rel_id, metas);
}

client::ClientResult<void> StateDbPushState::delete_file_meta(const std::string& rel_id, const std::string& path) {
  return client::delete_file_meta(db_, rel_id, path);
}

client::ClientResult<void> StateDbPushState::delete_file_metas(const std::string& rel_id,
                                                               const std::vector<std::string>& paths) {
  // Hands over the whole list in one call instead of the base version's loop, which stops at the
  // first failed path.
  return client::delete_file_metas(db_, rel_id, paths);
}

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

client::ClientResult<void> StateDbPushState::set_root_identity(const records::SyncRootIdentity& identity) {
  return client::set_root_identity(db_, identity);
}

client::ClientResult<void> StateDbPushState::note_pushed(const std::string& rel_id,
                                                         const std::vector<records::PushedFile>& files) {
  if (files.empty()) return {};
  records::PullLedger ledger = client::get_pull_ledger(db_, rel_id).value_or(records::PullLedger{});
  // A ledger that starts from the default has no id yet, so it is set before saving.
  ledger.relationship_id = rel_id;
  std::map<std::string, size_t> at;
  // Maps each path to its index; should a path occur twice, emplace keeps the first.
  for (size_t i = 0; i < ledger.pushed.size(); ++i) at.emplace(ledger.pushed[i].path, i);
  for (const auto& f : files) {
    if (auto it = at.find(f.path); it != at.end()) {
      ledger.pushed[it->second].hash = f.hash;
    } else {
      // The size is taken before push_back, so it is the new entry's index: with two entries the
      // new one gets 2. A repeat of that path later in the list then updates entry 2 instead of
      // adding another.
      at.emplace(f.path, ledger.pushed.size());
      ledger.pushed.push_back(f);
    }
  }
  return client::set_pull_ledger(db_, ledger);
}

}  // namespace fenndb::sync

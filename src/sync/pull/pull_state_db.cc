/*
 * Passes each pull state call straight to the free function of the same name in the client
 * namespace, putting the held database handle in front of the arguments and handing the answer
 * back unchanged, so neither caching nor error handling happens at this level.
 */
#include "sync/pull/pull_state_db.h"

#include "client/checkpoints.h"
#include "client/file_metadata.h"

namespace fenndb::sync {

// The answer is a bare optional, so a caller gets no error from this read, only a checkpoint or
// none. The client:: prefix is needed: without it the name would find this member itself.
std::optional<records::SyncCheckpoint> StateDbPullState::get_checkpoint(const std::string& relationship_id) {
  return client::get_checkpoint(db_, relationship_id);
}

client::ClientResult<void> StateDbPullState::set_checkpoint(const records::SyncCheckpoint& checkpoint) {
  return client::set_checkpoint(db_, checkpoint);
}

std::optional<records::PullLedger> StateDbPullState::get_pull_ledger(const std::string& relationship_id) {
  return client::get_pull_ledger(db_, relationship_id);
}

client::ClientResult<void> StateDbPullState::set_pull_ledger(const records::PullLedger& ledger) {
  return client::set_pull_ledger(db_, ledger);
}

client::ClientResult<std::vector<records::FileSyncMeta>> StateDbPullState::load_file_metas(
    const std::string& relationship_id) {
  return client::load_file_metas(db_, relationship_id);
}

// Two layers of answer: the outer result carries a failure, the inner optional tells whether there
// is a record. Check them in that order.
client::ClientResult<std::optional<records::FileSyncMeta>> StateDbPullState::get_file_meta(
    const std::string& relationship_id, const std::string& path) {
  return client::get_file_meta(db_, relationship_id, path);
}

client::ClientResult<void> StateDbPullState::save_file_metas(const std::string& relationship_id,
                                                             const std::vector<records::FileSyncMeta>& metas) {
  return client::save_file_metas(db_, relationship_id, metas);
}

client::ClientResult<void> StateDbPullState::delete_file_meta(const std::string& relationship_id,
                                                              const std::string& path) {
  return client::delete_file_meta(db_, relationship_id, path);
}

client::ClientResult<void> StateDbPullState::delete_file_metas(const std::string& relationship_id,
                                                               const std::vector<std::string>& paths) {
  return client::delete_file_metas(db_, relationship_id, paths);
}

}  // namespace fenndb::sync

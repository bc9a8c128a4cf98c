// The push's state documents in the client's state database: PushState over
// a StateDb handle.
//
// Thread safety: as the state database operations (any thread).
#pragma once

#include "client/state_db.h"
#include "sync/push/push_server.h"

namespace fenndb::sync {

// Gives the push its stored state by implementing the PushState interface over one client::StateDb
// handle, so push code can depend on the interface alone. The file record, migration, checkpoint
// and pushed-file calls are keyed by rel_id, while set_root_identity receives just the identity
// record. Calls that list or change records return a ClientResult, which can carry a failure to
// the caller.
class StateDbPushState final : public PushState {
 public:
  // Takes the handle by value and moves it into place; explicit keeps a bare StateDb from turning
  // into a push state unnoticed.
  explicit StateDbPushState(client::StateDb db) : db_(std::move(db)) {}

  client::ClientResult<std::vector<records::FileSyncMeta>> load_file_metas(const std::string& rel_id) override;
  client::ClientResult<std::vector<records::FileSyncMeta>> find_file_metas(
      const std::string& rel_id, const std::vector<std::string>& paths) override;
  client::ClientResult<void> save_file_metas(const std::string& rel_id,
                                             const std::vector<records::FileSyncMeta>& metas) override;
  client::ClientResult<void> delete_file_meta(const std::string& rel_id, const std::string& path) override;
  client::ClientResult<void> delete_file_metas(const std::string& rel_id,
                                              const std::vector<std::string>& paths) override;
  // An optional has no room for an error, so a caller sees either a record or nullopt and can't
  // learn a reason from it.
  std::optional<records::SyncPathMigration> get_path_migration(const std::string& rel_id) override;
  client::ClientResult<void> clear_path_migration(const std::string& rel_id) override;
  std::optional<records::SyncCheckpoint> get_checkpoint(const std::string& rel_id) override;
  std::optional<records::SyncRootIdentity> get_root_identity(const std::string& rel_id) override;
  client::ClientResult<void> set_root_identity(const records::SyncRootIdentity& identity) override;
  client::ClientResult<void> note_pushed(const std::string& rel_id,
                                         const std::vector<records::PushedFile>& files) override;

 private:
  client::StateDb db_;
};

}  // namespace fenndb::sync

// PullState over the client's state database: checkpoints and per-file
// records as every other part of the client keeps them.
//
// Thread safety: as the state database's operations (any thread); one
// adapter per pass.
#pragma once

#include "client/state_db.h"
#include "sync/pull/pull_ports.h"

namespace fenndb::sync {

class StateDbPullState final : public PullState {
 public:
  explicit StateDbPullState(client::StateDb db) : db_(std::move(db)) {}

  std::optional<records::SyncCheckpoint> get_checkpoint(const std::string& relationship_id) override;
  client::ClientResult<void> set_checkpoint(const records::SyncCheckpoint& checkpoint) override;
  std::optional<records::PullLedger> get_pull_ledger(const std::string& relationship_id) override;
  client::ClientResult<void> set_pull_ledger(const records::PullLedger& ledger) override;
  client::ClientResult<std::vector<records::FileSyncMeta>> load_file_metas(
      const std::string& relationship_id) override;
  client::ClientResult<std::optional<records::FileSyncMeta>> get_file_meta(const std::string& relationship_id,
                                                                           const std::string& path) override;
  client::ClientResult<void> save_file_metas(const std::string& relationship_id,
                                             const std::vector<records::FileSyncMeta>& metas) override;
  client::ClientResult<void> delete_file_meta(const std::string& relationship_id,
                                              const std::string& path) override;
  client::ClientResult<void> delete_file_metas(const std::string& relationship_id,
                                               const std::vector<std::string>& paths) override;

 private:
  client::StateDb db_;
};

}  // namespace fenndb::sync

// A relationship's sync position across passes and restarts: the server root
// hash its last pull reached (SyncCheckpoint) and a pending move of its roots
// (SyncPathMigration), and the pull's ledger of failures (PullLedger). At most one of each per relationship; each is one
// pretty JSON document (keys in state_keys.h) that a store replaces whole.
//
// Gets never fail: an absent, unreadable or invalid document (or an id that
// cannot name a document) is none, the middle two logged. Writes refuse such
// an id with BadRequest (check_relationship_id) and report engine failures
// as Server errors: "failed to check existence of {key} in state database:
// {}", "failed to delete {key} from state database: {}", "failed to store
// {key} in state database: {}".
//
// Thread safety: any thread; no lock of their own (each store or delete is
// one engine call; set_path_migration is two).
#pragma once

#include <optional>
#include <string_view>

#include "client/state_db.h"
#include "records/state_records.h"

namespace fenndb::client {

std::optional<records::SyncCheckpoint> get_checkpoint(const StateDb& db, std::string_view relationship_id);
// Stored under the record's own relationship_id.
ClientResult<void> set_checkpoint(const StateDb& db, const records::SyncCheckpoint& checkpoint);
// Clearing an absent checkpoint is no error.
ClientResult<void> clear_checkpoint(const StateDb& db, std::string_view relationship_id);

// The pull's ledger of the relationship (PullLedger), stored and read like
// the checkpoint.
std::optional<records::PullLedger> get_pull_ledger(const StateDb& db, std::string_view relationship_id);
ClientResult<void> set_pull_ledger(const StateDb& db, const records::PullLedger& ledger);

std::optional<records::SyncPathMigration> get_path_migration(const StateDb& db,
                                                             std::string_view relationship_id);
// Clears the checkpoint first (its error is returned and nothing is
// written), then stores a migration made now. A pending migration's old
// remote root stays the old remote root (the server's files are still
// there); the local paths are this move's. The checkpoint stays cleared
// when the store fails.
ClientResult<void> set_path_migration(const StateDb& db, std::string_view relationship_id,
                                      std::string_view old_remote_path,
                                      std::string_view new_remote_path,
                                      std::string_view old_local_path,
                                      std::string_view new_local_path);
ClientResult<void> clear_path_migration(const StateDb& db, std::string_view relationship_id);

// The local root the relationship's last push found (SyncRootIdentity).
std::optional<records::SyncRootIdentity> get_root_identity(const StateDb& db, std::string_view relationship_id);
ClientResult<void> set_root_identity(const StateDb& db, const records::SyncRootIdentity& identity);
ClientResult<void> clear_root_identity(const StateDb& db, std::string_view relationship_id);

// Deletes the document at `key` when one is there.
ClientResult<void> delete_doc_if_present(const StateDb& db, std::string_view key);

// Unix milliseconds now.
int64_t now_unix_ms();

}  // namespace fenndb::client

/*
 * Keeps a relationship's sync records as JSON documents in the state database, under keys built
 * from its id. Reads give no record for an id that fails the check, while writes return the error
 * before changing anything. Clearing goes through one helper that accepts an absent document. Two
 * records are tied together: storing a path migration drops the checkpoint.
 */
#include "client/checkpoints.h"

#include <chrono>

#include "client/state_keys.h"

namespace fenndb::client {

// Wall-clock time, which can be set back; it suits stamps in records, not measuring how long
// something took.
int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ClientResult<void> delete_doc_if_present(const StateDb& db, std::string_view key) {
  // An absent document is success, but a failed existence check is returned as an error and not
  // taken for absence.
  if (!FENNDB_TRY(doc_exists(db, key))) return {};
  return delete_doc(db, key);
}

std::optional<records::SyncCheckpoint> get_checkpoint(const StateDb& db,
                                                      std::string_view relationship_id) {
  // The id is checked before a key is built from it; the caller sees a bad id as no checkpoint.
  if (!check_relationship_id(relationship_id).ok()) return std::nullopt;
  return get_json_doc_with<records::SyncCheckpoint>(db, checkpoint_key(relationship_id),
                                                    records::sync_checkpoint_from_json);
}

ClientResult<void> set_checkpoint(const StateDb& db, const records::SyncCheckpoint& checkpoint) {
  FENNDB_TRY(check_relationship_id(checkpoint.relationship_id));
  // A pass that reached no new root writes nothing: the stored time stays
  // that of the pass that first reached it.
  if (auto stored = get_checkpoint(db, checkpoint.relationship_id);
      stored && stored->remote_root_hash == checkpoint.remote_root_hash) {
    return {};
  }
  // Also reached when the stored document could not be read: it counts as none, so the new
  // checkpoint replaces it.
  return store_doc(db, checkpoint_key(checkpoint.relationship_id),
                   records::sync_checkpoint_to_json(checkpoint));
}

ClientResult<void> clear_checkpoint(const StateDb& db, std::string_view relationship_id) {
  FENNDB_TRY(check_relationship_id(relationship_id));
  return delete_doc_if_present(db, checkpoint_key(relationship_id));
}

std::optional<records::PullLedger> get_pull_ledger(const StateDb& db, std::string_view relationship_id) {
  if (!check_relationship_id(relationship_id).ok()) return std::nullopt;
  return get_json_doc<records::PullLedger>(db, pull_ledger_key(relationship_id));
}

// Unlike set_checkpoint, this compares nothing with the stored record and writes on each call.
ClientResult<void> set_pull_ledger(const StateDb& db, const records::PullLedger& ledger) {
  FENNDB_TRY(check_relationship_id(ledger.relationship_id));
  return store_json(db, pull_ledger_key(ledger.relationship_id), ledger);
}

std::optional<records::SyncPathMigration> get_path_migration(const StateDb& db,
                                                             std::string_view relationship_id) {
  if (!check_relationship_id(relationship_id).ok()) return std::nullopt;
  return get_json_doc_with<records::SyncPathMigration>(db, migration_key(relationship_id),
                                                       records::sync_path_migration_from_json);
}

ClientResult<void> set_path_migration(const StateDb& db, std::string_view relationship_id,
                                      std::string_view old_remote_path,
                                      std::string_view new_remote_path,
                                      std::string_view old_local_path,
                                      std::string_view new_local_path) {
  // A move not yet carried out leaves the server's files at its old remote
  // root: the next move starts from there, or every file would be uploaded
  // again and deleted instead of renamed.
  const auto pending = get_path_migration(db, relationship_id);
  // If A to B is still pending and B to C is asked for, the stored move is A to C. The view now
  // points into `pending`, which must stay alive until the record below has copied the text.
  if (pending) old_remote_path = pending->old_remote_path;
  // Also the id check of this function: a bad id merely reads as no pending move above and is
  // refused here. Clearing before storing means a failure between the two leaves no checkpoint of
  // the old roots beside the new move.
  FENNDB_TRY(clear_checkpoint(db, relationship_id));
  records::SyncPathMigration migration{std::string(relationship_id), std::string(old_remote_path),
                                       std::string(new_remote_path), std::string(old_local_path),
                                       std::string(new_local_path), now_unix_ms()};
  return store_doc(db, migration_key(relationship_id), records::sync_path_migration_to_json(migration));
}

// Once this is done, the next set_path_migration takes the old remote path it is given instead of
// an earlier one.
ClientResult<void> clear_path_migration(const StateDb& db, std::string_view relationship_id) {
  FENNDB_TRY(check_relationship_id(relationship_id));
  return delete_doc_if_present(db, migration_key(relationship_id));
}

std::optional<records::SyncRootIdentity> get_root_identity(const StateDb& db,
                                                         std::string_view relationship_id) {
  if (!check_relationship_id(relationship_id).ok()) return std::nullopt;
  return get_json_doc_with<records::SyncRootIdentity>(db, root_identity_key(relationship_id),
                                                      records::sync_root_identity_from_json);
}

// Replaces the earlier identity without comparing, so a caller that wants to detect a changed root
// must read the old one first.
ClientResult<void> set_root_identity(const StateDb& db, const records::SyncRootIdentity& identity) {
  FENNDB_TRY(check_relationship_id(identity.relationship_id));
  return store_doc(db, root_identity_key(identity.relationship_id),
                   records::sync_root_identity_to_json(identity));
}

ClientResult<void> clear_root_identity(const StateDb& db, std::string_view relationship_id) {
  FENNDB_TRY(check_relationship_id(relationship_id));
  return delete_doc_if_present(db, root_identity_key(relationship_id));
}

}  // namespace fenndb::client

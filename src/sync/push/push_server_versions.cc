/*
 * Folds each server diff into a map of path to hash, newest answer last, and tests a path's entry
 * against the hashes the push knows.
 */
#include "sync/push/push_server_versions.h"

#include "sync/chunk_codec.h"

namespace fenndb::sync {

client::ClientResult<void> ServerVersions::refresh(PushServer& server) {
  const records::RemoteSyncDiffResponse diff = FENNDB_TRY(server.sync_diff(since_));
  for (const auto* list : {&diff.changes.files_added, &diff.changes.files_modified}) {
    for (const auto& e : *list) hashes_[e.path] = e.hash;
  }
  for (const auto& e : diff.changes.files_deleted) hashes_[e.path] = "";
  // Moves on only after a successful diff, so a failed refresh leaves the same starting root.
  since_ = diff.root_hash;
  return {};
}

bool ServerVersions::holds_other_version(const std::string& path, const std::string& recorded,
                                        const std::string& local) const {
  auto it = hashes_.find(path);
  if (it == hashes_.end() || it->second.empty()) return false;
  // With recorded A and local B, a server hash C gives true; A or B gives false.
  return !same_hash(it->second, recorded) && !same_hash(it->second, local);
}

}  // namespace fenndb::sync

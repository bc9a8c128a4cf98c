/*
 * Folds the server's diffs since the last root hash into a map of known path hashes, which
 * holds_other_version then consults.
 */
#include "sync/push_server_versions.h"

#include "sync/chunk_codec.h"

namespace fenndb::sync {

client::ClientResult<std::map<std::string, std::string>> ServerVersions::refresh(PushServer& server) {
  const records::RemoteSyncDiffResponse diff = FENNDB_TRY(server.sync_diff(since_));
  std::map<std::string, std::string> found;
  for (const auto* list : {&diff.changes.files_added, &diff.changes.files_modified}) {
    for (const auto& e : *list) found[e.path] = e.hash;
  }
  // Applied last, so a path also listed as added or modified ends as deleted, marked by an empty
  // hash.
  for (const auto& e : diff.changes.files_deleted) found[e.path] = "";
  for (const auto& [path, hash] : found) hashes_[path] = hash;
  // Moved on after the merge, so a failed fetch leaves the starting point as it was.
  since_ = diff.root_hash;
  return found;
}

bool ServerVersions::holds_other_version(const std::string& path, const std::string& recorded,
                                        const std::string& local) const {
  auto it = hashes_.find(path);
  if (it == hashes_.end() || it->second.empty()) return false;
  return !same_hash(it->second, recorded) && !same_hash(it->second, local);
}

}  // namespace fenndb::sync

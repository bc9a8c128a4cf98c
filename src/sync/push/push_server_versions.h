// What the server changed under a relationship since its checkpoint, asked
// right before a push commits or deletes: a push must never replace or
// delete a server version that no pull has brought here.
//
// Each refresh asks for the diff from the root the last answer reached, so
// a pass of many batches reads each server change once. Without a
// checkpoint (a first pull cut short or failed, a checkpoint cleared) the
// first one lists the whole tree, and the records are what it is compared
// with. The push's own commits are noted as they land.
//
// Thread safety: one pass, one thread.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "client/client_error.h"
#include "sync/push/push_server.h"

namespace fenndb::sync {

class ServerVersions {
 public:
  explicit ServerVersions(std::optional<std::string> checkpoint_root) : since_(std::move(checkpoint_root)) {}

  client::ClientResult<void> refresh(PushServer& server);

  // The server's hash of `path` as last seen; "" when deleted or unchanged
  // since the checkpoint.
  std::string seen(const std::string& path) const {
    auto it = hashes_.find(path);
    return it == hashes_.end() ? std::string() : it->second;
  }

  // True when the server holds a version of `path` that is neither
  // `recorded` (what was last synced; "" for none) nor `local`. A server
  // deletion is no such version.
  bool holds_other_version(const std::string& path, const std::string& recorded, const std::string& local) const;

  void committed(const std::string& path, const std::string& hash) { hashes_[path] = hash; }

 private:
  std::optional<std::string> since_;
  std::map<std::string, std::string> hashes_;  // "" for a deleted path
};

}  // namespace fenndb::sync

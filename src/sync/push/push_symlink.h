// Pushing one local symbolic link: look at what the server holds at its
// path (not in a full scan), leave it alone when that link already has the
// same identity, otherwise create or update it.
//
// Thread safety: push_symlink may run on several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "client/client_error.h"
#include "sync/push/push_server.h"

namespace fenndb::sync {

struct QueuedSymlink {
  std::string remote_path;
  std::string target;     // as read, invalid UTF-8 replaced
  std::string link_hash;  // symlink_link_hash(remote_path, target)
  int64_t modified_ms = 0;
};

enum class SymlinkOutcome : uint8_t { kPushed, kAlreadyCurrent, kFailed };
struct SymlinkResult {
  QueuedSymlink item;
  SymlinkOutcome outcome = SymlinkOutcome::kFailed;
  std::optional<client::ClientError> error;  // set for kFailed (a Server error)
};

// "404 Not Found", "599 <unknown status code>".
std::string status_with_reason(uint16_t status);

SymlinkResult push_symlink(PushServer& server, QueuedSymlink item, bool full);

// The record of a link handled by the symlink phase.
records::FileSyncMeta synced_file_meta(const QueuedSymlink& link);

}  // namespace fenndb::sync

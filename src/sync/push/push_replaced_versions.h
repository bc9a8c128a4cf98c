// After a commit: the server versions it replaced that this client never
// saw.
//
// A commit carries no condition. A server write that lands between the
// push's last look at the server and its commit is replaced by the push's
// version without a conflict; only the path's history still holds it, as
// the version right before the commit's own. The driver (push_driver.h)
// puts such a version back at its path and keeps the local one aside, as it
// does for a server change seen before the commit.
//
// Thread safety: any thread (no state).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sync/push/push_server.h"

namespace fenndb::sync {

// One file a commit (or a direct upload) put on the server.
struct CommittedFile {
  std::string remote_path;
  std::string sent;      // the hash that went out
  std::string recorded;  // what was last synced; "" for none
  std::string seen;      // the server's hash as the push last saw it; "" for none
};

struct ReplacedVersion {
  ServerFileVersion version;
  // Nothing landed on the path after the commit: putting the version back
  // replaces only the push's own.
  bool commit_is_newest = false;
};

// From the path's history: the version right before the commit's own
// (the newest entry with the sent hash), when it is none the push knew of
// (recorded, seen or sent). Entries are ordered by their times when every
// one has a time, else taken oldest first as given. None when the history
// does not show the commit, or names no hashes.
std::optional<ReplacedVersion> replaced_unseen(std::vector<ServerFileVersion> history, const CommittedFile& file);

}  // namespace fenndb::sync

// The local folder walk of a push: every entry below the relationship's
// folder that is not a folder to descend into, depth first in the order the
// file system lists each folder, leaving out the folders of nested
// relationships. Only listings are read (no file is opened); a symlink or
// any other non-directory is listed, never entered, so a link cycle cannot
// make the walk loop.
//
// Thread safety: runs on one thread; `found` is the only shared state.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "client/client_error.h"

namespace fenndb::sync {

// An entry's own metadata (links not followed), or the errno of reading it.
struct WalkedStat {
  int error = 0;
  mode_t mode = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
};

// Every entry below `root` (its native path text: a path object per entry
// would hold its parsed components too) counted in `found`. With `stats`,
// also each entry's own metadata, read through the listing's open folder
// (no path lookup per entry), at the same index.
// Fails with Io (the system's error) when any folder cannot be listed; the
// whole walk fails then, nothing of it is used.
client::ClientResult<std::vector<std::string>> walk_local_tree(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& excluded,
    std::atomic<uint64_t>& found, std::vector<WalkedStat>* stats = nullptr);

// lstat of `path` as an WalkedStat.
WalkedStat stat_entry(const std::string& path);

}  // namespace fenndb::sync

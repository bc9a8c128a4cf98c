// The local folder walk of a push: every entry below the relationship's
// folder that is not a folder to descend into, depth first in the order the
// file system lists each folder, leaving out the folders of nested
// relationships. Only listings are read (no file is opened); a symlink or
// any other non-directory is listed, never entered, so a link cycle cannot
// make the walk loop.
//
// Thread safety: runs on one thread; `found` is the only shared state.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "client/client_error.h"

namespace fenndb::sync {

// Every entry below `root` (its native path text: a path object per entry
// would hold its parsed components too) counted in `found`.
// Fails with Io (the system's error) when any folder cannot be listed; the
// whole walk fails then, nothing of it is used.
client::ClientResult<std::vector<std::string>> walk_local_tree(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& excluded,
    std::atomic<uint64_t>& found);

}  // namespace fenndb::sync

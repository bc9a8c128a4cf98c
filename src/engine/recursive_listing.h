// list_directory_recursive: a directory of the file tree and, if asked,
// everything below it, as flat records that carry each child's full path.
//
//   normalise -> list_directory (root) -> walk depth first: files and
//   symlinks are results; a subdirectory is descended right where it is met
//   (depth permitting), or is itself a result when the depth asked is 0
//
// Each level is read with list_directory, so stale children and damaged
// B-tree branches are handled (and warned about) as there, once per listed
// directory.
//
// Thread safety: reads only, as list_directory; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage_engine.h"
#include "platform/bytes.h"

namespace fenndb::engine {

// Depth: 0 lists the directory alone and reports its subdirectories as
// results; -1 descends without limit; N > 0 descends N levels. Any depth
// below -1 lists only the files and symlinks of the directory itself.
constexpr int32_t kUnlimitedDepth = -1;

// One result of the listing.
struct ListingEntry {
  std::string path;  // full path: "/" + name under the root, else dir + "/" + name
  std::string name;  // the child's name as stored
  Bytes hash;        // the child entry's hash
  std::optional<std::string> content_type;
  std::optional<std::string> target;  // a symlink's target, when its record reads
  uint64_t size = 0;
  int64_t created_at = 0;  // ms since 1970-01-01 UTC
  int64_t updated_at = 0;  // ms since 1970-01-01 UTC
  uint8_t entry_type = 0;  // 2 file, 3 directory, 8 symlink

  bool operator==(const ListingEntry&) const = default;
};

// The children of `path` (any form normalize_path accepts) and, by `depth`,
// of its subdirectories, depth first, each directory's children in
// list_directory order. Unless the depth is 0, directories are never
// results themselves. `pattern` keeps only the children for which
// pattern_matches_child holds (listing_pattern.h). `limit` stops the walk,
// without error, once that many results are held (0: none).
//
// Errors end the call and no partial list is returned: NotFound (and the
// other errors) of list_directory for the root or any descended
// subdirectory; InvalidEntryType for a child of type 0 or above 8. Children
// of types 1 and 4 to 7 are passed over. A symlink whose record cannot be
// read is listed without a target.
EngineResult<std::vector<ListingEntry>> list_directory_recursive(
    StorageEngine& engine, std::string_view path, int32_t depth,
    std::optional<std::string_view> pattern, std::optional<uint64_t> limit);

}  // namespace fenndb::engine

// The temporary files of pulled files: their names, and the removal of the
// ones a pass left when it was cut short.
//
// A temporary file lies in its target's folder (so the rename that puts it
// in place stays within one file system) under a name of fixed length,
//   ".fenndb-pull-" <16 lower-case hex digits> ".tmp"
// the digits being the first 8 bytes of the BLAKE3 digest of the target's
// name. Every name that fits the folder can then be pulled, and the same
// target always gets the same temporary name. Frozen: the push walk leaves
// such names out, and a pass clears what an earlier one left.
//
// Thread safety: pure functions, except sweep_pull_temps (file system).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rooted_dir.h"

namespace fenndb::sync {

inline constexpr std::string_view kPullTempPrefix = ".fenndb-pull-";
inline constexpr std::string_view kPullTempEnd = ".tmp";
// What older versions appended to the whole target name.
inline constexpr std::string_view kLegacyPullTempSuffix = ".fenndb-pull.tmp";

std::string pull_temp_name(std::string_view target_name);

// True for a name pull_temp_name gives, and for an older
// "<name>.fenndb-pull.tmp".
bool is_pull_temp_name(std::string_view name);

// Removes every regular file under `root` whose name is a pull temporary
// name, never entering or removing through a link, and leaving out the
// folders `excluded` (relative to `root`: those of nested relationships,
// whose own passes may be writing). Folders that cannot be listed are
// passed over. Returns the number removed.
uint64_t sweep_pull_temps(const Dir& root, const std::vector<std::string>& excluded);

}  // namespace fenndb::sync

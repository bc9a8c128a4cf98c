// Where an emergency spill goes and how much of the log it may copy: the
// candidate base folders, the spill folder's own name, and the two
// environment variables that steer it.
//
//   FENNDB_EMERGENCY_SPILL_DIR            first base folder, when set, valid
//                                         UTF-8 and not only white space; the
//                                         untrimmed value is the path
//   FENNDB_EMERGENCY_WAL_SPILL_MAX_BYTES  most log bytes copied; 0 = no limit;
//                                         default 4 GiB
//
// The environment is read on every call. Plain functions; thread safe as
// long as no thread changes the environment at the same time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenndb::engine {

inline constexpr const char* kSpillDirVariable = "FENNDB_EMERGENCY_SPILL_DIR";
inline constexpr const char* kWalSpillMaxVariable = "FENNDB_EMERGENCY_WAL_SPILL_MAX_BYTES";
inline constexpr uint64_t kDefaultWalSpillMaxBytes = uint64_t{4} << 30;

// The candidate base folders, in order, each listed once (a path equal to an
// earlier one is dropped):
//   1. FENNDB_EMERGENCY_SPILL_DIR, when usable;
//   2. the user's state folder + FennDB/emergency-spill, or, when there is no
//      state folder, the user's data folder + FennDB/emergency-spill
//      (platform/known_folders.h);
//   3. the temporary folder + fenndb-emergency-spill.
std::vector<std::filesystem::path> emergency_spill_base_dirs();
// The same with `first` in place of FENNDB_EMERGENCY_SPILL_DIR when given.
std::vector<std::filesystem::path> emergency_spill_base_dirs(
    const std::optional<std::filesystem::path>& first);

// FENNDB_EMERGENCY_WAL_SPILL_MAX_BYTES: an unsigned decimal that fits in 64
// bits with an optional leading "+". Anything else (missing, empty, not
// UTF-8, a sign alone, "-", white space, overflow) gives the 4 GiB default.
uint64_t wal_spill_max_bytes();
// The same rule over a given value (none = unset).
uint64_t parse_wal_spill_max_bytes(std::optional<std::string_view> value);

// Each character that is not an ASCII letter or digit, "-" or "." becomes
// one "_"; an empty result is "unknown". REQUIRES: `text` is valid UTF-8.
std::string sanitize_spill_name(std::string_view text);

// "{name}-{millis}-{pid}", name being the sanitised final component of the
// database path, or "unknown-db" without a path or a final component.
std::string spill_directory_name(const std::optional<std::filesystem::path>& db_path,
                                 int64_t millis, int64_t pid);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The display text of a path: its bytes, invalid sequences replaced.
inline std::string display_path(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace fenndb::engine

// Engine paths: the one normal form every key is derived from, and the small
// questions asked of a path (parent, last segment, system or index-excluded).
// All functions are pure and accept any text.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace fenndb::engine {

// Frozen: the engine's own directories.
constexpr std::string_view kSystemDir = "/.fenndb-system";
constexpr std::string_view kConfigDir = "/.fenndb-config";

// Removes NULs, trims Unicode white space at both ends, drops empty and "."
// segments, lets ".." drop the segment before it (never above the root), and
// returns "/" + the kept segments joined by "/" ("/" when none is kept).
// Backslashes are ordinary characters.
std::string normalize_path(std::string_view path);

// The normalised path without its last segment; "/" for a path directly
// under the root; none for the root.
std::optional<std::string> parent_path(std::string_view path);

// The last segment of `path` after trimming white space and trailing "/";
// none when nothing is left. Does not normalise: pass a normalised path.
std::optional<std::string> file_name(std::string_view path);

// True for "/.fenndb-system", "/.fenndb-config" and every path below them
// (after normalising).
bool is_system_path(std::string_view path);

// True when any segment of the normalised path is ".fenndb-indexes",
// ".fenndb-config" or ".fenndb-logs": such paths are never field-indexed.
bool is_index_excluded_path(std::string_view path);

// `text` without the Unicode White_Space characters at both ends.
std::string_view trim_unicode_space(std::string_view text);

// Orders normalised folder paths deepest first, the root last, so that a
// folder is rewritten only after every touched folder below it has handed it
// its new entry.
struct DeepestFirst {
  bool operator()(const std::string& a, const std::string& b) const {
    const auto depth = [](const std::string& p) -> long {
      return p == "/" ? 0 : std::ranges::count(p, '/');
    };
    const auto da = depth(a), db = depth(b);
    return da != db ? da > db : a < b;
  }
};

}  // namespace fenndb::engine

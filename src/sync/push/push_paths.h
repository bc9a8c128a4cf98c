// Paths of the push: how a local entry becomes a remote path (today's form,
// the form older clients wrote with native separators, the form before a
// pending move of the relationship's roots), the prefix tests on whole
// components, the percent-encoding of a remote path in a URL and the identity
// hash of a symbolic link.
//
// Remote paths are text with "/" as the only separator. Local paths are text
// in a PathStyle given as a parameter: kPosix ("/" separates, a backslash is a
// name character) or kWindows ("/" and "\" separate, an optional drive "C:"
// or UNC "\\server\share" prefix whose drive letter compares without case).
// The Windows style exists so paths written on Windows stay testable here.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/state_records.h"

namespace fenndb::sync {

enum class PathStyle : uint8_t { kPosix, kWindows };
inline constexpr PathStyle kNativePathStyle = PathStyle::kPosix;

// A local path split into its parts. `prefix` is the drive or UNC prefix
// (Windows only, else empty); `rooted` says a separator follows it; the
// components keep ".." but drop empty and "." ones.
struct LocalPathParts {
  std::string prefix;
  bool rooted = false;
  std::vector<std::string> components;
};
LocalPathParts split_local_path(std::string_view path, PathStyle style);

// True when `path` lies at or below `root`, compared by whole components
// (drive letters without case, everything else exactly).
bool local_path_starts_with(std::string_view path, std::string_view root, PathStyle style);

// The text of `path` below `root` when it is plain: a POSIX path that
// begins with the root's own text and continues with non-empty components
// other than "." joined by single separators, as a folder walk makes them.
// Its components are then those of local_relative_components, and
// trim_remote_root(r) + "/" + the text is their join_remote_path with r.
// Otherwise nothing, and the general functions decide.
std::optional<std::string_view> plain_relative_text(std::string_view path, std::string_view root, PathStyle style);

// The components of `path` below `root`, or nullopt when it does not lie at
// or below it. An empty list means the path is the root itself.
std::optional<std::vector<std::string>> local_relative_components(std::string_view path,
                                                                  std::string_view root,
                                                                  PathStyle style);

// The native text of relative components: joined with "\" (Windows) or "/".
std::string relative_text(const std::vector<std::string>& components, PathStyle style);

// `root` without its trailing "/" characters ("/" becomes empty).
std::string_view trim_remote_root(std::string_view root);

// "{root}/{components joined by /}"; "." dropped, ".." kept as text.
std::string join_remote_path(const std::vector<std::string>& relative, std::string_view root);

// "{root}/{relative text}" when it differs from join_remote_path, else nullopt.
std::optional<std::string> legacy_remote_path(const std::vector<std::string>& relative,
                                              std::string_view root, PathStyle style);

// Where a local file of the new layout lived on the server before the
// pending migration, or nullopt.
std::optional<std::string> remote_path_for_local(std::string_view local_path,
                                                 const records::SyncPathMigration& migration,
                                                 PathStyle style);

// True when `path` equals the trimmed root or begins with it followed by "/".
bool is_same_or_under(std::string_view path, std::string_view root);

// Every byte except A-Z a-z 0-9 - . _ ~ / as "%XX" (upper-case hex), so the
// server receives exactly `path` (no "#", "?" or "%" read as syntax).
std::string percent_encode_path(std::string_view path);

// The identity of a symbolic link: BLAKE3 of "symlinkid:", the remote path,
// one zero byte and the normalised target, as 64 lower-case hex digits.
std::string symlink_link_hash(std::string_view remote_path, std::string_view target);
// The target with NULs removed, white space trimmed and "/"-segments
// normalised ("", "." dropped; ".." removes the previous one); always begins
// with "/". A backslash is an ordinary character.
std::string normalize_link_target(std::string_view target);

}  // namespace fenndb::sync

// Path, filter and nesting helpers shared by the pull and the push: which
// server paths belong to a relationship, where they go in its local folder,
// and which names its filter lets through.
//
// Server paths and relationship roots are "/"-separated texts. A root is
// compared at a path-component boundary everywhere here: "/docs" owns
// "/docs" and "/docs/a", never "/docs2/a".
//
// Thread safety: pure functions without shared state (modified_time_ms reads
// the file system).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_error.h"
#include "platform/result.h"
#include "records/config_records.h"

namespace fenndb::sync {

// True when `name` passes the relationship's filter: patterns separated by
// ",", each trimmed of white space, empty ones dropped; "!pattern" excludes.
// Any matching exclusion refuses the name; otherwise, when inclusions exist,
// one must match. No filter, an empty one or one of only commas and blanks
// lets every name through. Each pattern is a glob over the whole name.
bool matches_filter(std::string_view name, const std::optional<std::string>& filter);

// The root of a relationship's remote path: without its trailing "/"s, so
// "/" gives "" and "/docs/" gives "/docs".
std::string_view remote_root(std::string_view remote_path);

// True when `path` is `root` itself or lies below it, at a component
// boundary (both as stored; trailing "/"s of the root are ignored; the empty
// root "/" holds every path).
bool path_within(std::string_view path, std::string_view root);

// True when `path` lies within any of `roots` (path_within).
bool within_any(std::string_view path, const std::vector<std::string>& roots);

// Why a server path has no place in the local folder.
enum class PathRefusal : uint8_t {
  kOutsideRoot,  // not below the relationship's remote root: not ours
  kRoot,         // the root itself: would be the folder
  kDotDot,       // a ".." component would climb out of the folder
  kAbsolute,     // the remainder reads as an absolute path
  kNul,          // a NUL byte cannot name a local file
};
std::string_view path_refusal_text(PathRefusal r);

// Where a server path goes. `relative` is the remainder below the root
// (leading "/"s removed, "/"-separated, never empty, never climbing out);
// `local` is the local folder joined with it.
struct LocalPlace {
  std::string relative;
  std::filesystem::path local;
};

// Maps `remote` below the relationship's `remote_path` into `local_root`.
// Paths outside the root are refused (kOutsideRoot) rather than written
// under their full text; so are the root itself, ".." components, absolute
// remainders and NUL bytes.
Result<LocalPlace, PathRefusal> remote_to_local_path(std::string_view remote,
                                                     std::string_view remote_path,
                                                     const std::filesystem::path& local_root);

// The same mapping as a plain path, for callers that only need the result.
Result<std::filesystem::path, PathRefusal> local_path_for_remote(
    std::string_view remote, std::string_view remote_path, const std::filesystem::path& local_root);

// The remote roots of the other relationships of `rel`'s connection that lie
// strictly below `rel`'s root (component boundary), in list order, as stored.
std::vector<std::string> collect_nested_roots(const records::SyncRelationship& rel,
                                              const std::vector<records::SyncRelationship>& all);

// The local folders of the other relationships of `rel`'s connection that
// lie strictly inside `rel`'s folder, compared by path components.
std::vector<std::filesystem::path> collect_nested_local_roots(
    const records::SyncRelationship& rel, const std::vector<records::SyncRelationship>& all);

// The last component of a server path ("" for "/" or a trailing "..").
std::string_view remote_name(std::string_view remote);

// A local path as messages show it: in double quotes, with backslash, quote
// and non-printable bytes escaped ("\n", "\t", "\u{1b}" style).
std::string quoted_path(const std::filesystem::path& p);

// The file's modification time in Unix milliseconds (links followed); Io
// when it cannot be read or lies before 1970.
client::ClientResult<int64_t> modified_time_ms(const std::filesystem::path& p);

}  // namespace fenndb::sync

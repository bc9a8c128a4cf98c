/*
 * Decides by text alone which names a filter admits and where a server path lands in a local
 * folder; only modified_time_ms asks the file system. matches_filter cuts the filter into pieces,
 * trims them with the UTF-8 helpers and leaves the matching to glob_match. remote_to_local_path
 * and collect_nested_roots both build on remote_root and path_within, so a change to those two
 * shifts what is mapped and what counts as nested together.
 */
#include "sync/sync_paths.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/glob_match.h"
#include "platform/log_text.h"

namespace fenndb::sync {

namespace {

// Decodes one UTF-8 code point at `s[i]`; a malformed byte stands for itself.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the sequence length; 0 marks a continuation byte or another byte that
  // cannot start a sequence.
  int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return b;
  }
  // The shift keeps just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or
  // four bytes. E2 80 83 starts as 2, becomes 0x80 and ends as 0x2003, a space.
  char32_t c = n == 1 ? b : b & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb >> 6) != 0x2) {
      len = 1;
      return b;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  len = static_cast<size_t>(n);
  return c;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// One forward pass, since code points vary in length. `begin` stays at s.size() until the first
// non-blank, and `end` moves past each one: " a b " gives 1 and 4, so "a b". The result is a view
// into `s`.
std::string_view trim_unicode_space(std::string_view s) {
  size_t begin = s.size(), end = 0, len = 0;
  for (size_t i = 0; i < s.size(); i += len) {
    if (is_unicode_space(decode_at(s, i, len))) continue;
    if (begin == s.size()) begin = i;
    end = i + len;
  }
  return begin == s.size() ? std::string_view{} : s.substr(begin, end - begin);
}

std::string_view strip_leading_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

}  // namespace

// An exclusion wins wherever it stands, so the loop goes on after an inclusion has matched:
// "*.txt,!a*" refuses "a.txt" at the second piece. With exclusions alone, `any_inclusion` stays
// false and whatever they do not match passes.
bool matches_filter(std::string_view name, const std::optional<std::string>& filter) {
  if (!filter || filter->empty()) return true;
  bool any_inclusion = false;
  bool included = false;
  std::string_view rest = *filter;
  while (true) {
    const size_t comma = rest.find(',');
    std::string_view piece = trim_unicode_space(rest.substr(0, comma));
    if (!piece.empty()) {
      if (piece.front() == '!') {
        if (glob_match(trim_unicode_space(piece.substr(1)), name)) return false;
      } else {
        any_inclusion = true;
        if (!included && glob_match(piece, name)) included = true;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return !any_inclusion || included;
}

// Returns a view into the argument, which must outlive it.
std::string_view remote_root(std::string_view remote_path) {
  while (!remote_path.empty() && remote_path.back() == '/') remote_path.remove_suffix(1);
  return remote_path;
}

bool path_within(std::string_view path, std::string_view root) {
  root = remote_root(root);
  if (root.empty()) return true;
  if (!path.starts_with(root)) return false;
  // The size test comes first, so the byte after the root is read only when `path` is longer than
  // the root.
  return path.size() == root.size() || path[root.size()] == '/';
}

bool within_any(std::string_view path, const std::vector<std::string>& roots) {
  for (const auto& r : roots)
    if (path_within(path, r)) return true;
  return false;
}

std::string_view path_refusal_text(PathRefusal r) {
  switch (r) {
    case PathRefusal::kOutsideRoot: return "outside the relationship's remote path";
    case PathRefusal::kRoot: return "the relationship's root itself";
    case PathRefusal::kDotDot: return "has a \"..\" component";
    case PathRefusal::kAbsolute: return "is an absolute path";
    case PathRefusal::kNul: return "contains a NUL byte";
  }
  return "refused";
}

Result<LocalPlace, PathRefusal> remote_to_local_path(std::string_view remote,
                                                     std::string_view remote_path,
                                                     const std::filesystem::path& local_root) {
  // Tested first: a file system call would end the name at the NUL and so reach a different file.
  if (remote.find('\0') != std::string_view::npos) return PathRefusal::kNul;
  const std::string_view root = remote_root(remote_path);
  if (!path_within(remote, root)) return PathRefusal::kOutsideRoot;
  // path_within has shown that `remote` is at least as long as `root`, so substr cannot throw. The
  // slashes must go because joining an absolute path would replace `local_root`. "/docs//a/b"
  // under "/docs/" leaves "a/b".
  const std::string_view rest = strip_leading_slashes(remote.substr(root.size()));
  if (rest.empty()) return PathRefusal::kRoot;
  // After the leading "/"s are gone nothing here reads as absolute on this
  // platform; the check stays so the rule is stated where it is enforced.
  if (std::filesystem::path(std::string(rest)).has_root_path()) return PathRefusal::kAbsolute;
  std::string_view scan = rest;
  bool only_dots = true;
  while (true) {
    const size_t slash = scan.find('/');
    const std::string_view part = scan.substr(0, slash);
    // Only a whole component counts: "a..b" is an ordinary name, "a/../b" is refused even though
    // it would stay inside the folder.
    if (part == "..") return PathRefusal::kDotDot;
    if (!part.empty() && part != ".") only_dots = false;
    if (slash == std::string_view::npos) break;
    scan.remove_prefix(slash + 1);
  }
  if (only_dots) return PathRefusal::kRoot;  // "docs/./" names the folder itself
  LocalPlace place{std::string(rest), local_root / std::string(rest)};
  return place;
}

Result<std::filesystem::path, PathRefusal> local_path_for_remote(
    std::string_view remote, std::string_view remote_path, const std::filesystem::path& local_root) {
  auto place = remote_to_local_path(remote, remote_path, local_root);
  if (!place) return place.error();
  return std::move(place->local);
}

std::vector<std::string> collect_nested_roots(const records::SyncRelationship& rel,
                                              const std::vector<records::SyncRelationship>& all) {
  std::vector<std::string> out;
  const std::string_view own = remote_root(rel.remote_path);
  for (const auto& other : all) {
    if (other.id == rel.id || other.remote_connection_id != rel.remote_connection_id) continue;
    const std::string_view theirs = remote_root(other.remote_path);
    // The size test makes this strict: relationships with the same root do not nest in each other.
    // Under the root "/", which becomes "", each other root that is not empty counts.
    if (theirs.size() > own.size() && path_within(theirs, own)) out.push_back(other.remote_path);
  }
  return out;
}

std::vector<std::filesystem::path> collect_nested_local_roots(
    const records::SyncRelationship& rel, const std::vector<records::SyncRelationship>& all) {
  std::vector<std::filesystem::path> out;
  // Normalizing works on the text alone: "/s/x/../a" becomes "/s/a", but symbolic links are not
  // resolved.
  const auto own = std::filesystem::path(rel.local_path).lexically_normal();
  for (const auto& other : all) {
    if (other.id == rel.id || other.remote_connection_id != rel.remote_connection_id) continue;
    const auto theirs = std::filesystem::path(other.local_path).lexically_normal();
    // Component-wise: trailing separators give an empty last component.
    auto a = own.begin(), b = theirs.begin();
    auto skip_empty_end = [](std::filesystem::path::iterator it, std::filesystem::path::iterator end) {
      return it != end && it->empty() && std::next(it) == end;
    };
    bool prefix = true;
    // Both paths advance in step until `own` is used up. For "/s/a/" and "/s/a/b" that leaves `b`
    // at component "b", so the other folder is longer and nested; for "/s/a" nothing is left, so
    // it is not.
    for (; a != own.end() && !skip_empty_end(a, own.end()); ++a, ++b) {
      if (b == theirs.end() || skip_empty_end(b, theirs.end()) || *a != *b) {
        prefix = false;
        break;
      }
    }
    const bool longer = b != theirs.end() && !skip_empty_end(b, theirs.end());
    if (prefix && longer) out.emplace_back(other.local_path);
  }
  return out;
}

std::string_view remote_name(std::string_view remote) {
  while (!remote.empty() && remote.back() == '/') remote.remove_suffix(1);
  const size_t slash = remote.rfind('/');
  // A text without any slash is its own name.
  const std::string_view name = slash == std::string_view::npos ? remote : remote.substr(slash + 1);
  if (name == "..") return {};
  return name;
}

std::string quoted_path(const std::filesystem::path& p) { return quoted_text(p.native()); }

client::ClientResult<int64_t> modified_time_ms(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return client::ClientError::io(IoError::from_errno(errno));
  // Testing the seconds is enough: half a second before 1970 is stored as -1 s plus 500,000,000
  // ns.
  if (st.st_mtim.tv_sec < 0)
    return client::ClientError::io("system time error: second time provided was later than self");
  // Widened before multiplying, so a narrow time_t cannot overflow. Nanoseconds are cut, not
  // rounded: 12 s and 345,678,901 ns give 12345.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace fenndb::sync

#include "sync/push/push_paths.h"

#include <algorithm>
#include <cctype>

#include "platform/blake3.h"
#include "platform/bytes.h"

namespace fenndb::sync {
namespace {

bool is_separator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

bool is_drive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]));
}

// Splits off a Windows prefix: "C:" or "\\server\share".
size_t windows_prefix_length(std::string_view p) {
  if (is_drive(p)) return 2;
  if (p.size() >= 2 && is_separator(p[0], PathStyle::kWindows) && is_separator(p[1], PathStyle::kWindows)) {
    size_t i = 2;
    for (int part = 0; part < 2; ++part) {
      while (i < p.size() && !is_separator(p[i], PathStyle::kWindows)) ++i;
      if (part == 0 && i < p.size()) ++i;
    }
    return i;
  }
  return 0;
}

bool prefix_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (is_drive(a) && is_drive(b) && a.size() == 2) {
    return std::tolower(static_cast<unsigned char>(a[0])) == std::tolower(static_cast<unsigned char>(b[0]));
  }
  return a == b;
}

// Unicode White_Space code points, for the trimming of link targets.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the UTF-8 sequence at s[i] (lenient: a bad byte is one code point
// that is never white space).
char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  char32_t v = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = n;
  return n == 1 && c >= 0x80 ? 0xFFFD : v;
}

std::string_view trim_unicode_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    if (!is_unicode_space(decode_at(s, start, &len))) break;
    start += len;
  }
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    size_t len;
    bool space = is_unicode_space(decode_at(s, i, &len));
    i += len;
    if (!space) end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace

LocalPathParts split_local_path(std::string_view path, PathStyle style) {
  LocalPathParts parts;
  if (style == PathStyle::kWindows) {
    size_t n = windows_prefix_length(path);
    parts.prefix = std::string(path.substr(0, n));
    path.remove_prefix(n);
  }
  parts.rooted = !path.empty() && is_separator(path[0], style);
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && !is_separator(path[j], style)) ++j;
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") parts.components.emplace_back(c);
    i = j + 1;
  }
  return parts;
}

std::optional<std::vector<std::string>> local_relative_components(std::string_view path,
                                                                  std::string_view root,
                                                                  PathStyle style) {
  // The usual case, a path made of the root's own text and a separator:
  // only the rest needs splitting. (Windows prefixes can make a path whose
  // text begins with the root's lie elsewhere.)
  if (style == PathStyle::kPosix && !root.empty() && path.size() > root.size() && path.starts_with(root) &&
      (root.back() == '/' || path[root.size()] == '/')) {
    return split_local_path(path.substr(root.size()), style).components;
  }
  LocalPathParts p = split_local_path(path, style);
  LocalPathParts r = split_local_path(root, style);
  if (!prefix_equal(p.prefix, r.prefix) || p.rooted != r.rooted) return std::nullopt;
  if (p.components.size() < r.components.size()) return std::nullopt;
  for (size_t i = 0; i < r.components.size(); ++i) {
    if (p.components[i] != r.components[i]) return std::nullopt;
  }
  return std::vector<std::string>(p.components.begin() + static_cast<ptrdiff_t>(r.components.size()),
                                  p.components.end());
}

std::optional<std::string_view> plain_relative_text(std::string_view path, std::string_view root, PathStyle style) {
  if (style != PathStyle::kPosix || root.empty() || !path.starts_with(root)) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  if (root.back() != '/') {
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  for (size_t i = 0; i <= rest.size();) {
    const size_t j = std::min(rest.find('/', i), rest.size());
    const std::string_view c = rest.substr(i, j - i);
    if (c.empty() || c == ".") return std::nullopt;
    i = j + 1;
  }
  return rest;
}

bool local_path_starts_with(std::string_view path, std::string_view root, PathStyle style) {
  return local_relative_components(path, root, style).has_value();
}

std::string relative_text(const std::vector<std::string>& components, PathStyle style) {
  std::string out;
  for (const auto& c : components) {
    if (!out.empty()) out += style == PathStyle::kWindows ? '\\' : '/';
    out += c;
  }
  return out;
}

std::string_view trim_remote_root(std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return root;
}

std::string join_remote_path(const std::vector<std::string>& relative, std::string_view root) {
  std::string out(trim_remote_root(root));
  out += '/';
  bool first = true;
  for (const auto& c : relative) {
    if (c.empty() || c == ".") continue;
    if (!first) out += '/';
    out += c;
    first = false;
  }
  return out;
}

std::optional<std::string> legacy_remote_path(const std::vector<std::string>& relative,
                                              std::string_view root, PathStyle style) {
  std::string legacy(trim_remote_root(root));
  legacy += '/';
  legacy += relative_text(relative, style);
  if (legacy == join_remote_path(relative, root)) return std::nullopt;
  return legacy;
}

std::optional<std::string> remote_path_for_local(std::string_view local_path,
                                                 const records::SyncPathMigration& migration,
                                                 PathStyle style) {
  if (auto rest = local_relative_components(local_path, migration.old_local_path, style)) {
    return join_remote_path(*rest, migration.old_remote_path);
  }
  auto rest = local_relative_components(local_path, migration.new_local_path, style);
  if (!rest) return std::nullopt;
  LocalPathParts old_parts = split_local_path(migration.old_local_path, style);
  if (old_parts.components.empty() || rest->empty() || rest->front() != old_parts.components.back()) {
    return std::nullopt;
  }
  rest->erase(rest->begin());
  return join_remote_path(*rest, migration.old_remote_path);
}

bool is_same_or_under(std::string_view path, std::string_view root) {
  std::string_view r = trim_remote_root(root);
  if (path == r) return true;
  return path.size() > r.size() && path.substr(0, r.size()) == r && path[r.size()] == '/';
}

std::string percent_encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string normalize_link_target(std::string_view target) {
  std::string no_nul;
  for (char c : target) {
    if (c != '\0') no_nul += c;
  }
  std::string_view t = trim_unicode_space(no_nul);
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i <= t.size()) {
    size_t j = t.find('/', i);
    if (j == std::string_view::npos) j = t.size();
    std::string_view seg = t.substr(i, j - i);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : kept) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

std::string symlink_link_hash(std::string_view remote_path, std::string_view target) {
  static constexpr uint8_t kZero = 0;
  std::string normalized = normalize_link_target(target);
  Hash32 h = blake3({as_bytes(std::string_view("symlinkid:")), as_bytes(remote_path), ByteView(&kZero, 1),
                     as_bytes(normalized)});
  return to_hex(h);
}

}  // namespace fenndb::sync

/*
 * Brings path text into one form and answers questions about it. normalize_path returns early for
 * input already in that form; otherwise it drops NULs, trims Unicode white space at both ends and
 * resolves the segments with a stack. parent_path and the two path tests work on its result.
 * file_name works on the trimmed text alone, so it neither resolves dot segments nor drops NULs.
 */
#include "engine/path_utils.h"

#include <cstdint>
#include <vector>

namespace fenndb::engine {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence of exactly `len` bytes at
// `s[i]`, or a value that is not white space when it is not well formed.
char32_t decode_exact(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  // One past the last Unicode code point, so it matches nothing in is_white_space.
  constexpr char32_t kNone = 0x110000;
  if (len == 1) return b(0) < 0x80 ? b(0) : kNone;
  // Leads 0xC0 and 0xC1 could only start overlong forms. The bytes C2 A0 give (2 << 6) | 0x20 =
  // 0xA0, the no-break space.
  if (len == 2 && b(0) >= 0xC2 && b(0) <= 0xDF && cont(1))
    return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (len == 3 && (b(0) & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    char32_t c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return c >= 0x800 ? c : kNone;  // an overlong form is no character
  }
  return kNone;  // four-byte characters are never white space
}

// Returns 0 for continuation bytes and four-byte leads, which ends the forward trim, as neither
// can start a white space character.
size_t lead_width(uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 0;
}

std::string without_nuls(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c != '\0') out.push_back(c);
  }
  return out;
}

// Whether `path` is already what normalize_path makes of it: "/" and
// segments, none empty, "." or "..", no NUL, nothing to trim at the end.
bool already_normal(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return false;
  const auto last = static_cast<uint8_t>(path.back());
  // A last byte of 0x80 or more may belong to a Unicode space, so such a path takes the full route
  // even if nothing is trimmed there. The front needs no such test, since it is '/'.
  if (last >= 0x80 || last == '/' || last == ' ' || (last >= 0x09 && last <= 0x0D)) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  for (size_t seg = 1; seg <= path.size();) {
    size_t end = path.find('/', seg);
    if (end == std::string_view::npos) end = path.size();
    const size_t len = end - seg;
    if (len == 0) return false;
    // Only the exact segments "." and ".." are refused; "..." and ".a" are ordinary names.
    if (len <= 2 && path[seg] == '.' && (len == 1 || path[seg + 1] == '.')) return false;
    seg = end + 1;
  }
  return true;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t w = lead_width(static_cast<uint8_t>(text[begin]));
    if (w == 0 || begin + w > text.size() || !is_white_space(decode_exact(text, begin, w))) break;
    begin += w;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    // Steps back over continuation bytes to the lead, at most three bytes in all. For "a" followed
    // by C2 A0, start moves from 2 to 1, the two bytes decode to 0xA0, and end becomes 1.
    while (start > begin && end - start < 3 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80)
      --start;
    if (!is_white_space(decode_exact(text, start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string normalize_path(std::string_view path) {
  if (already_normal(path)) return std::string(path);
  // NULs go first, since one after a trailing space would hide that space from the trim.
  const std::string clean = without_nuls(path);
  std::string_view rest = trim_unicode_space(clean);
  std::vector<std::string_view> kept;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // "/a/./b/../c" becomes "/a/c". At the root there is nothing to pop, so "/../x" becomes "/x".
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (kept.empty()) return "/";
  std::string out;
  out.reserve(clean.size() + 1);
  for (std::string_view seg : kept) {
    out.push_back('/');
    out.append(seg);
  }
  return out;
}

std::optional<std::string> parent_path(std::string_view path) {
  std::string norm = normalize_path(path);
  if (norm == "/") return std::nullopt;
  size_t slash = norm.rfind('/');
  // The only slash is the leading one, so the parent is the root; cutting there would leave an
  // empty string.
  if (slash == 0) return std::string("/");
  norm.resize(slash);
  return norm;
}

std::optional<std::string> file_name(std::string_view path) {
  // "/a/b//" gives "b" and "/a/.." gives "..", while "/" has nothing left and gives no name.
  std::string_view t = trim_unicode_space(path);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  size_t slash = t.rfind('/');
  return std::string(slash == std::string_view::npos ? t : t.substr(slash + 1));
}

bool is_system_path(std::string_view path) {
  const std::string norm = normalize_path(path);
  for (std::string_view dir : {kSystemDir, kConfigDir}) {
    if (norm == dir) return true;
    // The slash after the prefix keeps out siblings whose names merely begin with the directory's
    // name.
    if (norm.size() > dir.size() && norm.starts_with(dir) && norm[dir.size()] == '/') return true;
  }
  return false;
}

bool is_index_excluded_path(std::string_view path) {
  const std::string norm = normalize_path(path);
  std::string_view rest(norm);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // Whole segments are compared at any depth, so "/a/.fenndb-logs/x" is excluded and
    // "/a/.fenndb-logs2" is not.
    if (seg == ".fenndb-indexes" || seg == ".fenndb-config" || seg == ".fenndb-logs") return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace fenndb::engine

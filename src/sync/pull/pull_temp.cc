/*
 * Derives a fixed-length temporary name from a target name, recognises such names again, and
 * deletes the files that carry them below a folder. The sweep finds candidates by walking paths,
 * but deletes through the rooted folder handle. Naming and recognition share the same prefix,
 * ending and digit count, so they must change together.
 */
#include "sync/pull/pull_temp.h"

#include <filesystem>
#include <system_error>

#include "platform/blake3.h"
#include "platform/bytes.h"

namespace fenndb::sync {

namespace {

// Hex digits in a name; two per digest byte, so 8 bytes are used.
constexpr size_t kDigits = 16;

bool is_lower_hex(std::string_view s) {
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string pull_temp_name(std::string_view target_name) {
  const Hash32 digest = blake3(as_bytes(target_name));
  const std::string hex = to_hex(ByteView(digest.data(), kDigits / 2));
  return std::string(kPullTempPrefix) + hex + std::string(kPullTempEnd);
}

bool is_pull_temp_name(std::string_view name) {
  // The strict size test leaves out a bare suffix with no target name before it.
  if (name.size() > kLegacyPullTempSuffix.size() && name.ends_with(kLegacyPullTempSuffix)) return true;
  // With the exact length settled first (13 + 16 + 4 = 33), prefix and ending cannot overlap and
  // the digits are exactly the middle 16.
  if (name.size() != kPullTempPrefix.size() + kDigits + kPullTempEnd.size()) return false;
  if (!name.starts_with(kPullTempPrefix) || !name.ends_with(kPullTempEnd)) return false;
  return is_lower_hex(name.substr(kPullTempPrefix.size(), kDigits));
}

uint64_t sweep_pull_temps(const Dir& root, const std::vector<std::string>& excluded) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(root.path(), fs::directory_options::skip_permission_denied, ec);
  uint64_t removed = 0;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code kind_ec;
    if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) {
      const std::string rel = p.lexically_relative(root.path()).generic_string();
      // Only the descent is stopped, so the whole subtree of an excluded folder is skipped.
      for (const auto& x : excluded)
        if (rel == x) it.disable_recursion_pending();
      continue;
    }
    if (!is_pull_temp_name(p.filename().string())) continue;
    if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
    // Removed through the rooted folder: a folder swapped for a link since
    // the listing is refused, not followed.
    const fs::path rel = p.parent_path().lexically_relative(root.path());
    // A file directly in the root gives ".", which becomes the empty path; one in root/a/b gives
    // "a/b".
    const std::string parent = rel == "." ? std::string() : rel.generic_string();
    auto dir = root.open_subdir(parent, /*create=*/false);
    if (dir && dir->unlink(p.filename().string())) ++removed;
  }
  return removed;
}

}  // namespace fenndb::sync

// The server path to local path mapping of the pull: whatever path the
// server names, an accepted one lands strictly inside the local root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "sync/sync_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenndb;
  if (size == 0) return 0;
  // The first byte cuts the rest into the relationship's root and the path.
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = rest.empty() ? 0 : data[0] % (rest.size() + 1);
  const std::string_view root = rest.substr(0, split), remote = rest.substr(split);
  const std::filesystem::path local_root = "/sync/root";
  auto place = sync::remote_to_local_path(remote, root, local_root);
  if (!place) return 0;
  const std::string& rel = place->relative;
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string::npos) std::abort();
  for (const auto& part : std::filesystem::path(rel))
    if (part == "..") std::abort();
  if (place->local != local_root / rel) std::abort();
  const std::string normal = place->local.lexically_normal().string();
  if (!normal.starts_with("/sync/root/") || normal.size() <= 11) std::abort();
  return 0;
}

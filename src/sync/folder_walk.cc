#include "sync/folder_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "platform/io_error.h"
#include "sync/push/push_paths.h"

namespace fenndb::sync {
namespace {

using client::ClientError;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

bool is_excluded(const std::string& p, const std::vector<std::filesystem::path>& excluded) {
  for (const auto& ex : excluded) {
    if (local_path_starts_with(p, ex.native(), kNativePathStyle)) return true;
  }
  return false;
}

client::ClientResult<void> walk_folder(const std::string& folder, const std::vector<std::filesystem::path>& excluded,
                                       std::atomic<uint64_t>& found, std::vector<std::string>& out) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return ClientError::io(IoError::from_errno(errno));
  for (;;) {
    errno = 0;
    dirent* e = readdir(dir.get());
    if (!e) {
      if (errno != 0) return ClientError::io(IoError::from_errno(errno));
      return {};
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems leave the type out of the listing.
      struct stat st;
      is_dir = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!excluded.empty() && is_excluded(path, excluded)) continue;
    if (is_dir) {
      FENNDB_TRY(walk_folder(path, excluded, found, out));
    } else {
      out.push_back(std::move(path));
      found.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace

client::ClientResult<std::vector<std::string>> walk_local_tree(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& excluded,
    std::atomic<uint64_t>& found) {
  std::vector<std::string> out;
  FENNDB_TRY(walk_folder(root.native(), excluded, found, out));
  return out;
}

}  // namespace fenndb::sync

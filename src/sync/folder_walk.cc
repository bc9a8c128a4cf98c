#include "sync/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <optional>

#include "platform/io_error.h"
#include "platform/parts.h"
#include "sync/push/push_paths.h"

namespace fenndb::sync {
namespace {

using client::ClientError;

constexpr size_t kWalkThreads = 3;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

bool is_excluded(const std::string& p, const std::vector<std::filesystem::path>& excluded) {
  for (const auto& ex : excluded) {
    if (local_path_starts_with(p, ex.native(), kNativePathStyle)) return true;
  }
  return false;
}

WalkedStat from_stat(int rc, const struct stat& st) {
  if (rc != 0) return WalkedStat{errno};
  return WalkedStat{0, st.st_mode, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                   static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// Lists one folder: `on_folder` gets each folder to descend into, `on_entry`
// each other entry with its listing's open folder; both may fail the walk.
template <class OnFolder, class OnEntry>
client::ClientResult<void> list_folder(const std::string& folder, const std::vector<std::filesystem::path>& excluded,
                                       OnFolder&& on_folder, OnEntry&& on_entry) {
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
      FENNDB_TRY(on_folder(std::move(path)));
    } else {
      on_entry(dirfd(dir.get()), e->d_name, std::move(path));
    }
  }
}

// Appends an entry, with its metadata when `stats` is given.
void add_entry(int dir_fd, const char* name, std::string path, std::vector<std::string>& out,
               std::vector<WalkedStat>* stats) {
  if (stats) {
    struct stat st;
    stats->push_back(from_stat(fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW), st));
  }
  out.push_back(std::move(path));
}

client::ClientResult<void> walk_folder(const std::string& folder, const std::vector<std::filesystem::path>& excluded,
                                       std::atomic<uint64_t>& found, std::vector<std::string>& out,
                                       std::vector<WalkedStat>* stats) {
  // Counted once per folder: the walkers share the counter.
  uint64_t listed = 0;
  auto walked = list_folder(
      folder, excluded, [&](std::string path) { return walk_folder(path, excluded, found, out, stats); },
      [&](int dir_fd, const char* name, std::string path) {
        add_entry(dir_fd, name, std::move(path), out, stats);
        ++listed;
      });
  found.fetch_add(listed, std::memory_order_relaxed);
  return walked;
}

// A run of the root's listing: the files between two folders, or one
// folder's whole walk.
struct Part {
  std::string folder;  // empty for a run of files
  std::vector<std::string> out;
  std::vector<WalkedStat> stats;
  std::optional<ClientError> error;
};

// The root's folders are walked on a few threads, each into a part of its
// own; the parts joined in listing order give the one thread's order, and
// the first failing part in that order the one thread's error.
client::ClientResult<void> walk_root_in_parts(const std::string& root,
                                              const std::vector<std::filesystem::path>& excluded,
                                              std::atomic<uint64_t>& found, std::vector<std::string>& out,
                                              std::vector<WalkedStat>& stats) {
  std::vector<Part> parts;
  FENNDB_TRY(list_folder(
      root, excluded,
      [&](std::string path) -> client::ClientResult<void> {
        parts.emplace_back().folder = std::move(path);
        return {};
      },
      [&](int dir_fd, const char* name, std::string path) {
        if (parts.empty() || !parts.back().folder.empty()) parts.emplace_back();
        add_entry(dir_fd, name, std::move(path), parts.back().out, &parts.back().stats);
        found.fetch_add(1, std::memory_order_relaxed);
      }));
  std::atomic<size_t> next{0};
  auto walk_parts = [&] {
    for (size_t i = next++; i < parts.size(); i = next++) {
      Part& part = parts[i];
      if (part.folder.empty()) continue;
      auto walked = walk_folder(part.folder, excluded, found, part.out, &part.stats);
      if (!walked) part.error = std::move(walked).error();
    }
  };
  run_in_parts(part_count(parts.size(), kWalkThreads), [&](size_t) { walk_parts(); });
  size_t total = 0;
  for (const Part& part : parts) {
    if (part.error) return *part.error;
    total += part.out.size();
  }
  out.reserve(total);
  stats.reserve(total);
  for (Part& part : parts) {
    std::move(part.out.begin(), part.out.end(), std::back_inserter(out));
    stats.insert(stats.end(), part.stats.begin(), part.stats.end());
  }
  return {};
}

}  // namespace

client::ClientResult<std::vector<std::string>> walk_local_tree(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& excluded,
    std::atomic<uint64_t>& found, std::vector<WalkedStat>* stats) {
  std::vector<std::string> out;
  if (stats) {
    FENNDB_TRY(walk_root_in_parts(root.native(), excluded, found, out, *stats));
  } else {
    FENNDB_TRY(walk_folder(root.native(), excluded, found, out, stats));
  }
  return out;
}

WalkedStat stat_entry(const std::string& path) {
  struct stat st;
  return from_stat(::lstat(path.c_str(), &st), st);
}

}  // namespace fenndb::sync

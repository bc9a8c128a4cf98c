// DirWatcher: recursive change notification on a folder tree (inotify).
//
// Every folder below the root is watched; a folder created later (or moved
// in) gets its watch as soon as its creation is read, and the entries already
// inside it by then are reported as created, so nothing that lands in a new
// folder goes unseen. When the kernel's queue overflows, events were lost:
// one kOverflow change tells the caller to rescan the whole tree.
//
// Classification: creation (a file created, or moved in), modification
// (written, attributes changed, or the old or new name of a rename inside
// the tree) and removal (deleted, or moved out). Opening and reading give
// nothing.
//
// Thread safety: one thread reads (read_changes); close() may be called from
// another thread to wake it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/io_error.h"
#include "platform/result.h"

namespace fenndb {

struct DirChange {
  enum class Kind : uint8_t { kCreate, kModify, kRemove, kOverflow };
  Kind kind = Kind::kModify;
  std::filesystem::path path;  // the root joined with the entry's path below it; the root for kOverflow
  bool operator==(const DirChange&) const = default;
};

class DirWatcher {
 public:
  // Watches `root` and every folder below it. Errors: the root is missing or
  // not a folder, or inotify cannot be set up.
  static Result<std::unique_ptr<DirWatcher>, IoError> open(const std::filesystem::path& root);
  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // Waits at most `timeout` for changes and returns those read (possibly
  // none). An error only when the notifier itself fails, or after close().
  Result<std::vector<DirChange>, IoError> read_changes(std::chrono::milliseconds timeout);

  // Wakes a waiting read_changes, which then fails; later reads fail too.
  void close();

  size_t watch_count() const { return dirs_.size(); }

 private:
  DirWatcher(int fd, int wake_fd, std::filesystem::path root);
  void add_tree(const std::filesystem::path& dir, std::vector<DirChange>* created);
  void add_one(const std::filesystem::path& dir);

  int fd_;
  int wake_fd_;  // eventfd
  std::filesystem::path root_;
  std::unordered_map<int, std::filesystem::path> dirs_;  // watch descriptor -> folder
};

}  // namespace fenndb

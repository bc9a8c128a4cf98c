// An open directory and the operations on entries inside it that never
// follow a symbolic link: the one way the sync code writes, renames and
// removes files below a user's folder. Each step is relative to a directory
// descriptor (openat and friends), so a link planted anywhere inside the
// folder cannot redirect a write, rename or delete to a place outside it.
//
// Names passed to the entry operations are single components (no "/");
// open_subdir walks a "/"-separated relative path one component at a time
// with O_NOFOLLOW, refusing links, "..", and NUL bytes.
//
// Thread safety: a Dir may be used from several threads at once (every
// operation is one system call on an immutable descriptor); it owns its
// descriptor and closes it on destruction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/io_error.h"
#include "platform/result.h"

namespace fenndb {

enum class EntryKind : uint8_t { kRegular, kDirectory, kSymlink, kOther };

struct EntryStat {
  EntryKind kind = EntryKind::kOther;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  uint64_t inode = 0;
  bool operator==(const EntryStat&) const = default;
};

class Dir {
 public:
  // Opens `path` as a directory. The folder itself may be reached through a
  // link (that is the user's choice); nothing below it will be.
  static Result<Dir, IoError> open(const std::filesystem::path& path);

  Dir(Dir&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  // The directory `relative` below this one ("" or "." is a new handle on
  // this one). With `create`, missing components are made (mode 0755). A
  // component that is a symbolic link fails with kind InvalidInput and the
  // text "refusing to follow symbolic link: {component}"; one that is not a
  // directory with ENOTDIR's text.
  Result<Dir, IoError> open_subdir(std::string_view relative, bool create) const;

  // Opens the file `name` in this directory; the last component is never
  // followed (O_NOFOLLOW is forced: a link gives ELOOP).
  Result<std::unique_ptr<PosixFile>, IoError> open_file(std::string_view name,
                                                        OpenOptions options) const;

  // The entry's own status (a link is reported as a link); none when absent.
  Result<std::optional<EntryStat>, IoError> lstat(std::string_view name) const;
  // The status following a final link (used only to read); none when the
  // entry or a link's target is absent.
  Result<std::optional<EntryStat>, IoError> stat_following(std::string_view name) const;

  // Replaces `to` with `from` atomically, both in this directory.
  Result<void, IoError> rename(std::string_view from, std::string_view to) const;
  // Moves `from` to `to` only when `to` does not exist (AlreadyExists
  // otherwise); never replaces anything.
  Result<void, IoError> rename_no_replace(std::string_view from, std::string_view to) const;
  // Swaps the entries `a` and `b` atomically, both in this directory; both
  // must exist. A file system that cannot swap fails with EINVAL's text.
  Result<void, IoError> exchange(std::string_view a, std::string_view b) const;
  // Removes a non-directory entry (a link itself, never its target).
  Result<void, IoError> unlink(std::string_view name) const;
  // Removes the directory `name` when it is empty (ENOTEMPTY's text when
  // it is not; a link is never followed).
  Result<void, IoError> remove_empty_dir(std::string_view name) const;
  // Flushes the directory's entries to stable storage (after a rename).
  Result<void, IoError> sync() const;
  // Flushes each entry named by a "/"-separated path below this directory
  // (a file, or a folder's entries; "" is this folder) to stable storage,
  // up to `threads` at a time: concurrent flushes share the file system's
  // journal commits, so many small files cost far less than one by one.
  // No link is followed. One result per path, in order.
  std::vector<Result<void, IoError>> sync_many(const std::vector<std::string>& relative_paths,
                                               size_t threads) const;

  int fd() const { return fd_; }
  // The path this handle was opened as, for messages.
  const std::filesystem::path& path() const { return path_; }

 private:
  Dir(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace fenndb

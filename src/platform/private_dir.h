// PrivateDir: an open directory that holds the user's own data (state
// folders, emergency copies), checked once and then used by descriptor, so
// that every name inside it is resolved against the directory that passed
// the check and not against a path someone could swap in between.
//
// The checks: the directory is not a symbolic link (its last component is
// opened with O_NOFOLLOW; symlinks further up the path are followed), it is
// a directory, and it is owned by the effective user. Folders created here
// get mode 0700, files mode 0600; files are always new (O_CREAT | O_EXCL |
// O_NOFOLLOW), so a name that already exists, a pre-placed symlink included,
// is never followed or overwritten.
//
// Refusals fail with kind PermissionDenied and one of the texts
// "{path} is a symbolic link", "{path} is owned by another user (uid {uid})"
// or "{path} is not a directory". Other failures carry the OS error.
//
// Thread safety: a PrivateDir may be used from several threads at once (its
// descriptor is only read). Move-only; closes its descriptor on destruction.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/file.h"
#include "platform/io_error.h"
#include "platform/result.h"

namespace fenndb {

// mkdir -p with mode 0700 for every folder it makes; folders that exist are
// left as they are.
Result<void, IoError> make_private_dirs(const std::filesystem::path& path);

class PrivateDir {
 public:
  // Creates `path` and each missing parent with mode 0700 (an existing
  // folder is left as it is), then opens and checks `path`.
  static Result<PrivateDir, IoError> create(const std::filesystem::path& path);

  // Creates the folder `name` (one component, no "/") inside this one with
  // mode 0700, or takes it when it exists, then opens and checks it.
  Result<PrivateDir, IoError> create_child(const std::string& name) const;

  // A new file `name` inside this folder, open for writing, mode 0600. Fails
  // with AlreadyExists when the name is taken (by a symlink too).
  Result<std::unique_ptr<PosixFile>, IoError> create_file(const std::string& name) const;

  // Flushes the folder's entries to stable storage.
  Result<void, IoError> sync() const;

  const std::filesystem::path& path() const { return path_; }

  PrivateDir(PrivateDir&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
  }
  PrivateDir& operator=(PrivateDir&& other) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir();

 private:
  PrivateDir(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  // Opens `name` relative to `at` (AT_FDCWD for a path) and checks it.
  static Result<PrivateDir, IoError> open_checked(int at, const std::filesystem::path& name,
                                                  std::filesystem::path shown);

  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace fenndb

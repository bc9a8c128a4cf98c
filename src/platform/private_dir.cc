/*
 * Makes and opens folders that must belong to the effective user. Both create and create_child
 * first make the folder, accepting one that exists, and then hand it to open_checked, which opens
 * it without following a final link and checks the owner on the open descriptor. The resulting
 * PrivateDir owns that descriptor, and create_child, create_file and sync work through it, while
 * path_ serves for messages.
 */
#include "platform/private_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace fenndb {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr uint32_t kFileMode = 0600;

IoError refused(const std::filesystem::path& path, std::string_view why) {
  return IoError{IoErrorKind::PermissionDenied, fmt::format("{} {}", path.string(), why), 0};
}

}  // namespace

// Tries the whole path first and climbs only on ENOENT, so existing ancestors cost no calls. With
// only /a present, /a/b/c fails, the recursion makes /a/b, and the second mkdir makes c.
Result<void, IoError> make_private_dirs(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), kDirMode) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT) return IoError::from_errno(errno);
  std::filesystem::path parent = path.parent_path();
  if (parent.empty() || parent == path) return IoError::from_errno(ENOENT);
  FENNDB_TRY(make_private_dirs(parent));
  // EEXIST counts as success here too, since another process may have made the folder meanwhile.
  if (::mkdir(path.c_str(), kDirMode) == 0 || errno == EEXIST) return {};
  return IoError::from_errno(errno);
}

namespace {

// Drops trailing separators so that the last component is the folder itself.
std::filesystem::path without_trailing_slash(const std::filesystem::path& p) {
  // With a slash left at the end, the kernel would resolve a link named last in spite of
  // O_NOFOLLOW. A lone "/" stays as it is.
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Result<PrivateDir, IoError> PrivateDir::create(const std::filesystem::path& path) {
  std::filesystem::path p = without_trailing_slash(path);
  FENNDB_TRY(make_private_dirs(p));
  return open_checked(AT_FDCWD, p, p);
}

Result<PrivateDir, IoError> PrivateDir::create_child(const std::string& name) const {
  // mkdirat would resolve a slash or ".." to a place outside this folder, so the name is checked
  // before any call.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return IoError{IoErrorKind::InvalidInput, fmt::format("invalid folder name \"{}\"", name), 0};
  }
  if (::mkdirat(fd_, name.c_str(), kDirMode) != 0 && errno != EEXIST) {
    return IoError::from_errno(errno);
  }
  return open_checked(fd_, name, path_ / name);
}

Result<PrivateDir, IoError> PrivateDir::open_checked(int at, const std::filesystem::path& name,
                                                     std::filesystem::path shown) {
  int fd;
  do {
    fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved because fstatat below may overwrite errno. The lookup only picks a clearer message;
    // when it explains nothing, the open's own error is returned.
    int err = errno;
    struct stat st;
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return refused(shown, "is a symbolic link");
      if (!S_ISDIR(st.st_mode)) return refused(shown, "is not a directory");
    }
    return IoError::from_errno(err);
  }
  // The object takes the descriptor before the checks, so each early return below closes it.
  PrivateDir dir(fd, std::move(shown));
  struct stat st;
  if (::fstat(fd, &st) != 0) return IoError::from_errno(errno);
  if (st.st_uid != ::geteuid()) {
    return refused(dir.path_, fmt::format("is owned by another user (uid {})", st.st_uid));
  }
  return dir;
}

Result<std::unique_ptr<PosixFile>, IoError> PrivateDir::create_file(const std::string& name) const {
  return PosixFile::open_at(
      fd_, name,
      {.read = false, .write = true, .create_new = true, .no_follow = true, .mode = kFileMode});
}

Result<void, IoError> PrivateDir::sync() const {
  if (::fsync(fd_) != 0) return IoError::from_errno(errno);
  return {};
}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    // The moved-from object must give up the descriptor, or its destructor would close one now in
    // use here.
    other.fd_ = -1;
  }
  return *this;
}

PrivateDir::~PrivateDir() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace fenndb

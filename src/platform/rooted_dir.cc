/*
 * Carries out operations on directory entries relative to the descriptor a Dir owns, after
 * checking that each name is a single component. Dir::open gives the first handle; open_subdir
 * descends from it, opening every component from the handle before it, and returns a Dir with a
 * descriptor of its own. Errors come back as IoError values, except that the two status calls
 * report a missing entry as an empty optional. sync_many combines these methods and uses the same
 * Dir from several threads.
 */
#include "platform/rooted_dir.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

namespace fenndb {

namespace {

IoError refused_link(std::string_view name) {
  return {IoErrorKind::InvalidInput, "refusing to follow symbolic link: " + std::string(name), 0};
}

// A slash or ".." would let one name reach outside the directory, and a NUL would cut the name
// short at the system call, so that another entry than the one checked would be used.
bool bad_name(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

IoError invalid_name(std::string_view name) {
  return {IoErrorKind::InvalidInput, "invalid entry name: " + std::string(name), 0};
}

EntryStat to_entry(const struct stat& st) {
  EntryStat e;
  e.kind = S_ISREG(st.st_mode)   ? EntryKind::kRegular
           : S_ISDIR(st.st_mode) ? EntryKind::kDirectory
           : S_ISLNK(st.st_mode) ? EntryKind::kSymlink
                                 : EntryKind::kOther;
  e.size = static_cast<uint64_t>(st.st_size);
  e.mtime_sec = st.st_mtim.tv_sec;
  e.mtime_nsec = st.st_mtim.tv_nsec;
  e.inode = static_cast<uint64_t>(st.st_ino);
  return e;
}

// Shared by lstat and stat_following, which differ only in flags: AT_SYMLINK_NOFOLLOW describes a
// link itself, 0 describes its target. ENOENT is an answer and not an error here, so callers must
// test both the Result and the optional.
Result<std::optional<EntryStat>, IoError> stat_at(int fd, std::string_view name, int flags) {
  if (bad_name(name)) return invalid_name(name);
  struct stat st;
  if (::fstatat(fd, std::string(name).c_str(), &st, flags) != 0) {
    if (errno == ENOENT) return std::optional<EntryStat>{};
    return IoError::from_errno(errno);
  }
  return std::optional<EntryStat>{to_entry(st)};
}

}  // namespace

Result<Dir, IoError> Dir::open(const std::filesystem::path& path) {
  // c_str() would end at an embedded NUL and open a shorter path than the one given.
  if (path.native().find('\0') != std::string::npos) return invalid_name(path.native());
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return IoError::from_errno(errno);
  return Dir(fd, path);
}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    // Without this the moved-from Dir would close the descriptor that this one now owns.
    other.fd_ = -1;
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

// Walks with one open descriptor, cur, which each step replaces by that of the next component.
// Every way out of the loop must close cur or pass it on. Components already created stay in place
// when a later one fails.
Result<Dir, IoError> Dir::open_subdir(std::string_view relative, bool create) const {
  if (relative.find('\0') != std::string_view::npos) return invalid_name(relative);
  // Starting from a duplicate lets the loop close cur at each step while fd_ stays open. For an
  // empty path the duplicate itself becomes the result.
  int cur = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return IoError::from_errno(errno);
  std::filesystem::path cur_path = path_;
  while (!relative.empty()) {
    const size_t slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
    // Doubled slashes and "." are skipped: "a//b" yields "a", then an empty name, then "b".
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      ::close(cur);
      return invalid_name(name);
    }
    int next = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means that someone else made the entry after the failed open. The second open then
      // decides whether it is a real directory, with links still refused.
      if (::mkdirat(cur, name.c_str(), 0755) != 0 && errno != EEXIST) {
        const int err = errno;
        ::close(cur);
        return IoError::from_errno(err);
      }
      next = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      const int err = errno;
      struct stat st;
      // With O_DIRECTORY and O_NOFOLLOW together a link can fail as ENOTDIR as well as ELOOP, so
      // the entry is looked at to tell a link from, say, a plain file. cur must still be open for
      // this.
      const bool is_link = (err == ELOOP || err == ENOTDIR) &&
                           ::fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISLNK(st.st_mode);
      ::close(cur);
      if (is_link) return refused_link((cur_path / name).native());
      return IoError::from_errno(err);
    }
    ::close(cur);
    cur = next;
    cur_path /= name;
  }
  return Dir(cur, std::move(cur_path));
}

Result<std::unique_ptr<PosixFile>, IoError> Dir::open_file(std::string_view name,
                                                           OpenOptions options) const {
  if (bad_name(name)) return invalid_name(name);
  // Overrides whatever the caller set, so no caller can switch link following on.
  options.no_follow = true;
  return PosixFile::open_at(fd_, std::string(name), options);
}

Result<std::optional<EntryStat>, IoError> Dir::lstat(std::string_view name) const {
  return stat_at(fd_, name, AT_SYMLINK_NOFOLLOW);
}

Result<std::optional<EntryStat>, IoError> Dir::stat_following(std::string_view name) const {
  return stat_at(fd_, name, 0);
}

Result<void, IoError> Dir::rename(std::string_view from, std::string_view to) const {
  if (bad_name(from)) return invalid_name(from);
  if (bad_name(to)) return invalid_name(to);
  if (::renameat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str()) != 0)
    return IoError::from_errno(errno);
  return {};
}

Result<void, IoError> Dir::rename_no_replace(std::string_view from, std::string_view to) const {
  if (bad_name(from)) return invalid_name(from);
  if (bad_name(to)) return invalid_name(to);
  const std::string f(from), t(to);
  if (::renameat2(fd_, f.c_str(), fd_, t.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only these two errors lead to the fallback. Others, such as EEXIST for a taken name, are final
  // answers.
  if (errno != EINVAL && errno != ENOSYS) return IoError::from_errno(errno);
  // A file system without RENAME_NOREPLACE: a hard link never replaces
  // either, and the old name goes only once the new one exists.
  if (::linkat(fd_, f.c_str(), fd_, t.c_str(), 0) != 0) return IoError::from_errno(errno);
  // Until this succeeds both names refer to the same file, so its data has a name at each moment.
  if (::unlinkat(fd_, f.c_str(), 0) != 0) return IoError::from_errno(errno);
  return {};
}

Result<void, IoError> Dir::exchange(std::string_view a, std::string_view b) const {
  if (bad_name(a)) return invalid_name(a);
  if (bad_name(b)) return invalid_name(b);
  if (::renameat2(fd_, std::string(a).c_str(), fd_, std::string(b).c_str(), RENAME_EXCHANGE) != 0)
    return IoError::from_errno(errno);
  return {};
}

Result<void, IoError> Dir::unlink(std::string_view name) const {
  if (bad_name(name)) return invalid_name(name);
  if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0) return IoError::from_errno(errno);
  return {};
}

Result<void, IoError> Dir::remove_empty_dir(std::string_view name) const {
  if (bad_name(name)) return invalid_name(name);
  // AT_REMOVEDIR makes unlinkat act as rmdir, which refuses anything but an empty directory.
  if (::unlinkat(fd_, std::string(name).c_str(), AT_REMOVEDIR) != 0) return IoError::from_errno(errno);
  return {};
}

Result<void, IoError> Dir::sync() const {
  if (::fsync(fd_) != 0) return IoError::from_errno(errno);
  return {};
}

// The threads share one counter and one result vector. A path that fails fills its own slot with
// the error and does not stop the others.
std::vector<Result<void, IoError>> Dir::sync_many(const std::vector<std::string>& relative_paths,
                                                  size_t threads) const {
  std::vector<Result<void, IoError>> out(relative_paths.size());
  // Splits at the last slash: "a/b.txt" opens "a" and flushes "b.txt", while "a/" leaves an empty
  // name and flushes the folder "a" itself. FENNDB_TRY returns from this lambda, not from
  // sync_many.
  auto one = [&](const std::string& rel) -> Result<void, IoError> {
    const size_t slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    Dir dir = FENNDB_TRY(open_subdir(parent, /*create=*/false));
    if (name.empty() || name == ".") return dir.sync();
    // The kind decides how the entry is opened. A missing entry or a link falls through to
    // open_file, whose error becomes the result.
    auto st = FENNDB_TRY(dir.lstat(name));
    if (st && st->kind == EntryKind::kDirectory) return FENNDB_TRY(dir.open_subdir(name, false)).sync();
    auto file = FENNDB_TRY(dir.open_file(name, {.read = true}));
    return file->sync();
  };
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // fetch_add hands out each index once, so no two threads write the same slot, and out never
    // changes size while they run.
    for (size_t i; (i = next.fetch_add(1)) < relative_paths.size();) out[i] = one(relative_paths[i]);
  };
  std::vector<std::thread> pool;
  // The calling thread is one of the n. For 5 paths and 8 threads n is 5, so 4 helpers start;
  // threads of 0 counts as 1, and with no paths none start.
  const size_t n = std::min(std::max<size_t>(threads, 1), relative_paths.size());
  for (size_t t = 1; t < n; ++t) pool.emplace_back(worker);
  worker();
  // The helpers use locals of this function by reference, so they must end before it returns.
  for (auto& t : pool) t.join();
  return out;
}

}  // namespace fenndb

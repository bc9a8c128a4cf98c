/*
 * replace_file_atomically drives the sequence: temp_name picks a sibling name, write_temp fills
 * and syncs that file through write_all, and the rename and folder sync then publish it. Each step
 * hands back a Result, and the first failure ends the run. The one piece of shared state is the
 * counter behind the temporary names.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "platform/file.h"

namespace fenndb {
namespace {

// Together with the process id, this gives concurrent calls in one process different temporary
// names, so their exclusive creates do not collide.
std::atomic<uint64_t> g_temp_counter{0};

std::filesystem::path folder_of(const std::filesystem::path& path) {
  // A bare name such as "a.db" has an empty parent, which cannot be opened as a folder, hence ".".
  std::filesystem::path dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

std::filesystem::path temp_name(const std::filesystem::path& path) {
  std::string name = fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(),
                                 g_temp_counter.fetch_add(1));
  return path.parent_path() / name;
}

IoError errno_at(int err, const std::filesystem::path& where) {
  return IoError::from_errno(err, where.string());
}

Result<void, IoError> write_all(int fd, std::string_view content, const std::filesystem::path& p) {
  // A write may take fewer bytes than asked: if 4 of 10 are taken, the next round offers the
  // remaining 6.
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_at(errno, p);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Steps 1 and 2: the temporary file, written and synced.
Result<void, IoError> write_temp(const std::filesystem::path& temp, std::string_view content,
                                 const AtomicWriteOptions& options) {
  const mode_t mode = options.mode.value_or(0666);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno_at(errno, temp);
  Result<void, IoError> done;
  // The umask may only narrow the mode at creation; an exact mode is set here.
  if (options.mode && ::fchmod(fd, *options.mode) != 0) done = errno_at(errno, temp);
  if (done.ok()) done = write_all(fd, content, temp);
  if (done.ok() && ::fsync(fd) != 0) done = errno_at(errno, temp);
  // The descriptor is closed on every path, but a close error counts only when nothing failed
  // earlier, so the first cause is reported.
  if (::close(fd) != 0 && done.ok()) done = errno_at(errno, temp);
  return done;
}

}  // namespace

Result<void, IoError> replace_file_atomically(const std::filesystem::path& path,
                                              std::string_view content,
                                              AtomicWriteOptions options) {
  const std::filesystem::path temp = temp_name(path);
  if (auto w = write_temp(temp, content, options); !w.ok()) {
    ::unlink(temp.c_str());
    return w.error();
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return errno_at(err, path);
  }
  // Without this the rename may be lost in a power cut even though the
  // caller was told the file was replaced.
  if (auto s = sync_directory(folder_of(path)); !s.ok()) {
    return IoError{s.error().kind, fmt::format("{}: {}", folder_of(path).string(), s.error().message),
                   s.error().os_code};
  }
  return {};
}

}  // namespace fenndb

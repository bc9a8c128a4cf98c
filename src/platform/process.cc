/*
 * Reads the process's own identity from /proc/self, starts a program cut off from this one, and
 * waits for a parent to end. The functions keep no state between calls; system errors become text
 * through os_text. The wait pins the parent with a pidfd before checking who the parent is, and
 * that order is what makes it reliable.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "platform/io_error.h"

extern char** environ;

namespace fenndb {
namespace {

std::string os_text(int err) { return IoError::from_errno(err).message; }

// Ties the two posix_spawn objects to a scope, so that they are destroyed on every return. Copying
// is disabled because two copies would destroy the same contents.
class DetachedSpawn {
 public:
  DetachedSpawn() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~DetachedSpawn() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  DetachedSpawn(const DetachedSpawn&) = delete;
  DetachedSpawn& operator=(const DetachedSpawn&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

Result<std::filesystem::path, std::string> current_executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "cannot read /proc/self/exe: " + ec.message();
  if (exe.native().ends_with(" (deleted)")) return "the running executable was deleted: " + exe.string();
  return exe;
}

Result<std::vector<std::string>, std::string> current_process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return std::string("cannot read /proc/self/cmdline");
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument ends in a NUL, and an empty one still counts: "a\0\0b\0" gives "a", "" and "b",
  // with start going 0, 2, 3, 5. A last piece without a NUL runs to the end of the data.
  while (start < raw.size()) {
    const size_t end = raw.find('\0', start);
    const size_t stop = end == std::string::npos ? raw.size() : end;
    args.emplace_back(raw, start, stop - start);
    start = stop + 1;
  }
  return args;
}

Result<pid_t, std::string> spawn_detached(const std::filesystem::path& program,
                                          const std::vector<std::string>& argv) {
  DetachedSpawn s;
  posix_spawn_file_actions_addopen(&s.actions_, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions_, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions_, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors without close-on-exec (a listening socket among them) would
  // keep what they hold alive in the child, and the port busy.
  posix_spawn_file_actions_addclosefrom_np(&s.actions_, 3);
  // A new session also leaves the child without the caller's controlling terminal.
  posix_spawnattr_setflags(&s.attr_, POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  // posix_spawn wants non-const pointers but does not write to the strings. The pointers borrow
  // from argv, which outlives the call, and the list must end in a null.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so errno is not consulted.
  const int rc = posix_spawn(&pid, program.c_str(), &s.actions_, &s.attr_, args.data(), environ);
  if (rc != 0) return fmt::format("failed to run {}: {}", program.string(), os_text(rc));
  return pid;
}

Result<void, std::string> wait_for_parent_exit(pid_t parent) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  if (fd < 0) {
    // ESRCH means no such process is left, which is the outcome being waited for.
    if (errno == ESRCH) return {};
    return fmt::format("cannot watch process {}: {}", parent, os_text(errno));
  }
  // Checked after the descriptor exists: while `parent` is still our
  // parent, the descriptor is of that process and no other.
  if (::getppid() != parent) {
    ::close(fd);
    return {};
  }
  // A pidfd becomes readable when its process terminates. The timeout of -1 waits without limit,
  // and a signal merely restarts the poll.
  pollfd p{fd, POLLIN, 0};
  int rc = 0;
  while ((rc = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
  }
  // Kept before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc < 0) return fmt::format("cannot wait for process {}: {}", parent, os_text(err));
  return {};
}

}  // namespace fenndb

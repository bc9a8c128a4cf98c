/*
 * Watches a folder tree through inotify, where one watch covers a single folder and not those
 * below it. open therefore registers the root and each subfolder it can, and read_changes
 * registers folders that appear later while it turns kernel events into DirChange records. Both
 * rely on dirs_, which maps a watch descriptor to its path, because an event names only the
 * descriptor and the child. close signals an eventfd that read_changes polls beside the inotify
 * descriptor; the destructor is what releases both.
 */
#include "platform/dir_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace fenndb {
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

}  // namespace

Result<std::unique_ptr<DirWatcher>, IoError> DirWatcher::open(const std::filesystem::path& root) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(root, ec);
  if (ec) return IoError::from_errno(ec.value(), root.string());
  if (!std::filesystem::is_directory(st)) return IoError::from_errno(ENOTDIR, root.string());
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return IoError::from_errno(errno, "inotify_init1");
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return IoError::from_errno(err, "eventfd");
  }
  // From here the object owns both descriptors, so the early return below closes them through the
  // destructor.
  std::unique_ptr<DirWatcher> w(new DirWatcher(fd, wake, root));
  int rc = inotify_add_watch(fd, root.c_str(), kMask);
  if (rc < 0) return IoError::from_errno(errno, root.string());
  w->dirs_[rc] = root;
  // Entries already present are not reported as changes, hence no list.
  w->add_tree(root, nullptr);
  return w;
}

DirWatcher::DirWatcher(int fd, int wake_fd, std::filesystem::path root)
    : fd_(fd), wake_fd_(wake_fd), root_(std::move(root)) {}

DirWatcher::~DirWatcher() {
  ::close(fd_);
  ::close(wake_fd_);
}

void DirWatcher::close() {
  // Nothing reads the eventfd back, so it stays readable and later read_changes calls also end
  // with ECANCELED.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void DirWatcher::add_one(const std::filesystem::path& dir) {
  // A folder that cannot be watched, for instance because it has just gone, is skipped without an
  // error. For a folder already watched, inotify returns the same descriptor, so after a rename
  // within the tree the entry takes the new path.
  int wd = inotify_add_watch(fd_, dir.c_str(), kMask);
  if (wd >= 0) dirs_[wd] = dir;
}

// Watches every folder below `dir` (not following links). With `created`,
// the entries found are reported as created: they appeared before the
// folder's own watch existed.
void DirWatcher::add_tree(const std::filesystem::path& dir, std::vector<DirChange>* created) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(
      dir, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    // is_directory follows links, so the symlink test is what keeps a link to a folder from being
    // watched.
    const bool is_dir = it->is_directory(sec) && !it->is_symlink(sec);
    if (is_dir) add_one(it->path());
    if (created) created->push_back({DirChange::Kind::kCreate, it->path()});
  }
}

Result<std::vector<DirChange>, IoError> DirWatcher::read_changes(std::chrono::milliseconds timeout) {
  std::vector<DirChange> out;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  int rc = ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (rc < 0) {
    if (errno == EINTR) return out;
    return IoError::from_errno(errno, "poll");
  }
  // Tested before the inotify descriptor, so a close wins over events still waiting.
  if (fds[1].revents & POLLIN) return IoError::from_errno(ECANCELED, "watcher closed");
  if (!(fds[0].revents & POLLIN)) return out;
  alignas(inotify_event) char buf[64 * 1024];
  // The descriptor is non-blocking: reading goes on until EAGAIN shows that the queue is drained.
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      return IoError::from_errno(errno, "read inotify");
    }
    if (n == 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // Records vary in length, as ev->len counts the name with its padding. Stepping ahead here
      // lets each `continue` below move on to the next record.
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        // The kernel dropped events and cannot say which, so the change is reported against the
        // root.
        out.push_back({DirChange::Kind::kOverflow, root_});
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        // The kernel has removed this watch, so its descriptor no longer stands for a path.
        dirs_.erase(ev->wd);
        continue;
      }
      auto dir = dirs_.find(ev->wd);
      if (dir == dirs_.end()) continue;
      if (ev->mask & IN_DELETE_SELF) continue;  // its parent reports the removal
      // Without a name the event concerns the watched folder itself, not a child.
      if (ev->len == 0) continue;
      std::filesystem::path path = dir->second / ev->name;
      const bool is_dir = ev->mask & IN_ISDIR;
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
        if (is_dir) {
          // The watch comes before the listing, so an entry created in between is not missed,
          // though it may be reported twice.
          add_one(path);
          // A folder moved in or filled before its watch existed.
          std::vector<DirChange> inside;
          add_tree(path, &inside);
          // The folder goes into the list ahead of what was found inside it.
          out.push_back({ev->mask & IN_MOVED_TO ? DirChange::Kind::kModify : DirChange::Kind::kCreate, path});
          out.insert(out.end(), inside.begin(), inside.end());
        } else {
          out.push_back({ev->mask & IN_MOVED_TO ? DirChange::Kind::kModify : DirChange::Kind::kCreate, path});
        }
      } else if (ev->mask & IN_MOVED_FROM) {
        // A rename inside the tree gives kModify for the old path and for the new one, not a
        // remove and a create.
        out.push_back({DirChange::Kind::kModify, path});
      } else if (ev->mask & IN_DELETE) {
        out.push_back({DirChange::Kind::kRemove, path});
      } else if (ev->mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) {
        out.push_back({DirChange::Kind::kModify, path});
      }
    }
  }
  return out;
}

}  // namespace fenndb

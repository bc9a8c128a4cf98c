/*
 * Implements positioned file I/O over Linux system calls, plus a lock tied to an open descriptor.
 * PosixFile passes an explicit offset to each transfer, so no file position is shared between
 * calls, and its read and write loops absorb interrupted and short transfers. Failures come back
 * as IoError values built from errno, which is therefore read before another call can change it.
 * Written bytes are durable only after a later sync, and a newly created name needs sync_directory
 * on its parent as well.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace fenndb {

// Stops at the first failing part; parts before it stay written.
Result<void, IoError> File::write_gather_at(uint64_t offset, std::span<const ByteView> parts) {
  for (ByteView part : parts) {
    FENNDB_TRY(write_at(offset, part));
    offset += part.size();
  }
  return {};
}

Result<void, IoError> File::read_exact_at(uint64_t offset, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    size_t n = FENNDB_TRY(read_at(offset + done, buf.subspan(done)));
    // A read of zero bytes means the file ended before the buffer was full. With 10 bytes wanted
    // and 6 present, the first read gives 6, the second gives 0 and the call fails, leaving those
    // 6 in the buffer.
    if (n == 0) return IoError::unexpected_eof();
    done += n;
  }
  return {};
}

Result<std::unique_ptr<PosixFile>, IoError> PosixFile::open(const std::filesystem::path& path,
                                                            const OpenOptions& o) {
  // AT_FDCWD makes a relative path resolve against the current working directory.
  return open_at(AT_FDCWD, path, o);
}

Result<std::unique_ptr<PosixFile>, IoError> PosixFile::open_at(int dir_fd,
                                                               const std::filesystem::path& path,
                                                               const OpenOptions& o) {
  int flags = O_CLOEXEC;
  if (o.read && o.write) flags |= O_RDWR;
  else if (o.write) flags |= O_WRONLY;
  else flags |= O_RDONLY;
  if (o.create) flags |= O_CREAT;
  // O_EXCL has a defined effect only together with O_CREAT, so create_new works without create
  // being set.
  if (o.create_new) flags |= O_CREAT | O_EXCL;
  if (o.truncate) flags |= O_TRUNC;
  if (o.no_follow) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::openat(dir_fd, path.c_str(), flags, o.mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::from_errno(errno);
  return std::unique_ptr<PosixFile>(new PosixFile(fd, path));
}

PosixFile::~PosixFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t, IoError> PosixFile::read_at(uint64_t offset, std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return IoError::from_errno(errno);
  }
}

Result<void, IoError> PosixFile::write_at(uint64_t offset, ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    // Without this check a write that makes no progress would loop forever.
    if (n == 0) return IoError{IoErrorKind::WriteZero, "failed to write whole buffer", 0};
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void, IoError> PosixFile::write_gather_at(uint64_t offset, std::span<const ByteView> parts) {
  // pwritev takes at most IOV_MAX parts and may stop short: go on from
  // wherever the kernel stopped.
  constexpr size_t kMaxParts = 1024;
  std::vector<iovec> iov;
  iov.reserve(std::min(parts.size(), kMaxParts));
  size_t next = 0;       // first part not yet queued
  size_t skip = 0;       // bytes of parts[next] already written
  while (next < parts.size()) {
    iov.clear();
    for (size_t i = next; i < parts.size() && iov.size() < kMaxParts; ++i) {
      const size_t from = i == next ? skip : 0;
      // Empty parts are not queued, so they use up none of the kMaxParts slots.
      if (parts[i].size() == from) continue;
      iov.push_back(iovec{const_cast<uint8_t*>(parts[i].data() + from), parts[i].size() - from});
    }
    // Only empty parts remain. Calling pwritev with nothing queued would return 0 and be mistaken
    // for a stalled write.
    if (iov.empty()) break;
    ssize_t n = ::pwritev(fd_, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (n == 0) return IoError{IoErrorKind::WriteZero, "failed to write whole buffer", 0};
    offset += static_cast<uint64_t>(n);
    size_t left = static_cast<size_t>(n);
    // Steps over the parts this write finished, empty ones included. For parts of 4, 0 and 6 bytes
    // with n = 7, left goes 7, 3, 3 and stops at the third part with skip = 3, so the next round
    // queues its last 3 bytes. Afterwards skip is always less than the size of parts[next], or
    // next is at the end.
    while (next < parts.size() && left >= parts[next].size() - skip) {
      left -= parts[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
  return {};
}

Result<void, IoError> PosixFile::sync() {
  if (::fsync(fd_) != 0) return IoError::from_errno(errno);
  return {};
}

Result<void, IoError> PosixFile::sync_data() {
  if (::fdatasync(fd_) != 0) return IoError::from_errno(errno);
  return {};
}

void PosixFile::start_writeback(uint64_t offset, uint64_t length) {
  // SYNC_FILE_RANGE_WRITE alone waits for no write and reports none.
  (void)::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

Result<uint64_t, IoError> PosixFile::size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return IoError::from_errno(errno);
  return static_cast<uint64_t>(st.st_size);
}

Result<void, IoError> PosixFile::set_size(uint64_t size) {
  int r;
  do {
    r = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return IoError::from_errno(errno);
  return {};
}

Result<FileLock, IoError> FileLock::try_lock(const std::filesystem::path& path) {
  auto lock = try_lock_steps(path);
  // Drops the `opened` flag and passes on only the inner IoError.
  if (!lock.ok()) return std::move(lock).error().error;
  return std::move(*lock);
}

Result<FileLock, FileLock::Failure> FileLock::try_lock_steps(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Failure{false, IoError::from_errno(errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Failure{true, IoError::from_errno(err == EWOULDBLOCK ? EAGAIN : err)};
  }
  return FileLock(fd, path);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Gives up the lock held so far before taking over the other one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    // Leaves the source without a descriptor, so its destructor cannot close the one now owned
    // here and release the lock.
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the description releases the flock
}

Result<void, IoError> sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return IoError::from_errno(errno);
  int r = ::fsync(fd);
  // Kept before close, which may change errno; it is used only when fsync failed.
  int err = errno;
  ::close(fd);
  if (r != 0) return IoError::from_errno(err);
  return {};
}

}  // namespace fenndb

// Files as the engine and the client see them: positioned reads and writes,
// length, flush to stable storage, and exclusive whole-file locks.
//
// File is an interface so that tests can inject faults (fail the Nth write or
// sync, drop everything written since the last sync); PosixFile is the real one.
// A File is not internally synchronised: concurrent read_at calls are safe on
// PosixFile (pread), writers must be serialised by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "platform/bytes.h"
#include "platform/io_error.h"
#include "platform/result.h"

namespace fenndb {

class File {
 public:
  virtual ~File() = default;

  // Reads up to buf.size() bytes at `offset`; returns the count read, 0 at the
  // end of the file. Interrupted reads are retried.
  virtual Result<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) = 0;
  // Writes all of `data` at `offset`, extending the file as needed.
  virtual Result<void, IoError> write_at(uint64_t offset, ByteView data) = 0;
  // Writes the parts one after another from `offset`, as one write_at of
  // their concatenation would. The default writes each part in turn;
  // PosixFile hands them to the kernel in one call.
  virtual Result<void, IoError> write_gather_at(uint64_t offset, std::span<const ByteView> parts);
  // Flushes data and metadata to stable storage (fsync).
  virtual Result<void, IoError> sync() = 0;
  // Flushes data, and only the metadata needed to read it back (the length
  // after a growth), to stable storage (fdatasync). The default is sync().
  virtual Result<void, IoError> sync_data() { return sync(); }
  // Asks the system to start writing [offset, offset + length) to the
  // device now and returns without waiting. It makes nothing durable: a
  // later sync still must run, and waits less. A hint; errors of the
  // writes show at that sync. The default does nothing.
  virtual void start_writeback(uint64_t offset, uint64_t length) {
    (void)offset;
    (void)length;
  }
  virtual Result<uint64_t, IoError> size() = 0;
  virtual Result<void, IoError> set_size(uint64_t size) = 0;

  // Fills `buf` completely or fails with kind UnexpectedEof.
  Result<void, IoError> read_exact_at(uint64_t offset, std::span<uint8_t> buf);
};

struct OpenOptions {
  bool read = true;
  bool write = false;
  bool create = false;      // create when missing
  bool create_new = false;  // fail with AlreadyExists when present (O_EXCL)
  bool truncate = false;
  bool no_follow = false;   // refuse a symlink as the last component (O_NOFOLLOW)
  uint32_t mode = 0644;
};

class PosixFile final : public File {
 public:
  static Result<std::unique_ptr<PosixFile>, IoError> open(const std::filesystem::path& path,
                                                          const OpenOptions& options);
  // The same for `name` resolved against the open directory `dir_fd` (openat);
  // `name` is kept as the file's path.
  static Result<std::unique_ptr<PosixFile>, IoError> open_at(int dir_fd,
                                                             const std::filesystem::path& name,
                                                             const OpenOptions& options);
  ~PosixFile() override;
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Result<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) override;
  Result<void, IoError> write_at(uint64_t offset, ByteView data) override;
  Result<void, IoError> write_gather_at(uint64_t offset, std::span<const ByteView> parts) override;
  Result<void, IoError> sync() override;
  Result<void, IoError> sync_data() override;
  void start_writeback(uint64_t offset, uint64_t length) override;
  Result<uint64_t, IoError> size() override;
  Result<void, IoError> set_size(uint64_t size) override;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  PosixFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

// An exclusive, non-blocking lock on a whole file, held until destruction.
// flock(2) locks belong to the open file description, so a second lock of the
// same file fails even from the same process.
class FileLock {
 public:
  // Creates the file when missing. Fails with kind WouldBlock when another
  // holder has it.
  static Result<FileLock, IoError> try_lock(const std::filesystem::path& path);

  // As try_lock, telling its two steps apart: `opened` is false when the file
  // could not be opened or created, true when the lock itself was refused.
  struct Failure {
    bool opened = false;
    IoError error;
  };
  static Result<FileLock, Failure> try_lock_steps(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  FileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Flushes a directory's entries (after a create or rename in it).
Result<void, IoError> sync_directory(const std::filesystem::path& dir);

}  // namespace fenndb

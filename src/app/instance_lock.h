// The single-instance lock: one running client per state database folder.
//
// The lock is flock(LOCK_EX | LOCK_NB) on "fenndb-client.lock" beside the
// state database, opened O_CLOEXEC (a relaunched child does not inherit it)
// and cut to zero length; the file is never written or deleted. flock locks
// belong to the open file, so a second open in the same process is refused
// as well.
//
// When another instance holds the lock, the takeover asks it to shut down
// (POST /api/v1/shutdown on its local API, 3 s) and then only retries the
// lock: two phases of 5 s with 200 ms pauses. It never signals or kills a
// process. Its messages go to the given stream (standard error), one line
// each.
//
// Thread safety: acquire_instance_lock blocks; call it from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace fenndb::app {

inline constexpr const char* kLockFileName = "fenndb-client.lock";

// Owns the open, locked lock file; closing it releases the lock.
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  ~InstanceLock();
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool held() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// The lock file of a state database: its folder (the current directory when
// the path has none) joined with kLockFileName.
std::filesystem::path lock_file_path(const std::filesystem::path& state_db_path);

struct LockFailure {
  enum class Kind {
    kOpen,      // `message`: "failed to create lock file: {os}"
    kTakeover,  // the takeover gave up; its lines are written already
  };
  Kind kind;
  std::string message;
};

// The local API URL the takeover asks: "http://{host}:{port}/api/v1/shutdown",
// a wildcard bind asked on loopback ("0.0.0.0" as 127.0.0.1, "::" as
// [::1]) and an IPv6 literal put in brackets.
std::string takeover_url(std::string_view bind, uint16_t port);

struct TakeoverTiming {
  std::chrono::milliseconds request_timeout{3000};
  std::chrono::milliseconds phase{5000};
  std::chrono::milliseconds pause{200};
};

// Creates the lock file's folder (a failure there is left to the open),
// opens the file and takes the lock; takes over a running instance when the
// lock is held (see above).
Result<InstanceLock, LockFailure> acquire_instance_lock(const std::filesystem::path& state_db_path,
                                                        std::string_view bind, uint16_t port,
                                                        std::ostream& messages,
                                                        const TakeoverTiming& timing = {});

}  // namespace fenndb::app

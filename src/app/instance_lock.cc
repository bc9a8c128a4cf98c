/*
 * Keeps one client per state database folder by holding an flock on a file there, and asks a
 * running client over HTTP to exit when the lock is taken. acquire_instance_lock opens the file,
 * tries the lock once and, if refused, sends the POST to takeover_url's address and polls the lock
 * for at most two phases. An InstanceLock owns the descriptor from the open on, so a return either
 * hands it to the caller or closes it.
 */
#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "remote/http_client.h"
#include "platform/private_dir.h"

namespace fenndb::app {

InstanceLock::~InstanceLock() { close(); }

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // Gives up the lock held so far before taking the other's descriptor. The check above keeps a
    // self-move from closing the lock it should keep.
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void InstanceLock::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close do nothing, such as the destructor's after an explicit call; the old
  // number may belong to another open file by then.
  fd_ = -1;
}

std::filesystem::path lock_file_path(const std::filesystem::path& state_db_path) {
  return state_db_path.parent_path() / kLockFileName;
}

std::string takeover_url(std::string_view bind, uint16_t port) {
  std::string host(bind);
  boost::system::error_code ec;
  // With an error code, a host name such as "localhost" does not throw; it goes into the URL
  // unchanged.
  const auto address = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    if (address.is_unspecified()) {
      host = address.is_v6() ? "[::1]" : "127.0.0.1";
    } else if (address.is_v6()) {
      // Without brackets, "fe80::1" and port 9400 would run together as "fe80::1:9400".
      host = "[" + host + "]";
    }
  }
  return fmt::format("http://{}:{}/api/v1/shutdown", host, port);
}

namespace {

// LOCK_NB makes a held lock fail at once; a blocking flock would keep retry_lock from checking its
// deadline.
bool try_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// Retries the lock until `phase` has passed; true once it is taken.
bool retry_lock(int fd, const TakeoverTiming& timing) {
  const auto deadline = std::chrono::steady_clock::now() + timing.phase;
  // The default 5000 ms phase with 200 ms pauses gives about 25 tries; a phase of zero gives none.
  while (std::chrono::steady_clock::now() < deadline) {
    if (try_lock(fd)) return true;
    std::this_thread::sleep_for(timing.pause);
  }
  return false;
}

// True when any HTTP answer came back.
bool request_shutdown(std::string_view bind, uint16_t port, const TakeoverTiming& timing) {
  try {
    remote::HttpClient client(
        remote::HttpClientOptions{.timeout = timing.request_timeout, .direct_to_loopback = true});
    remote::HttpRequest request;
    request.method = "POST";
    request.url = takeover_url(bind, port);
    request.set_header("Content-Type", "application/json");
    request.set_json_body("{}");
    return client.send(request).ok();
  } catch (const std::exception&) {
    return false;  // the client could not be built
  }
}

}  // namespace

Result<InstanceLock, LockFailure> acquire_instance_lock(const std::filesystem::path& state_db_path,
                                                        std::string_view bind, uint16_t port,
                                                        std::ostream& messages, const TakeoverTiming& timing) {
  const auto path = lock_file_path(state_db_path);
  // A bare "state.db" has an empty parent: the lock file goes in the current directory and no
  // folder is created.
  if (!path.parent_path().empty()) {
    std::error_code ignored;
    (void)make_private_dirs(path.parent_path());
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return LockFailure{LockFailure::Kind::kOpen,
                       fmt::format("failed to create lock file: {}", std::strerror(errno))};
  }
  InstanceLock lock(fd);
  // Empty after every run; truncating without the lock would only cut
  // nothing, since the file is never written.
  (void)::ftruncate(fd, 0);
  if (try_lock(fd)) return lock;

  auto line = [&](std::string_view text) { messages << text << '\n' << std::flush; };
  line("fenndb-client is already running \u2014 requesting shutdown for takeover...");
  if (!request_shutdown(bind, port, timing)) line("API unresponsive \u2014 finding and killing the old process...");
  // Runs whether or not the request was answered, since only the lock itself shows that the other
  // instance has let go.
  bool taken = retry_lock(fd, timing);
  if (!taken) {
    line("graceful shutdown failed \u2014 force-killing old instance...");
    taken = retry_lock(fd, timing);
  }
  if (!taken) {
    line("error: could not acquire lock. Kill the old instance manually.");
    return LockFailure{LockFailure::Kind::kTakeover, {}};
  }
  line("takeover complete \u2014 starting new instance.");
  return lock;
}

}  // namespace fenndb::app

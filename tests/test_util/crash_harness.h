// A crash harness. A child process does durable work and reports, over a
// pipe, each piece of it that was acknowledged; the parent kills it with
// SIGKILL, at a random moment or not at all, and the test then checks the
// file it left behind. A child can also kill itself at its nth write, sync
// or set_size through a KillSwitch shared by the files it wraps in
// KillFiles, so a test can stop it at every step of an operation whose steps
// it has counted in a run that was not stopped. PowerCutFile goes one step
// further inside one process: what was not synced is lost.
//
//   fenndb::test::ChildRun run = fenndb::test::run_child([&](fenndb::test::AckWriter& acks) {
//     ... open, write, commit ...
//     acks.ack(n);  // only after the commit returned success
//     return 0;
//   }, std::chrono::milliseconds(7));
//   // run.killed, run.acks
//
// The child runs the body and leaves with _exit: no destructors, no atexit
// handlers, no test framework. Its logging is switched off. What it holds
// open when killed is what a crashed process leaves behind: every write that
// returned reached the kernel, nothing after it did.
//
// Thread safety: call run_child from one thread; the child must not rely on
// threads of the parent (only the forking thread exists in it).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/log.h"

namespace fenndb::test {

// The child's end of the pipe. Each ack is one 8-byte write, which a pipe
// delivers whole or not at all.
class AckWriter {
 public:
  explicit AckWriter(int fd) : fd_(fd) {}
  void ack(uint64_t value) {
    const ssize_t n = ::write(fd_, &value, sizeof value);
    if (n != static_cast<ssize_t>(sizeof value)) _exit(101);
  }

 private:
  int fd_;
};

struct ChildRun {
  bool killed = false;   // ended by SIGKILL, from the parent or itself
  int exit_status = -1;  // its exit status when it ended on its own
  std::vector<uint64_t> acks;
};

namespace crash_detail {

inline void read_acks(int fd, std::vector<uint64_t>& acks, std::string& partial) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    partial.append(buf, static_cast<size_t>(n));
    while (partial.size() >= sizeof(uint64_t)) {
      uint64_t v;
      std::memcpy(&v, partial.data(), sizeof v);
      acks.push_back(v);
      partial.erase(0, sizeof v);
    }
  }
}

}  // namespace crash_detail

// Runs `body` in a child process. With `kill_after`, the parent sends
// SIGKILL once that long has passed since the fork (when the child still
// runs); without, it waits for the child to end. Acks are collected until
// the child is gone.
inline ChildRun run_child(const std::function<int(AckWriter&)>& body,
                          std::optional<std::chrono::microseconds> kill_after) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(fds[0]);
    log::set_filter("off");
    AckWriter acks(fds[1]);
    _exit(body(acks));
  }
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  ChildRun run;
  std::string partial;
  bool sent = false;
  for (;;) {
    int timeout_ms = -1;
    if (kill_after && !sent) {
      const auto due = started + *kill_after;
      const auto now = std::chrono::steady_clock::now();
      if (now >= due) {
        ::kill(pid, SIGKILL);
        sent = true;
      } else {
        timeout_ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1);
      }
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready > 0) {
      if (p.revents & POLLIN) crash_detail::read_acks(fds[0], run.acks, partial);
      // The write end is closed once the child is gone.
      if ((p.revents & POLLHUP) && !(p.revents & POLLIN)) break;
    }
  }
  crash_detail::read_acks(fds[0], run.acks, partial);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  return run;
}

// Counts the changes (writes, syncs, set_size) made through every KillFile
// that shares it; at the `kill_at`-th one from arming the process kills
// itself, after writing the first half of a write when `tear` is set.
struct KillSwitch {
  void arm(uint64_t at, bool torn = false) {
    ops = 0;
    kill_at = at;
    tear = torn;
  }
  void disarm() { kill_at = 0; }

  std::atomic<uint64_t> ops{0};
  uint64_t kill_at = 0;  // 0: never
  bool tear = false;
};

class KillFile final : public File {
 public:
  KillFile(std::unique_ptr<File> base, std::shared_ptr<KillSwitch> sw)
      : base_(std::move(base)), sw_(std::move(sw)) {}

  Result<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    return base_->read_at(offset, buf);
  }
  Result<void, IoError> write_at(uint64_t offset, ByteView data) override {
    if (due()) {
      if (sw_->tear && data.size() > 1) (void)base_->write_at(offset, data.first(data.size() / 2));
      die();
    }
    return base_->write_at(offset, data);
  }
  Result<void, IoError> sync() override {
    if (due()) die();
    return base_->sync();
  }
  Result<uint64_t, IoError> size() override { return base_->size(); }
  Result<void, IoError> set_size(uint64_t size) override {
    if (due()) die();
    return base_->set_size(size);
  }

 private:
  bool due() { return ++sw_->ops == sw_->kill_at; }
  [[noreturn]] static void die() {
    ::raise(SIGKILL);
    _exit(102);  // not reached
  }

  std::unique_ptr<File> base_;
  std::shared_ptr<KillSwitch> sw_;
};

// A power cut in one process: the files that share a PowerCut remember what
// every write and set_size since the last sync replaced; at the
// `cut_at`-th change from arming, everything since that sync is put back
// (the disk lost it) and every later change fails with EIO (the machine is
// off). A sync of any of them makes everything before it durable, as an
// fsync of one descriptor does for the whole file. For one file only.
//
// keep_pages(seed) makes the cut partial: each 4 KiB page changed since the
// last sync keeps its new bytes or goes back to its old ones at random, as
// a disk that wrote some of its queued pages does. fail_sync_at(n) models a
// failed fsync that dropped the dirty pages: the nth sync from arming puts
// back everything since the last good sync and fails with EIO, and the
// power stays on.
struct PowerCut {
  explicit PowerCut(std::filesystem::path file) : path(std::move(file)) {}
  void arm(uint64_t at) {
    ops = 0;
    syncs = 0;
    cut_at = at;
    pending.clear();
    cut = false;
  }
  void keep_pages(uint64_t seed) { keep_seed = seed; }
  void fail_sync_at(uint64_t n) {
    syncs = 0;
    failing_sync = n;
  }

  struct Undo {
    uint64_t offset;
    Bytes before;          // the bytes that were there (up to the old end of the file)
    uint64_t size_before;  // the file's length before the change
  };
  static constexpr uint64_t kPage = 4096;

  // Puts back what was not synced: all of it, or the pages the seed drops.
  void lose_unsynced() {
    auto disk = PosixFile::open(path, {.read = true, .write = true});
    if (!disk.ok()) std::abort();
    File& f = **disk;
    if (pending.empty()) return;
    auto size_now = f.size();
    if (!size_now.ok()) std::abort();
    Bytes now(static_cast<size_t>(*size_now));
    if (!now.empty() && !f.read_exact_at(0, now).ok()) std::abort();
    // The file as it was at the last sync.
    Bytes before = now;
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
      if (before.size() < it->offset + it->before.size())
        before.resize(static_cast<size_t>(it->offset + it->before.size()));
      std::copy(it->before.begin(), it->before.end(),
                before.begin() + static_cast<std::ptrdiff_t>(it->offset));
      before.resize(static_cast<size_t>(it->size_before));
    }
    Bytes out = before;
    if (keep_seed) {
      uint64_t state = *keep_seed * 0x9E3779B97F4A7C15ull + 1;
      auto coin = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return (state & 1) != 0;
      };
      const uint64_t pages = (std::max(now.size(), before.size()) + kPage - 1) / kPage;
      uint64_t end = before.size();
      for (uint64_t p = 0; p < pages; ++p) {
        const uint64_t lo = p * kPage;
        const uint64_t hi_now = std::min<uint64_t>(lo + kPage, now.size());
        const uint64_t hi_before = std::min<uint64_t>(lo + kPage, before.size());
        const bool same = hi_now == hi_before &&
                          std::equal(now.begin() + static_cast<std::ptrdiff_t>(lo),
                                     now.begin() + static_cast<std::ptrdiff_t>(hi_now),
                                     before.begin() + static_cast<std::ptrdiff_t>(lo));
        if (same || lo >= now.size() || !coin()) continue;  // lost (or unchanged)
        // Kept: the page's new bytes, and the length that reaches them.
        if (out.size() < hi_now) out.resize(static_cast<size_t>(hi_now));
        std::copy(now.begin() + static_cast<std::ptrdiff_t>(lo),
                  now.begin() + static_cast<std::ptrdiff_t>(hi_now),
                  out.begin() + static_cast<std::ptrdiff_t>(lo));
        end = std::max(end, hi_now);
      }
      out.resize(static_cast<size_t>(end));
    }
    if (!out.empty() && !f.write_at(0, out).ok()) std::abort();
    if (!f.set_size(out.size()).ok()) std::abort();
    pending.clear();
  }

  std::filesystem::path path;  // the one file the PowerCutFiles share
  uint64_t ops = 0;
  uint64_t syncs = 0;
  uint64_t cut_at = 0;        // 0: never
  uint64_t failing_sync = 0;  // 0: none
  std::optional<uint64_t> keep_seed;
  bool cut = false;
  std::vector<Undo> pending;  // changes since the last sync, oldest first
};

class PowerCutFile final : public File {
 public:
  PowerCutFile(std::unique_ptr<File> base, std::shared_ptr<PowerCut> pc)
      : base_(std::move(base)), pc_(std::move(pc)) {}

  Result<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    return base_->read_at(offset, buf);
  }
  Result<void, IoError> write_at(uint64_t offset, ByteView data) override {
    if (!go()) return off();
    remember(offset, data.size());
    return base_->write_at(offset, data);
  }
  Result<void, IoError> sync() override {
    if (!go()) return off();
    if (pc_->failing_sync != 0 && ++pc_->syncs == pc_->failing_sync) {
      pc_->lose_unsynced();
      return off();
    }
    pc_->pending.clear();
    return base_->sync();
  }
  Result<uint64_t, IoError> size() override { return base_->size(); }
  Result<void, IoError> set_size(uint64_t size) override {
    if (!go()) return off();
    const uint64_t now = FENNDB_TRY(base_->size());
    remember(std::min(size, now), now > size ? now - size : 0);
    return base_->set_size(size);
  }

 private:
  // False once the power is off, turning it off at the armed change.
  bool go() {
    if (pc_->cut) return false;
    if (++pc_->ops != pc_->cut_at) return true;
    pc_->lose_unsynced();
    pc_->cut = true;
    return false;
  }
  static IoError off() { return IoError::from_errno(EIO); }
  void remember(uint64_t offset, uint64_t length) {
    PowerCut::Undo u{offset, {}, 0};
    auto size = base_->size();
    u.size_before = size.ok() ? *size : 0;
    if (offset < u.size_before) {
      u.before.resize(static_cast<size_t>(std::min(length, u.size_before - offset)));
      (void)base_->read_exact_at(offset, u.before);
    }
    pc_->pending.push_back(std::move(u));
  }

  std::unique_ptr<File> base_;
  std::shared_ptr<PowerCut> pc_;
};

// FENNDB_CRASH_LONG set to anything but "" or "0": the long run, not in CI.
inline bool crash_long_mode() {
  const char* v = std::getenv("FENNDB_CRASH_LONG");
  return v != nullptr && *v != '\0' && std::string(v) != "0";
}

// The seed of a test's random kill times: FENNDB_CRASH_SEED, else `fallback`.
inline uint64_t crash_seed(uint64_t fallback) {
  const char* v = std::getenv("FENNDB_CRASH_SEED");
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// In the long run, one line on standard output for the figures of a run:
// "[crash-count] {what} {n}" (what: kills or power-cuts, with the test).
inline void report_crash_count(const std::string& what, long long n) {
  if (crash_long_mode()) std::printf("[crash-count] %s %lld\n", what.c_str(), n);
}

}  // namespace fenndb::test

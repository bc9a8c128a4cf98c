/*
 * Turns raw directory changes into settled WatchEvents with two detached threads joined by bounded
 * channels. The first reads the DirWatcher and fills the raw channel; the second collects changes
 * in a map by path and flushes it to the output channel, whose Receiver goes to the caller. The
 * end of either side travels through the channels: a failed read closes the raw sender, which ends
 * the second thread, and a dropped output receiver makes the second thread close the raw one,
 * which ends the first.
 */
#include "sync/runner/fs_watcher.h"

#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "platform/dir_watcher.h"

namespace fenndb::sync {
namespace {

using Clock = std::chrono::steady_clock;

WatchEvent::Kind kind_of(DirChange::Kind k) {
  switch (k) {
    case DirChange::Kind::kCreate: return WatchEvent::Kind::kCreate;
    case DirChange::Kind::kModify: return WatchEvent::Kind::kModify;
    case DirChange::Kind::kRemove: return WatchEvent::Kind::kRemove;
    case DirChange::Kind::kOverflow: return WatchEvent::Kind::kRescan;
  }
  return WatchEvent::Kind::kModify;
}

// symlink_status does not follow links, so a link to a folder passes as a non-folder. For a path
// that no longer exists the status is not a directory either, which lets removals through.
bool is_real_directory(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::symlink_status(p, ec));
}

// Reads the notifier and forwards every change into the raw queue, waiting
// while it is full; ends when the debounce stage is gone.
void notifier_thread(std::unique_ptr<DirWatcher> watcher, std::shared_ptr<Channel<DirChange>> raw) {
  while (!raw->receiver_gone()) {
    auto changes = watcher->read_changes(std::chrono::milliseconds(200));
    if (!changes.ok()) break;
    for (auto& c : *changes) {
      // A refused send leaves only this inner loop; the receiver_gone test above then ends the
      // thread.
      if (!raw->send(std::move(c))) break;
    }
  }
  raw->close_sender();
}

void debounce_thread(std::shared_ptr<Channel<DirChange>> raw, std::shared_ptr<Channel<WatchEvent>> out,
                     Clock::duration quiet, Clock::duration max_wait) {
  struct Pending {
    WatchEvent::Kind kind;
    Clock::time_point at;
  };
  std::map<std::filesystem::path, Pending> pending;
  bool running = true;
  while (running && !out->receiver_gone()) {
    // With nothing pending, the wait serves only to look at receiver_gone again about once a
    // second.
    const Clock::duration wait = pending.empty() ? Clock::duration(std::chrono::seconds(1)) : quiet;
    DirChange change;
    switch (raw->receive_for(wait, change)) {
      case Channel<DirChange>::Wait::kClosed:
        running = false;
        continue;
      case Channel<DirChange>::Wait::kItem:
        // An overflow skips the folder test because it carries the root, which is a folder and
        // would be dropped.
        if (change.kind == DirChange::Kind::kOverflow || !is_real_directory(change.path)) {
          pending[change.path] = Pending{kind_of(change.kind), Clock::now()};
        }
        break;
      case Channel<DirChange>::Wait::kTimeout:
        break;
    }
    if (pending.empty()) continue;
    const auto now = Clock::now();
    Clock::time_point newest = Clock::time_point::min(), oldest = Clock::time_point::max();
    for (const auto& [_, p] : pending) {
      newest = std::max(newest, p.at);
      oldest = std::min(oldest, p.at);
    }
    // Either limit alone triggers the flush. With 100 ms and 500 ms, a path changed once at 0
    // while other paths change every 50 ms never sees a quiet spell, but goes out with the rest at
    // 500.
    if (now - newest < quiet && now - oldest < max_wait) continue;
    auto batch = std::exchange(pending, {});
    // Events leave in path order, not in order of change, because the map is sorted by path.
    for (auto& [path, p] : batch) {
      if (!out->send(WatchEvent{path, p.kind})) {
        running = false;
        break;
      }
    }
  }
  raw->close_receiver();
  out->close_sender();
}

}  // namespace

Result<Receiver<WatchEvent>, IoError> start_watcher(const std::filesystem::path& root,
                                                    std::chrono::milliseconds quiet,
                                                    std::chrono::milliseconds max_wait) {
  auto raw = std::make_shared<Channel<DirChange>>(kWatchRawCapacity);
  auto out = std::make_shared<Channel<WatchEvent>>(kWatchOutputCapacity);
  // Opened before either thread starts, so a failure returns to the caller with nothing running.
  auto watcher = FENNDB_TRY(DirWatcher::open(root));
  std::thread(notifier_thread, std::move(watcher), raw).detach();
  std::thread(debounce_thread, raw, out, Clock::duration(quiet), Clock::duration(max_wait)).detach();
  return Receiver<WatchEvent>(out);
}

}  // namespace fenndb::sync

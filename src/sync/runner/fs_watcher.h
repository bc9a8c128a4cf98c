// The local change feed of a relationship: a recursive watcher on its folder
// and a debounce stage that hands the loop one WatchEvent per changed path
// once the changes have settled.
//
//   notifier thread --raw queue (1024)--> debounce thread --output (256)--> loop
//
// A change is sent once no new change has arrived for the quiet period
// (kWatchQuiet in the runner), or once the oldest pending change has waited
// the longest wait (kWatchMaxWait), even while changes go on. Repeated changes of one
// path keep only the latest kind. Paths that are folders at that moment are
// dropped (a symbolic link to a folder is not one). Lost notifications
// (the kernel's queue overflowed) arrive as one kRescan event for the root.
//
// Nothing is dropped by the feed itself: a full queue makes its sender wait.
// Dropping the Receiver stops the feed: the debounce thread notices within a
// second (or at its next flush) and the notifier stops watching.
//
// Thread safety: the receiver belongs to one loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "platform/io_error.h"
#include "platform/result.h"
#include "sync/channel.h"

namespace fenndb::sync {

struct WatchEvent {
  enum class Kind : uint8_t { kCreate = 0, kModify = 1, kRemove = 2, kRescan = 3 };
  std::filesystem::path path;
  Kind kind = Kind::kModify;
  bool operator==(const WatchEvent&) const = default;
};

inline constexpr size_t kWatchRawCapacity = 1024;
inline constexpr size_t kWatchOutputCapacity = 256;
// The runner's periods: a single change is sent about 100 ms after it
// happened, and a burst at the latest once its oldest change is 500 ms old.
inline constexpr std::chrono::milliseconds kWatchQuiet{100};
inline constexpr std::chrono::milliseconds kWatchMaxWait{500};

// Errors: the notifier's (a missing root, inotify limits).
Result<Receiver<WatchEvent>, IoError> start_watcher(const std::filesystem::path& root,
                                                    std::chrono::milliseconds quiet,
                                                    std::chrono::milliseconds max_wait);

}  // namespace fenndb::sync

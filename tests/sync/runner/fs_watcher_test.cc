/*
 * Runs the folder watcher against real directories and inotify, checking what reaches the receiver
 * once changes have been merged. The fixture's tests start a watcher with a 100 ms settle time and
 * a 500 ms longest wait, change files, then drain the channel until it falls quiet. The receiver
 * must stay alive meanwhile, since dropping it ends the watch. The last test goes one layer down,
 * to DirWatcher, and overfills the kernel's queue.
 */
#include "sync/runner/fs_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dir_watcher.h"
#include "test_util/temp_dir.h"

namespace fenndb::sync {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the bytes are written out before the
// caller goes on. An existing file is truncated first, so one call can raise several kernel
// events.
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Events received until `quiet` passes without one (or `limit` in all).
std::vector<WatchEvent> collect(Receiver<WatchEvent>& rx, milliseconds quiet = milliseconds(700),
                                milliseconds limit = milliseconds(5000)) {
  std::vector<WatchEvent> out;
  const auto until = std::chrono::steady_clock::now() + limit;
  // Counts as if an event had just arrived, so a silent watcher costs one quiet period. The
  // default 700 ms exceeds the watcher's 500 ms longest wait; a shorter one could stop between two
  // flushes.
  auto last = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until && std::chrono::steady_clock::now() - last < quiet) {
    if (auto ev = rx.channel().try_receive()) {
      out.push_back(*ev);
      last = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  return out;
}

std::map<fs::path, WatchEvent::Kind> by_path(const std::vector<WatchEvent>& evs) {
  std::map<fs::path, WatchEvent::Kind> m;
  // A later event for the same path overwrites the earlier one, leaving the last kind.
  for (const auto& e : evs) m[e.path] = e.kind;
  return m;
}

class FsWatcherTest : public ::testing::Test {
 protected:
  Receiver<WatchEvent> start() {
    auto rx = start_watcher(root, milliseconds(100), milliseconds(500));
    EXPECT_TRUE(rx.ok());
    return std::move(*rx);
  }
  fenndb::test::TempDir dir;
  // Reads dir, so it must be declared after it.
  fs::path root = dir.path();
};

TEST_F(FsWatcherTest, RepeatedChangesOfOneFileBecomeOneEventWithTheLastKind) {
  auto rx = start();
  write(root / "a.txt", "1");
  write(root / "a.txt", "22");
  write(root / "a.txt", "333");
  auto evs = collect(rx);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].path, root / "a.txt");

  // Creation, write and removal merge as well, leaving no trace that the file existed before it
  // went.
  write(root / "b.txt", "x");
  fs::remove(root / "b.txt");
  evs = collect(rx);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].kind, WatchEvent::Kind::kRemove);
}

TEST_F(FsWatcherTest, FoldersAreWatchedAsTheyAppearAndAreNotReportedThemselves) {
  // Made before the start, so x.md is seen only if the watcher also covers subfolders that already
  // exist.
  fs::create_directories(root / "old" / "deep");
  auto rx = start();
  write(root / "old" / "deep" / "x.md", "x");
  fs::create_directories(root / "new" / "inner");
  // An inotify watch does not cover subfolders, so y.md may land before new/inner has a watch; it
  // must be reported all the same.
  write(root / "new" / "inner" / "y.md", "y");
  auto m = by_path(collect(rx));
  EXPECT_TRUE(m.contains(root / "old" / "deep" / "x.md"));
  EXPECT_TRUE(m.contains(root / "new" / "inner" / "y.md"));
  EXPECT_FALSE(m.contains(root / "new"));
  EXPECT_FALSE(m.contains(root / "new" / "inner"));
  // Later files in the new folder are seen too (its watch exists now).
  write(root / "new" / "inner" / "z.md", "z");
  m = by_path(collect(rx));
  EXPECT_TRUE(m.contains(root / "new" / "inner" / "z.md"));
  // A removed folder is reported as removed: it is no folder any more.
  fs::remove_all(root / "old");
  m = by_path(collect(rx));
  ASSERT_TRUE(m.contains(root / "old"));
  EXPECT_EQ(m[root / "old"], WatchEvent::Kind::kRemove);
}

TEST_F(FsWatcherTest, ARenameGivesTwoModifications) {
  // Written before the start, so its creation is not among the events.
  write(root / "from.txt", "x");
  auto rx = start();
  fs::rename(root / "from.txt", root / "to.txt");
  auto m = by_path(collect(rx));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[root / "from.txt"], WatchEvent::Kind::kModify);
  EXPECT_EQ(m[root / "to.txt"], WatchEvent::Kind::kModify);
}

TEST_F(FsWatcherTest, ABusyFileDoesNotHoldBackAQuietOneBeyondTheLongestWait) {
  auto rx = start();
  write(root / "once.txt", "1");
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> seen;
  std::atomic<bool> busy{true};
  std::thread writer([&] {
    // 120 writes 30 ms apart last about 3.6 s, and each gap is shorter than the 100 ms settle
    // time.
    for (int i = 0; busy && i < 120; ++i) {
      write(root / "busy.txt", std::to_string(i));
      std::this_thread::sleep_for(milliseconds(30));
    }
  });
  while (!seen && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
    if (auto ev = rx.channel().try_receive()) {
      if (ev->path == root / "once.txt") seen = std::chrono::steady_clock::now() - t0;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  // Ends the writer at its next step. The join must come before the assertion, which returns on
  // failure: destroying a joinable thread would terminate the process.
  busy = false;
  writer.join();
  ASSERT_TRUE(seen.has_value());
  // Flushed by the longest wait (500 ms), not after the busy file settled
  // (which takes 3.6 s); the bound leaves room for a loaded machine.
  EXPECT_LT(*seen, milliseconds(2500));
}

TEST_F(FsWatcherTest, AMissingRootIsTheNotifiersError) {
  auto rx = start_watcher(root / "nope", milliseconds(100), milliseconds(500));
  EXPECT_FALSE(rx.ok());
}

// Counts this process's open inotify instances by their link targets. With an error code, a
// descriptor that vanishes during the listing reads as an empty path and is not counted.
size_t inotify_fds() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

TEST_F(FsWatcherTest, DroppingTheReceiverStopsWatchingTheFolder) {
  const size_t before = inotify_fds();
  {
    auto rx = start();
    EXPECT_EQ(inotify_fds(), before + 1);
    write(root / "a", "1");
    ASSERT_FALSE(collect(rx).empty());
  }
  write(root / "b", "1");  // the next change finds nobody listening
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (inotify_fds() != before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(inotify_fds(), before);
}

TEST(DirWatcher, QueueOverflowAsksForARescan) {
  fenndb::test::TempDir dir;
  auto w = DirWatcher::open(dir.path());
  ASSERT_TRUE(w.ok());
  // The kernel queue holds max_queued_events (16384 by default); create
  // more events than that without reading.
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  size_t limit = 16384;
  // If the file cannot be opened, the read leaves the default in place.
  limit_file >> limit;
  if (limit > 100000) GTEST_SKIP() << "inotify queue limit too large for the test: " << limit;
  // Attribute changes of two files in turn: one event each, never merged.
  write(dir.path() / "a", "x");
  write(dir.path() / "b", "x");
  (void)(*w)->read_changes(milliseconds(50));
  const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string();
  // The kernel merges an event with an identical one at the queue's tail, so neighbours must
  // differ. By default this makes 16,484 changes, 100 more than fit.
  for (size_t i = 0; i < limit + 100; ++i) ASSERT_EQ(::utimensat(AT_FDCWD, i % 2 ? a.c_str() : b.c_str(), nullptr, 0), 0);
  bool overflow = false;
  for (int i = 0; i < 50 && !overflow; ++i) {
    auto changes = (*w)->read_changes(milliseconds(100));
    ASSERT_TRUE(changes.ok());
    // The overflow names the watched root, as the kernel does not tell which changes were lost.
    for (const auto& c : *changes) overflow |= c.kind == DirChange::Kind::kOverflow && c.path == dir.path();
  }
  EXPECT_TRUE(overflow);
}

}  // namespace
}  // namespace fenndb::sync

// A batch commit killed (SIGKILL) before its commit: the previous head and
// the tree it names must be intact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "engine/batch_commit.h"
#include "file_tree_fixture.h"
#include "test_util/crash_harness.h"

namespace fenndb::engine {
namespace {

// Kills its process at the nth write, or at the first header write.
class KillingFile final : public File {
 public:
  KillingFile(std::unique_ptr<File> base, int kill_at_write)
      : base_(std::move(base)), kill_at_(kill_at_write) {}
  Result<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    return base_->read_at(offset, buf);
  }
  Result<void, IoError> write_at(uint64_t offset, ByteView data) override {
    if (++writes_ == kill_at_ || (kill_at_ == kAtHeader && offset < 512)) raise(SIGKILL);
    return base_->write_at(offset, data);
  }
  Result<void, IoError> sync() override { return base_->sync(); }
  Result<uint64_t, IoError> size() override { return base_->size(); }
  Result<void, IoError> set_size(uint64_t size) override { return base_->set_size(size); }

  static constexpr int kAtHeader = -1;

 private:
  std::unique_ptr<File> base_;
  int writes_ = 0;
  int kill_at_;
};

class BatchCommitCrash : public FileTreeTest {
 protected:
  static std::vector<BatchFile> batch(std::string_view top, int n) {
    std::vector<BatchFile> files;
    for (int i = 0; i < n; ++i) {
      files.push_back(
          {fmt::format("/{}{}/m{}/f{:04}", top, i % 5, i % 4, i), bytes(fmt::format("{}", i)), {}});
    }
    return files;
  }

  // Opens the database in a child process and runs the batch there until the
  // writer's `kill_at` write kills it. Returns the child's wait status.
  int crash_child(int kill_at) {
    const pid_t pid = fork();
    if (pid == 0) {
      EngineOptions o;
      o.open_file = [kill_at](const std::filesystem::path& p, const OpenOptions& opts,
                              EngineFile role) -> Result<std::unique_ptr<File>, IoError> {
        auto f = FENNDB_TRY(PosixFile::open(p, opts));
        if (role == EngineFile::kWriter)
          return std::unique_ptr<File>(new KillingFile(std::move(f), kill_at));
        return std::unique_ptr<File>(std::move(f));
      };
      auto engine = StorageEngine::open(db(), o);
      if (!engine.ok()) {
        fprintf(stderr, "child open: %s\n", engine.error().to_string().c_str());
        _exit(2);
      }
      (void)batch_commit(**engine, RequestContext::system(), batch("n", 200));
      _exit(3);  // never reached: the commit's header write kills at the latest
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
};

TEST_F(BatchCommitCrash, KilledBeforeItsCommitLeavesThePreviousHeadAndTree) {
  ASSERT_TRUE(batch_commit(e(), RequestContext::system(), batch("old", 40)).ok());
  const Bytes old_head = head();
  const std::vector<std::string> old_root = names_of(list("/"));
  engine_.reset();
  const FileHeader h = disk_header();
  const Bytes before = read_file(db());
  const uint64_t log_start = h.kv_block_offset + h.kv_block_length;

  // 200 files write 800 chunk and record entries, then the directories.
  for (int kill_at : {100, 810, KillingFile::kAtHeader}) {
    SCOPED_TRACE(kill_at);
    write_file(db(), before);  // each crash starts from the committed file
    const int status = crash_child(kill_at);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const Bytes after = read_file(db());
    ASSERT_GT(after.size(), before.size());
    // Header slots and the log up to the old hot tail are as they were.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 512, after.begin()));
    EXPECT_TRUE(std::equal(before.begin() + log_start, before.begin() + h.hot_tail_offset,
                           after.begin() + log_start));
    EXPECT_EQ(disk_header().head_hash, old_head);
    // And the database opens (its recovery indexes what the batch left in
    // the log) on the previous head and tree, not the partial batch.
    engine_ = open();
    ASSERT_TRUE(engine_);
    EXPECT_EQ(head(), old_head);
    EXPECT_EQ(names_of(list("/")), old_root);
    EXPECT_EQ(read("/old3/m3/f0023"), "23");
    engine_.reset();
  }
}

// Notes the number of each change that writes the header (offsets below
// 512), as counted by the switch of the KillFile it wraps.
class HeaderWatch final : public File {
 public:
  HeaderWatch(std::unique_ptr<File> base, std::shared_ptr<fenndb::test::KillSwitch> sw,
              std::shared_ptr<std::vector<uint64_t>> seen)
      : base_(std::move(base)), sw_(std::move(sw)), seen_(std::move(seen)) {}
  Result<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    return base_->read_at(offset, buf);
  }
  Result<void, IoError> write_at(uint64_t offset, ByteView data) override {
    if (offset < 512) seen_->push_back(sw_->ops.load() + 1);
    return base_->write_at(offset, data);
  }
  Result<void, IoError> sync() override { return base_->sync(); }
  Result<uint64_t, IoError> size() override { return base_->size(); }
  Result<void, IoError> set_size(uint64_t size) override { return base_->set_size(size); }

 private:
  std::unique_ptr<File> base_;
  std::shared_ptr<fenndb::test::KillSwitch> sw_;
  std::shared_ptr<std::vector<uint64_t>> seen_;
};

// Every writing handle of the engine counts its changes on one switch.
EngineOptions killing(std::shared_ptr<fenndb::test::KillSwitch> sw,
                      std::shared_ptr<std::vector<uint64_t>> header_changes) {
  EngineOptions o;
  o.open_file = [sw, header_changes](const std::filesystem::path& p, const OpenOptions& opts,
                                     EngineFile) -> Result<std::unique_ptr<File>, IoError> {
    auto f = FENNDB_TRY(PosixFile::open(p, opts));
    if (!opts.write) return std::unique_ptr<File>(std::move(f));
    return std::unique_ptr<File>(
        new HeaderWatch(std::make_unique<fenndb::test::KillFile>(std::move(f), sw), sw, header_changes));
  };
  return o;
}

// A batch large enough to grow the stage-0 KV block on its way, killed at
// sampled changes (all of them in the long mode), torn or not, and densely
// around the growth (the only header writes before the commit's): each time
// the file opens on the previous head and tree or on the whole new ones, and
// on the new ones once the commit was acknowledged.
TEST_F(BatchCommitCrash, KilledAtAnyStepOfABatchThatGrowsTheBlock) {
  ASSERT_TRUE(batch_commit(e(), RequestContext::system(), batch("old", 40)).ok());
  const Bytes old_head = head();
  const std::vector<std::string> old_root = names_of(list("/"));
  engine_.reset();
  ASSERT_EQ(disk_header().kv_block_stage, 0);
  const Bytes before = read_file(db());
  const std::filesystem::path path = db();

  constexpr uint64_t kOps = uint64_t{1} << 63;     // an ack carrying the change count
  constexpr uint64_t kHeader = uint64_t{1} << 62;  // an ack carrying a header change
  auto child = [&](uint64_t kill_at, bool tear) {
    return fenndb::test::run_child(
        [&](fenndb::test::AckWriter& acks) {
          auto sw = std::make_shared<fenndb::test::KillSwitch>();
          auto headers = std::make_shared<std::vector<uint64_t>>();
          auto engine = StorageEngine::open(path, killing(sw, headers));
          if (!engine.ok()) return 2;
          headers->clear();
          sw->arm(kill_at, tear);
          if (!batch_commit(**engine, RequestContext::system(), batch("n", 300)).ok()) return 3;
          acks.ack(1);
          acks.ack(kOps | sw->ops.load());
          for (uint64_t h : *headers) acks.ack(kHeader | h);
          sw->disarm();
          return 0;
        },
        std::nullopt);
  };

  write_file(db(), before);
  const fenndb::test::ChildRun dry = child(0, false);
  ASSERT_EQ(dry.exit_status, 0);
  ASSERT_GE(dry.acks.size(), 2u);
  ASSERT_GE(disk_header().kv_block_stage, 1) << "the batch did not grow the block";
  const uint64_t ops = dry.acks[1] & ~kOps;
  std::vector<uint64_t> headers;
  for (size_t i = 2; i < dry.acks.size(); ++i) headers.push_back(dry.acks[i] & ~kHeader);
  // The growth's header writes, then the commit's.
  ASSERT_GE(headers.size(), 3u);

  const bool all = fenndb::test::crash_long_mode();
  std::set<uint64_t> kills;
  for (uint64_t k = 1; k <= ops; k += all ? 1 : std::max<uint64_t>(1, ops / 16)) kills.insert(k);
  const uint64_t grow_from = headers.front(), grow_to = headers[headers.size() - 2];
  const uint64_t step = std::max<uint64_t>(1, (grow_to - grow_from) / 12);
  for (uint64_t k = grow_from - 1; k <= grow_to + 1; k += step) kills.insert(k);
  for (uint64_t h : headers) kills.insert({h - 1, h, h + 1});

  long long killed = 0;
  for (uint64_t k : kills) {
    if (k == 0 || k > ops) continue;
    for (bool tear : {false, true}) {
      if (!all && tear != (k % 2 == 0)) continue;
      SCOPED_TRACE(::testing::Message()
                   << "killed at change " << k << " of " << ops << (tear ? ", torn" : ""));
      write_file(db(), before);
      const fenndb::test::ChildRun run = child(k, tear);
      if (run.killed) ++killed;
      // The count of changes varies by a few from run to run (the growth's
      // boundary), so a kill planned near the end may come too late.
      ASSERT_TRUE(run.killed || (run.exit_status == 0 && !run.acks.empty())) << run.exit_status;
      engine_ = open();
      ASSERT_TRUE(engine_);
      // Killed after the commit's header write but before it returned, the
      // batch is durable without having been acknowledged.
      if (run.acks.empty() && head() == old_head) {
        EXPECT_EQ(names_of(list("/")), old_root);
      } else {
        EXPECT_NE(head(), old_head);  // acknowledged: the new head
        EXPECT_EQ(list("/").size(), old_root.size() + 5);
        EXPECT_EQ(read("/n4/m3/f0299"), "299");
      }
      EXPECT_EQ(read("/old3/m3/f0023"), "23");
      EXPECT_EQ(names_of(list("/old1/m1")), (std::vector<std::string>{"f0001", "f0021"}));
      engine_.reset();
      if (HasFatalFailure()) return;
    }
  }
  fenndb::test::report_crash_count("kills step batch commit growing the block", killed);
}

}  // namespace
}  // namespace fenndb::engine

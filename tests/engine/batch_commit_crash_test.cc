// A batch commit killed (SIGKILL) before its commit: the previous head and
// the tree it names must be intact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/batch_commit.h"
#include "file_tree_fixture.h"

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

}  // namespace
}  // namespace fenndb::engine

// Batch commits that index their files, flushing the index buffer after
// every file, killed (SIGKILL at each sampled step and at seeded random
// steps) or cut from power (all unsynced pages lost, or a random subset
// kept) anywhere in their tree writes, their index and log stores, or the
// shutdown flush. After reopening: every acknowledged file reads back,
// every index file decodes, the log holds whole lines, and committing every
// file again and flushing gives the indexes of a run never stopped.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "engine/batch_commit.h"
#include "engine/index_buffer.h"
#include "file_tree_fixture.h"
#include "recovery_fixture.h"
#include "test_util/crash_harness.h"

namespace fenndb::engine {
namespace {

constexpr int kBatches = 4;
constexpr int kFilesPerBatch = 3;
constexpr FlushPolicy kEveryFile{1, std::chrono::milliseconds(0)};
constexpr const char* kConfig = R"({"glob": "**", "logging": true, "indexes": [
    {"name": "@size", "type": "u64"}, {"name": "@path", "type": "trigram"},
    {"name": "@size", "type": "xyz"}]})";

std::vector<BatchFile> batch_of(int b) {
  std::vector<BatchFile> files;
  for (int i = 0; i < kFilesPerBatch; ++i) {
    files.push_back(BatchFile{fmt::format("/d{}/f{}_{}", b % 2, b, i),
                              bytes(std::string(static_cast<size_t>(10 + 37 * b + i), 'a' + i)),
                              std::nullopt});
  }
  return files;
}

// Entries and values of every index file, as sets.
struct IndexContents {
  std::set<std::pair<double, Bytes>> entries;
  std::set<std::pair<Bytes, Bytes>> values;
  bool operator==(const IndexContents&) const = default;
};
using AllIndexes = std::map<std::string, IndexContents>;

EngineOptions killing(std::shared_ptr<fenndb::test::KillSwitch> sw) {
  EngineOptions o;
  o.open_file = [sw](const std::filesystem::path& p, const OpenOptions& opts,
                     EngineFile) -> Result<std::unique_ptr<File>, IoError> {
    auto f = FENNDB_TRY(PosixFile::open(p, opts));
    if (!opts.write) return std::unique_ptr<File>(std::move(f));
    return std::unique_ptr<File>(new fenndb::test::KillFile(std::move(f), sw));
  };
  return o;
}

// The batches, acknowledging each, then the shutdown flush (ack kBatches).
// `batches_done`: called once the last batch returned.
void run_batches(StorageEngine& e, fenndb::test::AckWriter* acks, int* done,
                 FlushPolicy policy = kEveryFile, const std::function<void()>& batches_done = {}) {
  e.TEST_set_batch_flush_policy(policy);
  for (int b = 0; b < kBatches; ++b) {
    if (!batch_commit(e, RequestContext::system(), batch_of(b)).ok()) return;
    if (acks) acks->ack(b);
    if (done) *done = b;
  }
  if (batches_done) batches_done();
  if (!e.shutdown().ok()) return;
  if (acks) acks->ack(kBatches);
  if (done) *done = kBatches;
}

class FieldIndexingCrash : public FileTreeTest {
 protected:
  void SetUp() override {
    FileTreeTest::SetUp();
    store("/.fenndb-config/indexes.json", kConfig, "application/json");
    engine_.reset();
    template_ = read_file(db());
  }
  void restore() { write_file(db(), template_); }

  AllIndexes indexes() {
    AllIndexes out;
    auto files = list_directory(e(), "/.fenndb-indexes");
    if (!files.ok()) return out;
    for (const ChildEntry& c : *files) {
      const std::string path = "/.fenndb-indexes/" + c.name;
      auto data = read_file_to_bytes(e(), path);
      EXPECT_TRUE(data.ok()) << path << ": " << error_of(data);
      if (!data.ok()) continue;
      auto index = decode_field_index(*data, 32);
      EXPECT_TRUE(index.ok()) << path << " is torn: " << error_of(index);
      if (!index.ok()) continue;
      IndexContents& ic = out[c.name];
      for (const IndexEntry& en : index->entries) ic.entries.emplace(en.scalar, en.file_key);
      for (const auto& [k, v] : index->values) ic.values.emplace(k, v);
    }
    return out;
  }

  // Every file again in one batch, then a flush: the indexes a run never
  // stopped ends with.
  AllIndexes settled() {
    std::vector<BatchFile> all;
    for (int b = 0; b < kBatches; ++b) {
      for (BatchFile& f : batch_of(b)) all.push_back(std::move(f));
    }
    EXPECT_TRUE(batch_commit(e(), RequestContext::system(), std::move(all)).ok());
    EXPECT_TRUE(flush_index_buffer(e()).ok());
    return indexes();
  }

  // `acked`: the last batch acknowledged (-1: none).
  void verify(int acked) {
    engine_ = open();
    ASSERT_TRUE(engine_);
    for (int b = 0; b <= std::min(acked, kBatches - 1); ++b) {
      for (const BatchFile& f : batch_of(b)) {
        EXPECT_EQ(read(f.path), std::string(f.data.begin(), f.data.end())) << f.path;
      }
    }
    (void)indexes();  // each decodes
    if (auto log = read_file_to_bytes(e(), "/.fenndb-logs/system/indexing.log"); log.ok()) {
      const std::string text(log->begin(), log->end());
      EXPECT_TRUE(text.empty() || text.back() == '\n') << "a torn line";
      for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
        EXPECT_EQ(text.compare(at + 20, 7, " WARN  "), 0) << text.substr(at, 60);
      }
    }
    EXPECT_EQ(settled(), reference_);
    engine_.reset();
  }

  // A run never stopped, then settled; its count of changes.
  uint64_t reference_run() {
    restore();
    auto sw = std::make_shared<fenndb::test::KillSwitch>();
    {
      auto e = StorageEngine::open(db(), killing(sw));
      EXPECT_TRUE(e.ok());
      sw->arm(0);  // counts from here, as the children do
      int done = -1;
      run_batches(**e, nullptr, &done);
      EXPECT_EQ(done, kBatches);
    }
    const uint64_t ops = sw->ops.load();
    engine_ = open();
    reference_ = settled();
    EXPECT_EQ(reference_.size(), 2u) << "@size.u64.idx and @path.trigram.idx";
    engine_.reset();
    return ops;
  }

  // The changes of the batches' index flushes in a run never stopped: the
  // batches' changes flushing after every file less those never flushing
  // (the shutdown, which then flushes everything, left out of both).
  uint64_t flush_changes() {
    auto batch_changes = [&](FlushPolicy policy) {
      restore();
      auto sw = std::make_shared<fenndb::test::KillSwitch>();
      auto e = StorageEngine::open(db(), killing(sw));
      EXPECT_TRUE(e.ok());
      if (!e.ok()) return uint64_t{0};
      sw->arm(0);
      uint64_t changes = 0;
      run_batches(**e, nullptr, nullptr, policy, [&] { changes = sw->ops.load(); });
      return changes;
    };
    constexpr FlushPolicy kNever{UINT64_MAX, std::chrono::hours(24)};
    const uint64_t every = batch_changes(kEveryFile), never = batch_changes(kNever);
    EXPECT_GT(every, never);
    return every > never ? every - never : 0;
  }

  Bytes template_;
  AllIndexes reference_;
};

TEST_F(FieldIndexingCrash, KilledAtStepsOfIndexingBatchesAndTheirFlushes) {
  const uint64_t ops = reference_run();
  ASSERT_GT(ops, 20u);
  const bool all = fenndb::test::crash_long_mode();
  std::set<uint64_t> kills;
  const uint64_t stride = all ? 1 : std::max<uint64_t>(1, ops / 10);
  for (uint64_t k = 1; k <= ops; k += stride) kills.insert(k);
  std::mt19937_64 rng(fenndb::test::crash_seed(43));
  for (int i = 0; i < (all ? 0 : 6); ++i) kills.insert(1 + rng() % ops);
  // The long run kills every change once per round, at least 5,000 times
  // inside the index flushes.
  const uint64_t in_flushes = all ? flush_changes() : 0;
  const int rounds = all ? 1 + static_cast<int>(5000 / std::max<uint64_t>(1, in_flushes)) : 1;
  fenndb::test::report_crash_count("changes per run of field indexing batches", static_cast<long long>(ops));
  fenndb::test::report_crash_count("of them in index flushes", static_cast<long long>(in_flushes));
  fenndb::test::report_crash_count("rounds", rounds);
  std::fflush(stdout);
  long long killed = 0;
  for (int round = 0; round < rounds; ++round) {
    for (uint64_t k : kills) {
      const bool tear = all ? round % 2 == 1 : k % 2 == 0;
      SCOPED_TRACE(::testing::Message() << "killed at change " << k << " of " << ops << (tear ? ", torn" : ""));
      restore();
      const fenndb::test::ChildRun run = fenndb::test::run_child(
          [&](fenndb::test::AckWriter& acks) {
            auto sw = std::make_shared<fenndb::test::KillSwitch>();
            auto e = StorageEngine::open(db(), killing(sw));
            if (!e.ok()) return 2;
            sw->arm(k, tear);
            run_batches(**e, &acks, nullptr);
            sw->disarm();
            return 0;
          },
          std::nullopt);
      ASSERT_TRUE(run.killed || run.exit_status == 0) << run.exit_status;
      if (run.killed) ++killed;
      verify(run.acks.empty() ? -1 : static_cast<int>(run.acks.back()));
      if (HasFatalFailure()) return;
    }
    fenndb::test::report_crash_count("kills so far", killed);
    std::fflush(stdout);
  }
  fenndb::test::report_crash_count("kills step field indexing batches", killed);
  fenndb::test::report_crash_count("kills step field indexing batches, in index flushes",
                                   static_cast<long long>(in_flushes) * rounds);
}

TEST_F(FieldIndexingCrash, PowerCutsInIndexingBatchesAndTheirFlushes) {
  const uint64_t ops = reference_run();
  const bool all = fenndb::test::crash_long_mode();
  const uint64_t stride = all ? 1 : std::max<uint64_t>(1, ops / 8);
  long long cuts = 0;
  for (uint64_t k = 1; k <= ops; k += stride) {
    for (std::optional<uint64_t> keep : {std::optional<uint64_t>{}, std::optional<uint64_t>{k}}) {
      SCOPED_TRACE(::testing::Message() << "power cut at change " << k << " of " << ops
                                      << (keep ? ", some pages kept" : ""));
      restore();
      auto pc = std::make_shared<test::PowerCut>(db());
      if (keep) pc->keep_pages(*keep);
      int done = -1;
      {
        auto e = StorageEngine::open(db(), powered(pc));
        ASSERT_TRUE(e.ok()) << error_of(e);
        pc->arm(k);
        run_batches(**e, nullptr, &done);
      }
      ++cuts;
      verify(done);
      if (HasFatalFailure()) return;
    }
  }
  fenndb::test::report_crash_count("power-cuts field indexing batches", cuts);
}

// The durability latch set by a failed sync of an index file's store: the
// batch writes nothing more, later batches are refused, and the emergency
// spill's index-buffer.json holds the index that could not be written.
TEST_F(FieldIndexingCrash, ALatchDuringABatchWritesNothingMoreAndSpillsTheBuffer) {
  engine_ = open();
  ASSERT_TRUE(engine_);
  const int before = writer_plan_->syncs;
  ASSERT_TRUE(batch_commit(e(), RequestContext::system(), batch_of(0)).ok());  // buffered only
  const int tree_syncs = writer_plan_->syncs - before;
  e().TEST_set_batch_flush_policy(kEveryFile);
  // Past the tree's commit (and its log's store): in the index flushes.
  writer_plan_->fail_nth_sync(tree_syncs + 1);
  ASSERT_TRUE(batch_commit(e(), RequestContext::system(), batch_of(1)).ok());
  ASSERT_TRUE(e().check_not_latched().has_value());
  const int writes = writer_plan_->writes;
  EXPECT_FALSE(batch_commit(e(), RequestContext::system(), batch_of(2)).ok());
  EXPECT_EQ(writer_plan_->writes, writes);

  const std::vector<std::filesystem::path> spills = spill_folders();
  ASSERT_EQ(spills.size(), 1u);
  const Bytes text = read_file(spills[0] / "index-buffer.json");
  const nlohmann::json spill = nlohmann::json::parse(text.begin(), text.end());
  EXPECT_EQ(spill["format"], "fenndb-index-buffer-spill-v1");
  std::set<std::string> saved;
  for (const auto& s : spill["dirty_saves"]) saved.insert(s["field_name"].get<std::string>() + "." + s["strategy"].get<std::string>());
  EXPECT_EQ(saved, (std::set<std::string>{"@size.u64", "@path.trigram"}));
}

}  // namespace
}  // namespace fenndb::engine

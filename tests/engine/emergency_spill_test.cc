/*
 * Exercises the spill that is written when a durability failure makes the database read-only.
 * latch_durability_failure logs the failure and latches it, and the call that wins the latch goes
 * on to copy the unpersisted log tail, the hot tail and the index buffer into a new folder with a
 * manifest. Many tests call create_emergency_spill directly, with sources() that read the
 * fixture's fields, and compare the report, the manifest and the files on disk. Three base folders
 * are tried in order, so a base that cannot be used leaves an error entry and the spill lands in
 * the next one.
 */
#include "engine/emergency_spill.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "engine/spill_location.h"
#include "platform/log.h"
#include "test_util/foreign_dir.h"
#include "test_util/mem_file.h"
#include "test_util/scoped_env.h"
#include "test_util/temp_dir.h"

namespace fenndb::engine {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Names = std::vector<std::string>;

constexpr int64_t kMillis = 1700000000123;  // 2023-11-14T22:13:20.123Z
// The log begins after 512 header bytes and a 65536-byte key index block, at offset 66048.
constexpr uint64_t kWalStart = 512 + 65536;

// Multiplying by 131 alone would repeat every 256 bytes; the i / 251 term shifts the sequence, so
// a copy taken from a nearby wrong offset does not compare equal. Byte 0 is 0, for example, while
// byte 256 is (33536 + 1) & 0xFF = 1.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + i / 251) & 0xFF);
  return b;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails instead of throwing.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Bytes read_bytes(const fs::path& p) { return to_bytes(read_all(p)); }

// The error_code overload turns a missing folder into an empty list, which all_spills needs
// because unused bases are not created. Sorting is required since directory order is unspecified.
Names entries(const fs::path& dir) {
  Names out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// lstat reports a symbolic link itself rather than its target. A path that cannot be read gives 0,
// which matches neither 0700 nor 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Two writes and one void, the counts the manifest must repeat. The first entry covers 66048 to
// 70144, where the second begins. Both hashes are 32 bytes long, which is the length hash
// algorithm 1 is encoded with.
HotTail sample_hot_tail() {
  HotTail t;
  t.entries.push_back({Bytes(32, 0x11), 66048, 4096, 0x02});
  t.entries.push_back({Bytes(32, 0x22), 70144, 63, 0x21});
  t.voids.push_back({69000, 200});
  return t;
}

// Three pending mutations, one dirty save and no deletes: one nonzero count is enough for
// index-buffer.json to be written, and the three numbers differ so that swapped manifest fields
// show.
json sample_index_buffer() {
  return json::parse(R"({"format": "fenndb-index-buffer-spill-v1", "pending_mutations": 3,
    "dirty_saves": [{"parent": "/docs", "field_name": "title", "strategy": "trigram",
                     "bytes_base64": {"encoding": "base64", "data": "AAEC"}}],
    "deletes": []})");
}

// A database file with a known log, three base folders under one temporary
// folder, a fixed clock, and sources the tests can change.
class EmergencySpillTest : public ::testing::Test {
 protected:
  // The three bases come from three variables, all pointed below the temporary folder so that no
  // spill reaches the real home or temp directory. The size limit is unset, so tests start from
  // the default whatever the caller's environment holds.
  void SetUp() override {
    env_.set(kSpillDirVariable, first_base().string());
    env_.set("XDG_STATE_HOME", (root() / "state").string());
    env_.set("TMPDIR", (root() / "tmp").string());
    env_.set(kWalSpillMaxVariable, std::nullopt);
    fs::create_directories(db_.parent_path());
    log_ = pattern(kWalStart + 5000);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a spill reads it.
    std::ofstream(db_, std::ios::binary)
        .write(reinterpret_cast<const char*>(log_.data()),
               static_cast<std::streamsize>(log_.size()));
    // Key index block at 512 with length 65536, writer offset 71048, persisted hot tail 67048. The
    // log tail to be saved is therefore 67048..71048, 4000 bytes.
    writer_ = SpillWriterState{db_, 512, 65536, kWalStart + 5000, kWalStart + 1000};
  }

  fs::path root() const { return tmp_.path(); }
  fs::path first_base() const { return root() / "first"; }
  fs::path second_base() const { return root() / "state" / "FennDB" / "emergency-spill"; }
  fs::path third_base() const { return root() / "tmp" / "fenndb-emergency-spill"; }
  // The folder name joins the database file name, the clock in milliseconds and the process id.
  // With the clock fixed, two spills in one test would share a name, so tests that loop over cases
  // either step millis_ or remove the old folder.
  std::string name(int64_t millis = kMillis) const {
    return fmt::format("state.fenndb-{}-{}", millis, ::getpid());
  }

  // The lambdas read the fixture when the spill runs, so writer_, hot_, index_ and millis_ may
  // change after this call. hash_algorithm_ and open_log_ are copied here and must be set first.
  // The result holds this and must not outlive the fixture.
  EmergencySpillSources sources() {
    EmergencySpillSources s;
    s.hash_algorithm = hash_algorithm_;
    s.writer = [this] { return writer_; };
    s.key_index = [this] { return hot_; };
    s.index_buffer = [this] { return index_; };
    // Empty unless a test sets it; the log is then read from the file at db_.
    s.open_log = open_log_;
    s.TEST_clock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis_));
    };
    return s;
  }

  // Every spill folder under the three bases.
  Names all_spills() const {
    Names out;
    // Looking in all three bases also catches a spill that was pushed on to a later base.
    for (const fs::path& b : {first_base(), second_base(), third_base()})
      for (const std::string& n : entries(b)) out.push_back((b / n).string());
    return out;
  }

  // json::parse throws on empty text, so this also fails the test when the manifest was not
  // written.
  json manifest_in(const fs::path& dir) const {
    return json::parse(read_all(dir / "manifest.json"));
  }

  fenndb::test::TempDir tmp_;
  fenndb::test::ScopedEnv env_;
  // Initialised from tmp_, so tmp_ has to stay declared above it.
  fs::path db_ = tmp_.path() / "db" / "state.fenndb";
  Bytes log_;
  uint16_t hash_algorithm_ = 1;
  int64_t millis_ = kMillis;
  // A TriedCopy holds either the copied state or the TryLockError that kept the lock from being
  // taken. SetUp fills this one in; the next two start with the samples.
  TriedCopy<SpillWriterState> writer_;
  TriedCopy<HotTail> hot_ = sample_hot_tail();
  // Two layers of failure: the outer one is the lock, the inner one is the snapshot itself.
  TriedCopy<EngineResult<json>> index_ = EngineResult<json>(sample_index_buffer());
  std::function<Result<std::unique_ptr<File>, IoError>(const fs::path&)> open_log_;
};

TEST_F(EmergencySpillTest, FirstFailureLatchesAndWritesOneCompleteSpill) {
  log::TEST_Capture capture;
  DurabilityLatch latch;
  EngineError err =
      latch_durability_failure(latch, "Timer WAL sync failed", "IO error: disk gone", sources());
  EXPECT_TRUE(err.is(EngineError::Kind::DurabilityFailure));
  EXPECT_EQ(err.to_string(), "Durability failure: Timer WAL sync failed: IO error: disk gone");
  EXPECT_EQ(latch.reason(), "Timer WAL sync failed: IO error: disk gone");

  const fs::path dir = first_base() / name();
  // Exactly one folder in the first base, and nothing left in the other two.
  ASSERT_EQ(all_spills(), Names{dir.string()});
  EXPECT_EQ(entries(dir),
            (Names{"hot-tail.bin", "index-buffer.json", "manifest.json", "wal-tail.bin"}));
  EXPECT_EQ(read_bytes(dir / "hot-tail.bin"), encode_hot_tail(sample_hot_tail(), 32));
  // The 4000 bytes between the persisted hot tail and the writer offset, copied from the database
  // file unchanged.
  EXPECT_EQ(read_bytes(dir / "wal-tail.bin"),
            Bytes(log_.begin() + kWalStart + 1000, log_.begin() + kWalStart + 5000));
  EXPECT_EQ(read_all(dir / "index-buffer.json"), *spill_json_text(sample_index_buffer()));
  // nlohmann::json keeps object keys sorted, so deletes comes first although the sample lists it
  // last. The manifest text below depends on the same order.
  EXPECT_TRUE(read_all(dir / "index-buffer.json").starts_with("{\n  \"deletes\": [],\n"));

  const std::string d = dir.string();
  // The manifest is compared as whole text, so an added, renamed or reordered field breaks this
  // test. fmt needs the outer braces doubled; {0} is the database path, {1} the spill folder and
  // {2} the process id. The limit of 4294967296 is the default, because SetUp unsets the variable.
  const std::string want = fmt::format(
      R"({{
  "attempted_at": "2023-11-14T22:13:20.123+00:00",
  "context": "Timer WAL sync failed",
  "db_path": "{0}",
  "errors": [],
  "failure": "Timer WAL sync failed: IO error: disk gone",
  "format": "fenndb-emergency-spill-v1",
  "hash_algorithm": "Blake3_256",
  "hot_tail_path": "{1}/hot-tail.bin",
  "hot_tail_voids": 1,
  "hot_tail_writes": 2,
  "index_buffer_path": "{1}/index-buffer.json",
  "index_deletes": 0,
  "index_dirty_saves": 1,
  "index_pending_mutations": 3,
  "notes": [
    "Best-effort emergency preservation after a serious durability failure.",
    "WAL bytes are copied from the filesystem view available to this process; OS/page-cache state may still determine what was recoverable."
  ],
  "pid": {2},
  "wal_tail_bytes": 4000,
  "wal_tail_copy_start": 67048,
  "wal_tail_end": 71048,
  "wal_tail_max_bytes": 4294967296,
  "wal_tail_original_start": 67048,
  "wal_tail_path": "{1}/wal-tail.bin",
  "wal_tail_truncated": false
}})",
      db_.string(), d, ::getpid());
  EXPECT_EQ(read_all(dir / "manifest.json"), want);

  // The user's data only: every folder made is 0700, every file 0600.
  for (const fs::path& p : {first_base(), dir}) EXPECT_EQ(mode_of(p), 0700u) << p;
  for (const std::string& f : entries(dir)) EXPECT_EQ(mode_of(dir / f), 0600u) << f;

  auto logged = capture.matching("emergency spill created", kStorageEngineTarget);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, spdlog::level::err);
  EXPECT_NE(logged[0].message.find("context=Timer WAL sync failed"), std::string::npos);
  EXPECT_NE(logged[0].message.find("spill_directory=" + d), std::string::npos);
  EXPECT_NE(logged[0].message.find("wal_tail_bytes=4000 hot_tail_writes=2 hot_tail_voids=1"),
            std::string::npos);
}

TEST_F(EmergencySpillTest, LaterFailuresAndAPoisonedLatchOnlyLog) {
  DurabilityLatch latch;
  (void)latch_durability_failure(latch, "Timer WAL sync failed", "first", sources());
  ASSERT_EQ(all_spills().size(), 1u);

  // Capturing starts after the first failure, so the records below belong to the two later calls
  // alone.
  log::TEST_Capture capture;
  millis_ += 5000;  // a new spill would get a new name
  // The cause may be an EngineError as well as plain text; its to_string form goes into the
  // message.
  EngineError err = latch_durability_failure(latch, "Transaction WAL sync failed",
                                             EngineError::unexpected_eof(), sources());
  EXPECT_EQ(err.to_string(),
            "Durability failure: Transaction WAL sync failed: Unexpected end of file");
  EXPECT_EQ(latch.reason(), "Timer WAL sync failed: first");
  EXPECT_EQ(all_spills().size(), 1u);

  DurabilityLatch poisoned;
  // A poisoned latch cannot record a reason and its latch() returns false, so this takes the same
  // log-only path as a repeated failure. The caller still gets its DurabilityFailure error.
  poisoned.TEST_poison();
  err = latch_durability_failure(poisoned, "KV flush failed during shutdown", "x", sources());
  EXPECT_EQ(err.to_string(), "Durability failure: KV flush failed during shutdown: x");
  EXPECT_EQ(all_spills().size(), 1u);

  auto logged = capture.matching("Critical durability failure", kStorageEngineTarget);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].message,
            "Critical durability failure context=Transaction WAL sync failed "
            "error=Transaction WAL sync failed: Unexpected end of file");
  EXPECT_EQ(logged[1].level, spdlog::level::err);
  // Neither call latched anything, so neither may claim to have done so.
  EXPECT_TRUE(capture.matching("latched read-only").empty());
}

// Four threads report at once on one latch. Only one of them can get true from latch(), and that
// one writes the spill. Which thread wins is left open, so the test checks the number of spills
// and not the reason.
TEST_F(EmergencySpillTest, ConcurrentFailuresWriteOneSpill) {
  DurabilityLatch latch;
  EmergencySpillSources s = sources();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      (void)latch_durability_failure(latch, "Timer header update failed", std::to_string(i), s);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(all_spills().size(), 1u);
}

// The tail starts at the later of the key index end and the persisted hot tail, but not beyond the
// writer offset, and ends at the writer offset. A limit then moves the copy start forward, keeping
// the newest bytes, while the original start is still reported.
TEST_F(EmergencySpillTest, WalTailBoundsAndLimit) {
  struct Case {
    const char* name;
    uint64_t kv_end, persisted, writer_offset;
    std::optional<std::string> limit;
    uint64_t want_original, want_copy, want_bytes;
    bool want_truncated;
  };
  // The extra 12345 bytes leave a partly filled last buffer, so both whole steps and the remainder
  // of the copy loop are run.
  const uint64_t big = 3 * kWalSpillBufferSize + 12345;  // several buffer steps
  const uint64_t end = kWalStart + big;
  // For the second case the start is max(66048 + 99, 66048) = 66147, so big - 99 bytes are copied.
  // A limit of 1048576 copies from end - 1048576 and sets the truncated flag, whereas a limit
  // equal to the tail drops nothing and leaves the flag false. In the last case the hot tail lies
  // 50 bytes past the writer; without the clamp the unsigned length would wrap around.
  const Case cases[] = {
      {"from the header's hot tail", kWalStart, kWalStart + 10, end, std::nullopt, kWalStart + 10,
       kWalStart + 10, big - 10, false},
      {"from the key index end when it is later", kWalStart + 99, kWalStart, end, std::nullopt,
       kWalStart + 99, kWalStart + 99, big - 99, false},
      {"newest bytes kept under a limit", kWalStart, kWalStart, end, "1048576", kWalStart,
       end - 1048576, 1048576, true},
      {"limit 0 copies everything", kWalStart, kWalStart, end, "0", kWalStart, kWalStart, big,
       false},
      {"limit equal to the tail", kWalStart, kWalStart, end, std::to_string(big), kWalStart,
       kWalStart, big, false},
      {"malformed limit is the default", kWalStart, kWalStart, end, "-1", kWalStart, kWalStart, big,
       false},
      {"covered up to the end", kWalStart, end, end, std::nullopt, end, end, 0, false},
      {"hot tail past the writer", kWalStart, end + 50, end, std::nullopt, end, end, 0, false},
  };
  // SetUp's file is too short for these offsets, so it is replaced by one that ends exactly at the
  // writer offset.
  log_ = pattern(end);
  std::ofstream(db_, std::ios::binary)
      .write(reinterpret_cast<const char*>(log_.data()), static_cast<std::streamsize>(log_.size()));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    env_.set(kWalSpillMaxVariable, c.limit);
    // The state stores the block's offset and length, not its end, hence kv_end - 512 for a block
    // that starts at 512.
    writer_ = SpillWriterState{db_, 512, c.kv_end - 512, c.writer_offset, c.persisted};
    // One millisecond more per case gives each spill a folder of its own.
    millis_ = kMillis + static_cast<int64_t>(i);
    EmergencySpillReport r = create_emergency_spill("ctx", "ctx: e", sources());
    ASSERT_TRUE(r.spill_created) << c.name;
    const fs::path dir = first_base() / name(millis_);
    EXPECT_EQ(r.wal_tail_original_start, c.want_original) << c.name;
    EXPECT_EQ(r.wal_tail_copy_start, c.want_copy) << c.name;
    EXPECT_EQ(r.wal_tail_end, c.writer_offset) << c.name;
    EXPECT_EQ(r.wal_tail_bytes, c.want_bytes) << c.name;
    EXPECT_EQ(r.wal_tail_truncated, c.want_truncated) << c.name;
    json m = manifest_in(dir);
    EXPECT_EQ(m["wal_tail_copy_start"], c.want_copy) << c.name;
    // The manifest records the limit as parsed, so an unset or malformed variable shows up as the
    // default value.
    EXPECT_EQ(m["wal_tail_max_bytes"], parse_wal_spill_max_bytes(c.limit)) << c.name;
    // An empty tail creates no file and leaves the path unset, although the start and end offsets
    // are still reported.
    if (c.want_bytes == 0) {
      EXPECT_FALSE(fs::exists(dir / "wal-tail.bin")) << c.name;
      EXPECT_EQ(r.wal_tail_path, std::nullopt) << c.name;
      EXPECT_TRUE(m["wal_tail_path"].is_null()) << c.name;
    } else {
      EXPECT_EQ(read_bytes(dir / "wal-tail.bin"),
                Bytes(log_.begin() + static_cast<std::ptrdiff_t>(c.want_copy), log_.end()))
          << c.name;
      EXPECT_EQ(r.wal_tail_path, (dir / "wal-tail.bin").string()) << c.name;
    }
  }
}

// The spill only tries the locks, since the failing thread may be holding one of them. Each lock
// it cannot get costs that part of the data and adds one error, in the order writer, key index,
// index buffer.
TEST_F(EmergencySpillTest, UnavailableLocksGiveAnIncompleteSpill) {
  writer_ = unexpected(TryLockError::WouldBlock);
  hot_ = unexpected(TryLockError::Poisoned);
  index_ = unexpected(TryLockError::WouldBlock);
  EmergencySpillReport r = create_emergency_spill("ctx", "ctx: e", sources());
  ASSERT_TRUE(r.spill_created);
  EXPECT_EQ(r.errors,
            (Names{"writer lock unavailable for emergency spill: try_lock failed because the "
                   "operation would block",
                   "KV lock unavailable for emergency spill: poisoned lock: another task failed "
                   "inside",
                   "index buffer lock unavailable for emergency spill: try_lock failed because "
                   "the operation would block"}));

  // The database path comes from the writer state, so without that lock the folder falls back to
  // the unknown-db prefix.
  const fs::path dir = first_base() / fmt::format("unknown-db-{}-{}", kMillis, ::getpid());
  EXPECT_EQ(entries(dir), (Names{"hot-tail.bin", "manifest.json"}));
  // The hot tail file is written even with no data: a head alone, with zero writes and zero voids.
  EXPECT_EQ(read_bytes(dir / "hot-tail.bin").size(), kHotTailHeadSize);
  EXPECT_EQ(read_bytes(dir / "hot-tail.bin"), encode_hot_tail({}, 32));
  json m = manifest_in(dir);
  for (const char* k : {"db_path", "wal_tail_original_start", "wal_tail_end", "wal_tail_copy_start",
                        "wal_tail_path", "index_buffer_path"}) {
    // Offsets that were not learned are null rather than 0, so a reader of the manifest can tell
    // unknown from zero.
    EXPECT_TRUE(m[k].is_null()) << k;
  }
  EXPECT_EQ(m["hot_tail_writes"], 0);
  EXPECT_EQ(m["hot_tail_voids"], 0);
  EXPECT_EQ(m["errors"], json(r.errors));
}

// index-buffer.json is written only when a count is above zero. A count of the wrong type, such as
// -4 pending mutations or an object in place of the dirty_saves array, reads as 0 and adds no
// error; only a snapshot that failed is listed.
TEST_F(EmergencySpillTest, IndexBufferSnapshotsThatWriteNoFile) {
  struct Case {
    const char* name;
    EngineResult<json> snapshot;
    Names errors;
  };
  const Case cases[] = {
      {"snapshot failed",
       EngineError::invalid_input("bad buffer"),
       {"failed to snapshot buffered indexes for emergency spill: Invalid input: bad buffer"}},
      {"all counts 0",
       json::parse(R"({"format": "fenndb-index-buffer-spill-v1", "pending_mutations": 0,
                       "dirty_saves": [], "deletes": []})"),
       {}},
      {"counts of the wrong types",
       json::parse(R"({"pending_mutations": -4, "dirty_saves": {"a": 1}, "deletes": "x"})"),
       {}},
      {"not an object", json::array({1, 2}), {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    index_ = cases[i].snapshot;
    millis_ = kMillis + static_cast<int64_t>(i);
    EmergencySpillReport r = create_emergency_spill("ctx", "ctx: e", sources());
    ASSERT_TRUE(r.spill_created) << cases[i].name;
    EXPECT_EQ(r.errors, cases[i].errors) << cases[i].name;
    const fs::path dir = first_base() / name(millis_);
    EXPECT_FALSE(fs::exists(dir / "index-buffer.json")) << cases[i].name;
    json m = manifest_in(dir);
    EXPECT_TRUE(m["index_buffer_path"].is_null()) << cases[i].name;
    EXPECT_EQ(m["index_pending_mutations"], 0) << cases[i].name;
    EXPECT_EQ(m["index_dirty_saves"], 0) << cases[i].name;
    EXPECT_EQ(m["index_deletes"], 0) << cases[i].name;
  }
}

// Each case makes the first base unusable in a different way. The spill must then land in the
// second base, with one error that names the folder it tried and the reason.
TEST_F(EmergencySpillTest, RefusedOrUncreatableFirstBaseFallsThroughToTheNext) {
  const fs::path victim = root() / "victim-dir";
  fs::create_directory(victim);
  struct Case {
    const char* name;
    // Run inside the loop, so each obstacle is put in place just before its own case.
    std::function<std::optional<fs::path>()> first;  // the first base; none skips the case
    std::string why;                                 // start of the refusal text
  };
  const Case cases[] = {
      {"base is a symlink",
       [&] {
         fs::create_directory_symlink(victim, root() / "base-link");
         return root() / "base-link";
       },
       (root() / "base-link").string() + " is a symbolic link"},
      {"spill folder is a pre-placed symlink",
       [&] {
         fs::create_directory(root() / "base-real");
         fs::create_directory_symlink(victim, root() / "base-real" / name());
         return root() / "base-real";
       },
       (root() / "base-real" / name()).string() + " is a symbolic link"},
      {"base owned by another user", [&] { return test::foreign_owned_dir(root()); },
       " is owned by another user (uid "},
      {"base cannot be created",
       [&] {
         std::ofstream(root() / "plain-file") << "x";
         return root() / "plain-file" / "sub";
       },
       "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    auto first = c.first();
    if (!first) continue;  // no foreign directory available here
    env_.set(kSpillDirVariable, first->string());
    const fs::path second = second_base() / name();
    // The clock is fixed, so every case uses the same folder name; the previous case's spill has
    // to go before the next one is checked.
    fs::remove_all(second);
    EmergencySpillReport r = create_emergency_spill("ctx", "ctx: e", sources());
    ASSERT_TRUE(r.spill_created) << c.name;
    ASSERT_EQ(r.errors.size(), 1u) << c.name;
    // The error starts with the spill folder even when the base above it was refused; the path
    // inside the reason tells which of the two it was.
    const std::string head =
        fmt::format("failed to create spill directory {}: ", (*first / name()).string());
    EXPECT_TRUE(r.errors[0].starts_with(head)) << r.errors[0];
    EXPECT_NE(r.errors[0].find(c.why), std::string::npos) << r.errors[0];
    EXPECT_EQ(r.spill_directory, second.string()) << c.name;
    EXPECT_EQ(manifest_in(second)["errors"], json(r.errors)) << c.name;
    // Still empty, so no folder or file was created through either link.
    EXPECT_TRUE(entries(victim).empty()) << c.name;
  }
}

// A link waiting at a file name makes the creation fail with File exists, and its target keeps its
// content. For hot-tail.bin and manifest.json the whole spill moves to the next base; for
// wal-tail.bin the spill stays and lists the error.
TEST_F(EmergencySpillTest, PreplacedSymlinkAtAFileNameIsNeverFollowed) {
  const fs::path victim = root() / "victim";
  struct Case {
    const char* file;
    bool spill_in_first;
  };
  const Case cases[] = {{"hot-tail.bin", false}, {"manifest.json", false}, {"wal-tail.bin", true}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::ofstream(victim) << "keep";
    millis_ = kMillis + static_cast<int64_t>(i);
    const fs::path first = first_base() / name(millis_);
    fs::create_directories(first);
    // create_directories leaves the mode to the umask, so it is set to 0700, the mode a spill
    // folder gets. The wal-tail.bin case shows that such an existing folder is still used.
    fs::permissions(first, fs::perms::owner_all);
    fs::create_symlink(victim, first / c.file);

    EmergencySpillReport r = create_emergency_spill("ctx", "ctx: e", sources());
    ASSERT_TRUE(r.spill_created) << c.file;
    EXPECT_EQ(read_all(victim), "keep") << c.file;
    EXPECT_TRUE(fs::is_symlink(first / c.file)) << c.file;
    ASSERT_EQ(r.errors.size(), 1u) << c.file;
    const fs::path used = c.spill_in_first ? first : second_base() / name(millis_);
    EXPECT_EQ(r.spill_directory, used.string()) << c.file;
    EXPECT_EQ(r.manifest_path, (used / "manifest.json").string()) << c.file;
    EXPECT_EQ(r.hot_tail_path, (used / "hot-tail.bin").string()) << c.file;
    if (c.spill_in_first) {
      // Only the log copy failed: listed, and its fields left unset.
      EXPECT_EQ(r.errors[0], fmt::format("failed to copy WAL tail from {} at {}..{}: File exists "
                                         "(os error 17)",
                                         db_.string(), kWalStart + 1000, kWalStart + 5000));
      EXPECT_EQ(r.wal_tail_path, std::nullopt);
      EXPECT_EQ(r.wal_tail_copy_start, std::nullopt);
      EXPECT_EQ(r.wal_tail_bytes, 0u);
    } else {
      EXPECT_EQ(r.errors[0], fmt::format("failed to write emergency spill in {}: File exists (os "
                                         "error 17)",
                                         first.string()));
      // The second attempt copies the log again, so the report points into the folder finally used
      // and not into the abandoned one.
      EXPECT_EQ(r.wal_tail_path, (used / "wal-tail.bin").string()) << c.file;
      EXPECT_EQ(manifest_in(used)["errors"], json(r.errors)) << c.file;
    }
  }
}

// The log copy is optional: when it fails, the spill still counts as created and keeps its other
// files. The wal_tail fields for the path, copy start and byte count stay unset or zero, so the
// manifest does not describe a partial copy.
TEST_F(EmergencySpillTest, FailedLogCopyIsOnlyListed) {
  struct Case {
    const char* name;
    std::function<Result<std::unique_ptr<File>, IoError>(const fs::path&)> open;
    std::string why;
  };
  const Case cases[] = {
      {"log shorter than the writer offset",
       [&](const fs::path&) -> Result<std::unique_ptr<File>, IoError> {
         // This log ends at 70048 while the tail runs to 71048, so the read comes up 1000 bytes
         // short.
         return std::unique_ptr<File>(test::MemFile::of(pattern(kWalStart + 4000)));
       },
       "failed to fill whole buffer"},
      {"log cannot be opened",
       [&](const fs::path&) -> Result<std::unique_ptr<File>, IoError> {
         return IoError::from_errno(ENOENT);
       },
       "No such file or directory (os error 2)"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Has to be set before sources() is called, because open_log_ is copied there.
    open_log_ = cases[i].open;
    millis_ = kMillis + static_cast<int64_t>(i);
    EmergencySpillReport r = create_emergency_spill("ctx", "ctx: e", sources());
    ASSERT_TRUE(r.spill_created) << cases[i].name;
    EXPECT_EQ(r.errors,
              (Names{fmt::format("failed to copy WAL tail from {} at {}..{}: {}", db_.string(),
                                 kWalStart + 1000, kWalStart + 5000, cases[i].why)}));
    EXPECT_EQ(r.wal_tail_path, std::nullopt);
    EXPECT_EQ(r.wal_tail_bytes, 0u);
    EXPECT_FALSE(r.wal_tail_truncated);
    EXPECT_EQ(manifest_in(first_base() / name(millis_))["wal_tail_copy_start"], json(nullptr));
  }
}

TEST_F(EmergencySpillTest, EveryBaseFailingIsLoggedWithTheErrors) {
  // A regular file cannot have folders below it, so all three bases fail with the same trick. The
  // second and third get their fixed suffixes appended; the first is used as given.
  std::ofstream(root() / "plain") << "x";
  env_.set(kSpillDirVariable, (root() / "plain" / "a").string());
  env_.set("XDG_STATE_HOME", (root() / "plain" / "b").string());
  env_.set("TMPDIR", (root() / "plain" / "c").string());
  log::TEST_Capture capture;
  DurabilityLatch latch;
  (void)latch_durability_failure(latch, "Header update failed during shutdown", "e", sources());
  // The database is read-only even though nothing could be saved: latching does not depend on the
  // spill.
  EXPECT_TRUE(latch.reason().has_value());
  auto logged = capture.matching("emergency spill failed", kStorageEngineTarget);
  // One record carries the errors of all three bases, since there is no manifest to hold them.
  ASSERT_EQ(logged.size(), 1u);
  for (const char* base :
       {"plain/a", "plain/b/FennDB/emergency-spill", "plain/c/fenndb-emergency-spill"}) {
    EXPECT_NE(logged[0].message.find(fmt::format("failed to create spill directory {}",
                                                 (root() / base / name()).string())),
              std::string::npos)
        << base;
  }
}

// Algorithm 3 has 64-byte hashes, and the encoder must be given that length instead of 32. One
// entry then takes 64 + 14 = 78 bytes after the head.
TEST_F(EmergencySpillTest, HotTailUsesTheEngineHashLength) {
  hash_algorithm_ = 3;
  HotTail wide;
  wide.entries.push_back({Bytes(64, 0x33), 66048, 100, 0x02});
  hot_ = wide;
  EmergencySpillReport r = create_emergency_spill("ctx", "ctx: e", sources());
  ASSERT_TRUE(r.spill_created);
  const fs::path dir = first_base() / name();
  EXPECT_EQ(read_bytes(dir / "hot-tail.bin"), encode_hot_tail(wide, 64));
  EXPECT_EQ(read_bytes(dir / "hot-tail.bin").size(), kHotTailHeadSize + 64 + 14);
  EXPECT_EQ(manifest_in(dir)["hash_algorithm"], "Sha512");
}

// A 0xFF byte cannot occur in UTF-8, and nlohmann::json by default throws when it dumps such a
// string. The manifest must still be written, with U+FFFD in place of the byte.
TEST_F(EmergencySpillTest, TextThatIsNotUtf8StillGivesAManifest) {
  EmergencySpillReport r = create_emergency_spill("ctx", "ctx: bad \xff byte", sources());
  ASSERT_TRUE(r.spill_created);
  EXPECT_EQ(manifest_in(first_base() / name())["failure"], "ctx: bad \uFFFD byte");
}

// The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 120 ms gives .120 and not
// .12, and 5 microseconds give .000005. The last case is a leap day in a century year divisible by
// 400.
TEST(SpillTime, Rfc3339WithTheFewestFractionDigits) {
  using namespace std::chrono;
  const std::pair<nanoseconds, std::string> cases[] = {
      {seconds(1700000000), "2023-11-14T22:13:20+00:00"},
      {milliseconds(1700000000120), "2023-11-14T22:13:20.120+00:00"},
      {seconds(1700000000) + microseconds(5), "2023-11-14T22:13:20.000005+00:00"},
      {seconds(1700000000) + nanoseconds(1), "2023-11-14T22:13:20.000000001+00:00"},
      {nanoseconds(0), "1970-01-01T00:00:00+00:00"},
      {seconds(951782400), "2000-02-29T00:00:00+00:00"},
  };
  for (const auto& [since, want] : cases) {
    EXPECT_EQ(
        format_spill_time(system_clock::time_point(duration_cast<system_clock::duration>(since))),
        want);
  }
}

}  // namespace
}  // namespace fenndb::engine

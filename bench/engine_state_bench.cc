// The engine on the client's state workload, beside SQLite (WAL,
// synchronous=FULL) in the same run: 100,000 records of 215 bytes saved with
// store_entry in transactions of 1,000, loaded all at once, 10,000 random
// lookups, a clean open and a dirty open (index rebuilt from the log) of the
// saved file, batch_commit of 10,000 files of 1 KiB in batches of 1,000, and
// the same records as JSON buckets through the client's state database
// (merge_patch_files underneath).
//
// Every engine handle goes through a counting File, so the save step also
// reports the reads, writes and syncs of one commit. Each step prints its
// rate, SQLite's and the ratio engine / SQLite of throughput (above 1: the
// engine is faster); the counters carry the same figures.
//
// FENNDB_BENCH_SMALL=1: 2,000 records, 500 lookups, 200 files.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine_bench_util.h"
#include "client/file_metadata.h"
#include "client/state_db.h"
#include "engine/append_writer.h"
#include "engine/batch_commit.h"
#include "engine/directory_ops.h"
#include "engine/request_context.h"
#include "engine/storage_engine.h"
#include "platform/file.h"
#include "platform/log.h"

namespace fenndb::bench {
namespace {

using engine::EntryType;
using engine::StorageEngine;
using Clock = std::chrono::steady_clock;

// record_of brings each body to exactly this length, and the printed heading quotes it.
constexpr size_t kRecordBytes = 215;

// --- counting every engine file call ------------------------------------------

struct IoCounts {
  // Atomic, so that file calls from several threads can be counted without a lock. reset() clears
  // the counters one after another, so it belongs at a point where no file call is running.
  std::atomic<uint64_t> reads{0}, writes{0}, syncs{0}, other{0};
  void reset() { reads = writes = syncs = other = 0; }
};
// Shared by all CountingFile objects, so the calls on every file an engine opens through
// counting_options add up in one place. run_engine resets it before the save step and reads it
// straight after.
IoCounts g_io;

// Wraps a real file, counts each call and passes it on with its arguments and result unchanged.
// The count goes up before the call, so failed calls are included.
class CountingFile final : public File {
 public:
  explicit CountingFile(std::unique_ptr<File> inner) : inner_(std::move(inner)) {}
  Result<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    ++g_io.reads;
    return inner_->read_at(offset, buf);
  }
  Result<void, IoError> write_at(uint64_t offset, ByteView data) override {
    ++g_io.writes;
    return inner_->write_at(offset, data);
  }
  // A gathered write counts as one write, however many parts it carries.
  Result<void, IoError> write_gather_at(uint64_t offset, std::span<const ByteView> parts) override {
    ++g_io.writes;
    return inner_->write_gather_at(offset, parts);
  }
  Result<void, IoError> sync() override {
    ++g_io.syncs;
    return inner_->sync();
  }
  // Full syncs and data-only syncs share one counter, so syncs_per_commit is their sum.
  Result<void, IoError> sync_data() override {
    ++g_io.syncs;
    return inner_->sync_data();
  }
  // Writeback hints and size calls go to `other`, which keeps them out of the reads, writes and
  // syncs reported per commit.
  void start_writeback(uint64_t offset, uint64_t length) override {
    ++g_io.other;
    inner_->start_writeback(offset, length);
  }
  Result<uint64_t, IoError> size() override {
    ++g_io.other;
    return inner_->size();
  }
  Result<void, IoError> set_size(uint64_t size) override {
    ++g_io.other;
    return inner_->set_size(size);
  }

 private:
  std::unique_ptr<File> inner_;
};

// Builds options whose open_file hook opens a PosixFile and wraps it. The hook ignores its
// EngineFile argument, so each kind of file the engine opens through it is counted alike. A failed
// open returns its error unwrapped.
engine::EngineOptions counting_options() {
  engine::EngineOptions o;
  o.open_file = [](const std::filesystem::path& p, const OpenOptions& opts,
                   engine::EngineFile) -> Result<std::unique_ptr<File>, IoError> {
    auto f = PosixFile::open(p, opts);
    if (!f.ok()) return f.error();
    return std::unique_ptr<File>(std::make_unique<CountingFile>(std::move(*f)));
  };
  return o;
}

// --- the workload ----------------------------------------------------------------

// Record n: a 215-byte JSON-like body, unique per record.
Bytes record_of(size_t n) {
  std::string s = "{\"path\":\"projects/p" + std::to_string(n % 97) + "/src/file-" + std::to_string(n) +
                  ".txt\",\"hash\":\"" + to_hex(key_of(n)) + "\",\"size\":" + std::to_string(1000 + n) + "}";
  // Pads with spaces, or cuts, to the fixed length. For n = 5 and a 32-byte key in 64 hex digits
  // the text is 123 characters, so 92 spaces follow; for n = 99,999 it is 130, so 85 follow.
  // Trailing spaces leave the JSON valid.
  s.resize(kRecordBytes, ' ');
  return Bytes(s.begin(), s.end());
}

// keys[i] belongs to values[i], and picks holds indexes into both. The lookups after an open use
// picks[0], so at least one pick is needed.
struct Workload {
  std::vector<Bytes> keys, values;
  std::vector<size_t> picks;
};

Workload workload(size_t n, size_t lookups) {
  Workload w;
  w.keys.reserve(n);
  w.values.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    w.keys.push_back(key_of(i));
    w.values.push_back(record_of(i));
  }
  // A fixed seed makes the picks repeat from run to run, and both stores receive the same list.
  // The modulo needs n above 0; picks may contain duplicates.
  std::mt19937_64 rng(7);
  w.picks.resize(lookups);
  for (size_t& p : w.picks) p = rng() % n;
  return w;
}

// --- SQLite ------------------------------------------------------------------------

class Sqlite {
 public:
  // Keeps the path so that open() can run again after close(), which is how run_sqlite times a
  // clean open.
  explicit Sqlite(const std::filesystem::path& path) : path_(path) { open(); }
  ~Sqlite() { close(); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  void open() {
    check(sqlite3_open(path_.c_str(), &db_) == SQLITE_OK, "sqlite3_open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE IF NOT EXISTS kv (key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID");
    exec("CREATE TABLE IF NOT EXISTS files (path TEXT PRIMARY KEY, data BLOB NOT NULL)");
    prepare("INSERT OR REPLACE INTO kv VALUES (?, ?)", &insert_);
    prepare("SELECT value FROM kv WHERE key = ?", &get_);
    prepare("SELECT key, value FROM kv", &all_);
    prepare("INSERT OR REPLACE INTO files VALUES (?, ?)", &file_);
  }
  // Statements go before the connection, which sqlite3_close would otherwise refuse to close.
  // Everything is set to null afterwards, so the destructor finds nothing left to do after an
  // explicit close, and open() can fill the handles again.
  void close() {
    for (sqlite3_stmt* s : {insert_, get_, all_, file_}) sqlite3_finalize(s);
    insert_ = get_ = all_ = file_ = nullptr;
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }

  // Stores the rows [from, to) as one transaction. The bound keys and values are not copied by
  // SQLite, so the workload must outlive each step.
  void save(const Workload& w, size_t from, size_t to) {
    exec("BEGIN");
    for (size_t i = from; i < to; ++i) {
      bind(insert_, 1, w.keys[i]);
      bind(insert_, 2, w.values[i]);
      check(sqlite3_step(insert_) == SQLITE_DONE, "insert");
      sqlite3_reset(insert_);
    }
    exec("COMMIT");
  }
  // Every row, kept in memory as entries_by_type keeps its entries (a loop
  // that dropped each row would reuse one allocation throughout).
  std::vector<std::pair<Bytes, Bytes>> load_all() {
    std::vector<std::pair<Bytes, Bytes>> rows;
    // Both columns are copied before the next step, which invalidates SQLite's blob pointers.
    while (sqlite3_step(all_) == SQLITE_ROW) {
      Bytes k(static_cast<const uint8_t*>(sqlite3_column_blob(all_, 0)),
              static_cast<const uint8_t*>(sqlite3_column_blob(all_, 0)) + sqlite3_column_bytes(all_, 0));
      Bytes v(static_cast<const uint8_t*>(sqlite3_column_blob(all_, 1)),
              static_cast<const uint8_t*>(sqlite3_column_blob(all_, 1)) + sqlite3_column_bytes(all_, 1));
      rows.emplace_back(std::move(k), std::move(v));
    }
    // Without the reset the statement would stay at its end and hold its read open.
    sqlite3_reset(all_);
    return rows;
  }
  // Tells whether the key exists. The value is copied out and handed to DoNotOptimize, so the
  // lookup pays for producing the value even though the caller only wants a bool.
  bool get(const Bytes& key) {
    bind(get_, 1, key);
    const bool found = sqlite3_step(get_) == SQLITE_ROW;
    if (found) {
      Bytes v(static_cast<const uint8_t*>(sqlite3_column_blob(get_, 0)),
              static_cast<const uint8_t*>(sqlite3_column_blob(get_, 0)) + sqlite3_column_bytes(get_, 0));
      benchmark::DoNotOptimize(v);
    }
    sqlite3_reset(get_);
    return found;
  }
  // Writes one batch of files in one transaction, the counterpart of one batch_commit call. Path
  // and data are bound without copying, so `files` must live until the last step; a path already
  // stored is replaced.
  void save_files(const std::vector<engine::BatchFile>& files) {
    exec("BEGIN");
    for (const engine::BatchFile& f : files) {
      sqlite3_bind_text(file_, 1, f.path.data(), static_cast<int>(f.path.size()), SQLITE_STATIC);
      bind(file_, 2, f.data);
      check(sqlite3_step(file_) == SQLITE_DONE, "insert file");
      sqlite3_reset(file_);
    }
    exec("COMMIT");
  }

 private:
  // The SQL text doubles as the label of the check, so a failure can be tied to its statement.
  void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }
  void prepare(const char* sql, sqlite3_stmt** s) {
    check(sqlite3_prepare_v2(db_, sql, -1, s, nullptr) == SQLITE_OK, sql);
  }
  // SQLITE_STATIC leaves the bytes with the caller: `b` must stay unchanged until the statement
  // has been stepped. Parameter numbers start at 1.
  static void bind(sqlite3_stmt* s, int i, const Bytes& b) {
    sqlite3_bind_blob(s, i, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
  }

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* all_ = nullptr;
  sqlite3_stmt* file_ = nullptr;
};

// Builds the metadata for the bucket step with the same paths, hashes and 1000 + i values that
// record_of writes for the same index, so both steps describe the same records.
std::vector<records::FileSyncMeta> metas_of(size_t n) {
  std::vector<records::FileSyncMeta> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(records::FileSyncMeta{"projects/p" + std::to_string(i % 97) + "/src/file-" + std::to_string(i) + ".txt",
                                        to_hex(key_of(i)), 1000 + i, 1784021400000 + static_cast<int64_t>(i),
                                        records::SyncStatus::kSynced, 1784021405123});
  }
  return out;
}

// Raw results of one store: times in seconds, sizes in bytes. run_sqlite has no dirty open, bucket
// step or call counting, so those fields stay 0 on its side and the report must not divide by
// them.
struct Figures {
  double save_s = 0, load_s = 0, lookup_s = 0, clean_open_s = 0, dirty_open_s = 0, batch_s = 0, buckets_s = 0;
  double slowest_commit_s = 0;
  double reads_per_commit = 0, writes_per_commit = 0, syncs_per_commit = 0;
  uint64_t file_bytes = 0;
  uint64_t log_bytes = 0;  // the log past the key-index block
};

// Runs the engine's steps in an order that matters: save, load and look up on one handle, shut
// down, open cleanly, then damage the file and open it again. The batch and bucket steps follow on
// databases of their own, so they neither touch the saved file nor change its size.
Figures run_engine(const std::filesystem::path& dir, const Workload& w, size_t n_files,
                   const std::vector<records::FileSyncMeta>& metas) {
  Figures f;
  const std::filesystem::path path = dir / "state.fenndb";
  auto created = StorageEngine::create(path, counting_options());
  check(created.ok(), "create_engine");
  std::shared_ptr<StorageEngine> e = std::move(*created);

  const size_t n = w.keys.size();
  // Reset after the create, so that the calls made while setting up the file are not charged to
  // the commits.
  g_io.reset();
  auto start = Clock::now();
  for (size_t i = 0; i < n; i += kTx) {
    // Each transaction is timed from its begin through its stores to the commit, so the slowest
    // "commit" includes the 1,000 store_entry calls before it.
    const auto began = Clock::now();
    auto tx = e->begin_transaction();
    check(tx.ok(), "begin_transaction");
    for (size_t j = i; j < std::min(n, i + kTx); ++j) {
      check(e->store_entry(EntryType::FileRecord, w.keys[j], w.values[j]).ok(), "store_entry");
    }
    check(tx->commit().ok(), "commit");
    f.slowest_commit_s = std::max(f.slowest_commit_s, seconds_since(began));
  }
  f.save_s = seconds_since(start);
  // Rounds up so that a short last transaction counts as one: 100,000 records give 100 commits,
  // and 2,500 would give 3. The counters are read before the load step adds its own reads. Calls
  // made by store_entry are averaged in as well.
  const double commits = static_cast<double>((n + kTx - 1) / kTx);
  f.reads_per_commit = static_cast<double>(g_io.reads.load()) / commits;
  f.writes_per_commit = static_cast<double>(g_io.writes.load()) / commits;
  f.syncs_per_commit = static_cast<double>(g_io.syncs.load()) / commits;

  start = Clock::now();
  auto all = e->entries_by_type(engine::kv_type_code(EntryType::FileRecord));
  f.load_s = seconds_since(start);
  check(all.ok() && all->size() == n, "entries_by_type");

  start = Clock::now();
  for (size_t p : w.picks) {
    auto got = e->get_entry(w.keys[p]);
    check(got.ok() && got->has_value(), "get_entry");
    // Keeps the compiler from dropping a result that nothing else uses.
    benchmark::DoNotOptimize(got);
  }
  f.lookup_s = seconds_since(start);

  // Shutdown and release come before the size is read and the file reopened, so the next open
  // meets a cleanly closed file that this handle no longer holds.
  check(e->shutdown().ok(), "shutdown");
  e.reset();
  f.file_bytes = std::filesystem::file_size(path);

  start = Clock::now();
  auto reopened = StorageEngine::open(path);
  check(reopened.ok(), "open_engine");
  // The first lookup is inside the timed span, so work that an open put off until first use would
  // still be counted. run_sqlite times its reopen the same way.
  auto one = (*reopened)->get_entry(w.keys[w.picks[0]]);
  f.clean_open_s = seconds_since(start);
  check(one.ok() && one->has_value(), "lookup after open");
  check((*reopened)->shutdown().ok(), "shutdown");
  reopened->reset();

  // Must wait until the clean open has been timed and that handle released, because it changes the
  // file. Its return value is the log size that the dirty open's second rate is based on.
  f.log_bytes = damage_hot_tail(path);
  start = Clock::now();
  auto rebuilt = StorageEngine::open(path);
  // Here the clock stops before the lookup, which only confirms that a saved record can still be
  // found after the rebuild.
  f.dirty_open_s = seconds_since(start);
  check(rebuilt.ok(), "dirty open");
  auto again = (*rebuilt)->get_entry(w.keys[w.picks[0]]);
  check(again.ok() && again->has_value(), "lookup after rebuild");
  rebuilt->reset();

  {
    auto tree = StorageEngine::create(dir / "files.fenndb");
    check(tree.ok(), "create tree");
    check(engine::ensure_root_directory(**tree, engine::RequestContext::system()).ok(), "ensure_root");
    std::vector<std::vector<engine::BatchFile>> batches;
    // The batches are built before the clock starts, and each is then moved into its commit. The
    // last may be short: 200 files with kTx at 1,000 make a single batch of 200.
    for (size_t at = 0; at < n_files; at += kTx) batches.push_back(doc_files(at, std::min(kTx, n_files - at)));
    start = Clock::now();
    for (auto& b : batches) {
      check(engine::batch_commit(**tree, engine::RequestContext::system(), std::move(b)).ok(), "batch_commit");
    }
    f.batch_s = seconds_since(start);
  }

  {
    // A third database, reached through the client's own functions, so the time covers their work
    // on the buckets as well as the engine's.
    auto db = client::open_state_db(dir / "client.fenndb");
    check(db.ok(), "open_state_db");
    constexpr std::string_view kRel = "3f6c1a2e-8b4d-4e5f-9a0b-1c2d3e4f5a6b";
    start = Clock::now();
    for (size_t i = 0; i < metas.size(); i += kTx) {
      // Limits the last chunk to what is left, since subspan must not reach past the end. 2,000
      // entries make two chunks of 1,000.
      const size_t k = std::min(kTx, metas.size() - i);
      check(client::save_file_metas(*db, kRel, std::span(metas).subspan(i, k)).ok(), "save_file_metas");
    }
    f.buckets_s = seconds_since(start);
    // Shut down after the time is taken, so buckets_s covers the saves alone.
    check(client::shutdown_state_db(*db).ok(), "shutdown_state_db");
  }
  return f;
}

// Runs the matching steps on one SQLite file, reusing a single Sqlite object through close() and
// open(). Fields without a SQLite counterpart keep their zeros.
Figures run_sqlite(const std::filesystem::path& dir, const Workload& w, size_t n_files) {
  Figures f;
  const std::filesystem::path path = dir / "state.sqlite";
  auto db = std::make_unique<Sqlite>(path);
  const size_t n = w.keys.size();
  auto start = Clock::now();
  for (size_t i = 0; i < n; i += kTx) {
    const auto began = Clock::now();
    // save() contains its own BEGIN and COMMIT, so this span matches the engine's begin-to-commit
    // span.
    db->save(w, i, std::min(n, i + kTx));
    f.slowest_commit_s = std::max(f.slowest_commit_s, seconds_since(began));
  }
  f.save_s = seconds_since(start);
  start = Clock::now();
  const auto rows = db->load_all();
  f.load_s = seconds_since(start);
  check(rows.size() == n, "sqlite load");
  start = Clock::now();
  for (size_t p : w.picks) check(db->get(w.keys[p]), "sqlite get");
  f.lookup_s = seconds_since(start);
  // Closing the last connection moves the WAL into the main file, so the size read next covers all
  // the saved rows. It also makes the following open a real one.
  db->close();
  f.file_bytes = std::filesystem::file_size(path);
  start = Clock::now();
  db->open();
  check(db->get(w.keys[w.picks[0]]), "sqlite get after open");
  f.clean_open_s = seconds_since(start);
  start = Clock::now();
  for (size_t at = 0; at < n_files; at += kTx) db->save_files(doc_files(at, std::min(kTx, n_files - at)));
  f.batch_s = seconds_since(start);
  return f;
}

// Builds the workload once, outside the timed loop, and gives the same records and picks to both
// stores. The time reported to the benchmark library is the whole engine run, setup included; the
// comparison uses the separate step times in Figures.
void BM_EngineStateWorkloadVsSqlite(benchmark::State& state) {
  log::set_filter("error");
  const size_t n = static_cast<size_t>(size(100000, 2000));
  const size_t n_files = static_cast<size_t>(size(10000, 200));
  const Workload w = workload(n, static_cast<size_t>(size(10000, 500)));
  const std::vector<records::FileSyncMeta> metas = metas_of(n);
  Figures ours, theirs;
  for (auto _ : state) {
    TempDir tmp;
    const auto started = Clock::now();
    // Assigned rather than merged, so with more than one iteration the last would be the one
    // reported.
    ours = run_engine(tmp.dir, w, n_files, metas);
    state.SetIterationTime(seconds_since(started));
    // Runs after the iteration time is set, so SQLite's share stays out of it. The two stores use
    // different file names in the same directory.
    theirs = run_sqlite(tmp.dir, w, n_files);
  }
  const double dn = static_cast<double>(n), dl = static_cast<double>(w.picks.size());
  const double df = static_cast<double>(n_files);
  std::printf("\nengine state workload: %zu records of %zu bytes, transactions of %zu\n", n, kRecordBytes, kTx);
  std::printf("%-34s %14s %14s %8s\n", "step", "engine", "sqlite", "ratio");
  // Prints one line and stores its numbers as counters under `key`, such as save_per_s,
  // sqlite_save_per_s and save_ratio. A SQLite rate of 0 gives a ratio of 0 instead of a division
  // by zero.
  auto row = [&](const char* step, const char* key, double ours_rate, double theirs_rate, const char* unit) {
    const double ratio = theirs_rate > 0 ? ours_rate / theirs_rate : 0;
    std::printf("%-34s %12.0f%-2s %12.0f%-2s %8.3f\n", step, ours_rate, unit, theirs_rate, unit, ratio);
    state.counters[std::string(key) + "_per_s"] = ours_rate;
    state.counters[std::string("sqlite_") + key + "_per_s"] = theirs_rate;
    state.counters[std::string(key) + "_ratio"] = ratio;
  };
  row("save (store_entry), records/s", "save", dn / ours.save_s, dn / theirs.save_s, "");
  row("load all (entries_by_type), /s", "load", dn / ours.load_s, dn / theirs.load_s, "");
  row("random lookups, /s", "lookup", dl / ours.lookup_s, dl / theirs.lookup_s, "");
  // One open is timed, so the rate is the inverse of its time: 4 ms is 250 opens per second. That
  // keeps a higher number better, as in the other rows.
  row("clean open, opens/s", "clean_open", 1 / ours.clean_open_s, 1 / theirs.clean_open_s, "");
  row("batch_commit 1 KiB files, /s", "batch_commit", df / ours.batch_s, df / theirs.batch_s, "");
  // SQLite has no bucket step, so its plain row saves stand on the other side: the ratio sets
  // bucket saves through the client against saving the same number of single rows.
  row("JSON buckets (merge_patch), /s", "buckets", dn / ours.buckets_s, dn / theirs.save_s, "");
  // MB here means 1,000,000 bytes. Both sizes are divided by the same dirty open time: a 40 MB
  // file with 30 MB of log opened in 0.2 s shows 200 MB/s of file and 150 MB/s of log.
  const double file_mb = static_cast<double>(ours.file_bytes) / 1e6;
  const double log_mb = static_cast<double>(ours.log_bytes) / 1e6;
  std::printf(
      "clean open %.2f ms (sqlite %.2f ms); dirty open %.1f ms, %.0f MB/s of file, %.0f MB/s of "
      "log\n",
      ours.clean_open_s * 1e3, theirs.clean_open_s * 1e3, ours.dirty_open_s * 1e3,
      file_mb / ours.dirty_open_s, log_mb / ours.dirty_open_s);
  std::printf("slowest commit %.1f ms (sqlite %.1f ms); per commit: %.0f reads, %.0f writes, %.1f syncs\n",
              ours.slowest_commit_s * 1e3, theirs.slowest_commit_s * 1e3, ours.reads_per_commit,
              ours.writes_per_commit, ours.syncs_per_commit);
  std::printf("file size %.2f MB (sqlite %.2f MB)\n\n", file_mb, static_cast<double>(theirs.file_bytes) / 1e6);
  state.counters["clean_open_ms"] = ours.clean_open_s * 1e3;
  state.counters["dirty_open_MB_per_s"] = file_mb / ours.dirty_open_s;
  state.counters["log_MB_per_s"] = log_mb / ours.dirty_open_s;
  state.counters["slowest_commit_ms"] = ours.slowest_commit_s * 1e3;
  state.counters["reads_per_commit"] = ours.reads_per_commit;
  state.counters["writes_per_commit"] = ours.writes_per_commit;
  state.counters["syncs_per_commit"] = ours.syncs_per_commit;
  state.counters["file_MB"] = file_mb;
  state.counters["sqlite_file_MB"] = static_cast<double>(theirs.file_bytes) / 1e6;
}
// One iteration runs the whole workload once. UseManualTime makes the library report the value
// passed to SetIterationTime instead of its own clock around the loop.
BENCHMARK(BM_EngineStateWorkloadVsSqlite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenndb::bench

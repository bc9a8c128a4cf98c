// Push throughput and the cost of a lite rescan, each beside a reference
// tool run on the same tree in the same process:
//   BM_PushSmallFiles  10,000 files of 4 KiB to the test server on loopback
//   BM_PushLargeFiles  20 files of 50 MiB to the test server on loopback
//                      reference for both: `rsync -a` of the tree into a
//                      local folder
//   BM_LiteRescan      a lite pass over 100,000 unchanged files (records
//                      already present) beside `find -printf` over the tree
// Counters: files/s, MB/s, the reference's time, ratio = ours / reference
// (above 1 means slower than the reference) and the process's peak RSS.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "../tests/test_util/test_server.h"
#include "bench_util.h"
#include "client/state_db.h"
#include "remote/jwt_cache.h"
#include "remote/remote_client.h"
#include "sync/push/push_remote.h"
#include "sync/push/push_scan.h"
#include "sync/push/push_state_db.h"

namespace fenndb::bench {
namespace {

namespace fs = std::filesystem;
using sync::PushResult;
using sync::ScanMode;

// Builds a tree of generated files in a temporary directory, pushes it through sync::push_scan
// with a state database on disk, and turns the measured seconds into counters. push_tree serves
// the two networked benchmarks: one PushSetup holds the server, HTTP client and token cache, and
// each iteration gets a fresh database and remote root. The other two benchmarks use NullServer,
// which answers at once; one opens a new database per iteration, the other fills one database
// before timing and then rescans with it. Each pass is checked by its file counts, so a pass that
// pushed or skipped the wrong number yields no rate.
void write_tree(const fs::path& root, int64_t files, size_t size) {
  std::string content(size, '\0');
  for (int64_t i = 0; i < files; ++i) {
    // A directory holds 500 files: file 499 goes to d0 and file 500 to d1. The first file of each
    // group creates the directory, so i has to rise in order.
    fs::path dir = root / ("d" + std::to_string(i / 500));
    if (i % 500 == 0) fs::create_directories(dir);
    // Distinct content per file, so no chunk is shared.
    for (size_t k = 0; k < content.size(); k += 64) {
      // For file 2 at offset 64 the stamp is 2000070. Since k steps by 64 and 1000003 is odd, two
      // stamps could be equal only at offsets 64 * 1000003 = 64,000,192 bytes apart, more than the
      // 52,428,800 bytes of the largest file written here.
      uint64_t v = static_cast<uint64_t>(i) * 1000003u + k;
      // The minimum keeps the copy inside the string when the last block is shorter than 8 bytes.
      // Bytes between the stamps stay zero, and the one buffer is stamped anew for each file.
      std::memcpy(&content[k], &v, std::min<size_t>(8, content.size() - k));
    }
    std::ofstream(dir / ("f" + std::to_string(i)), std::ios::binary).write(content.data(), content.size());
  }
}

// The time includes starting the shell. The command has to exit with status 0, or its time would
// count as a valid reference.
double run_shell(const std::string& cmd) {
  auto t = std::chrono::steady_clock::now();
  check(std::system(cmd.c_str()) == 0, cmd.c_str());
  return seconds_since(t);
}

// Linux gives ru_maxrss in KiB, hence the division by 1024. It is a high-water mark of the whole
// process that does not fall again, so it also covers benchmarks that ran earlier in the same
// process.
double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// One pass of `root` to a fresh remote root of the server.
struct PushSetup {
  // Declared first so that it is constructed before the constructor reads its address and key, and
  // destroyed after the HTTP client and token cache.
  testing::TestServer server;
  records::RemoteConnection conn;
  // Kept across calls to push, like the token cache; each call builds a new RemoteClient around
  // the two.
  std::shared_ptr<remote::HttpClient> http = std::make_shared<remote::HttpClient>();
  remote::JwtCache tokens;

  PushSetup() {
    conn.id = "bench";
    conn.url = server.base_url();
    conn.auth_type = records::AuthType::kApiKey;
    conn.api_key = server.api_key();
  }
  PushResult push(const fs::path& root, const fs::path& db_path, const std::string& remote_root) {
    // Opened and destroyed inside this call, so the time push_tree measures includes both.
    // BM_PushSmallFilesNoNetwork starts its clock after opening.
    auto db = client::open_state_db(db_path);
    check(db.ok(), "open state db");
    sync::StateDbPushState state(*db);
    sync::RemotePushServer remote(remote::RemoteClient(conn, http, tokens.slot(conn.id)));
    records::SyncRelationship rel;
    rel.id = "bench-rel";
    rel.name = "bench";
    rel.remote_connection_id = conn.id;
    rel.remote_path = remote_root;
    rel.local_path = root.string();
    auto r = sync::push_scan(remote, state, rel, {rel}, nullptr, ScanMode::kLite);
    // The failed count is checked as well, because the result carries it separately from the error
    // state of the pass.
    check(r.ok() && r->files_failed == 0, "push pass");
    return *r;
  }
};

// Keeps its own sums because the counters need the push and the reference apart. The parameter
// size hides the helper function of that name in here.
void push_tree(benchmark::State& state, int64_t files, size_t size) {
  TempDir tmp;
  fs::path root = tmp.dir / "tree";
  write_tree(root, files, size);
  PushSetup setup;
  double ours = 0, reference = 0;
  int n = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    // Iteration 0 uses state0.fenndb and /bench0, iteration 1 state1.fenndb and /bench1. Reusing
    // them would let a later pass find its files already recorded, and the check on files_pushed
    // would fail. The databases lie beside the tree, not in it, so the scan does not meet them.
    PushResult r = setup.push(root, tmp.dir / ("state" + std::to_string(n) + ".fenndb"), "/bench" + std::to_string(n));
    ours += seconds_since(t);
    check(r.files_pushed == static_cast<uint64_t>(files), "every file pushed");
    state.PauseTiming();
    fs::path copy = tmp.dir / ("copy" + std::to_string(n));
    // The slash after the source makes rsync copy the contents of the tree rather than the
    // directory itself. The target is new each time, so there is nothing to skip.
    reference += run_shell("rsync -a '" + root.string() + "/' '" + copy.string() + "/'");
    // Removed while timing is paused, so the disk holds one copy at a time and the deletion is not
    // measured.
    fs::remove_all(copy);
    state.ResumeTiming();
    ++n;
  }
  // Multiplied by n because both times are sums over the iterations. One pass of 20 files of 50
  // MiB is 1000 MiB; in 10 s that gives 100 MB_per_s.
  double bytes = static_cast<double>(files) * static_cast<double>(size) * n;
  state.counters["files_per_s"] = static_cast<double>(files) * n / ours;
  state.counters["MB_per_s"] = bytes / 1048576.0 / ours;
  state.counters["rsync_files_per_s"] = static_cast<double>(files) * n / reference;
  state.counters["rsync_MB_per_s"] = bytes / 1048576.0 / reference;
  state.counters["ratio_vs_rsync"] = ours / reference;
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_PushSmallFiles(benchmark::State& state) { push_tree(state, size(10000, 40), 4096); }
void BM_PushLargeFiles(benchmark::State& state) {
  push_tree(state, size(20, 2), static_cast<size_t>(size(50 << 20, 1 << 20)));
}

// A null server: the rescan sends nothing but the blob config request.
class NullServer final : public sync::PushServer {
 public:
  // With chunks of 262144 bytes, the files of 4096 and 64 bytes pushed to this server each fit in
  // one chunk.
  client::ClientResult<records::BlobConfig> blob_config() override { return records::BlobConfig{"blake3", 262144, "c:"}; }
  // Puts the hashes asked about in the second list and leaves the first empty. No state is kept,
  // so a repeated question gets the same answer.
  client::ClientResult<records::BlobCheckResponse> blob_check(const std::vector<std::string>& h) override {
    return records::BlobCheckResponse{{}, h};
  }
  client::ClientResult<void> upload_chunk(const std::string&, ByteView) override { return {}; }
  client::ClientResult<void> blob_commit(const std::string&) override { return {}; }
  // The body reader is never called, so whatever reading it would do is not part of the measured
  // cost.
  client::ClientResult<void> upload_file_stream(const std::string&, const std::optional<std::string>&,
                                                const sync::BodyReader&) override {
    return {};
  }
  Result<sync::HttpAnswer, std::string> delete_file(const std::string&) override { return sync::HttpAnswer{200, {}}; }
  Result<sync::HttpAnswer, std::string> inspect_link(const std::string&) override { return sync::HttpAnswer{404, {}}; }
  Result<sync::HttpAnswer, std::string> put_link(const std::string&, const std::string&) override {
    return sync::HttpAnswer{201, {}};
  }
  client::ClientResult<void> rename_remote_path(const std::string&, const std::string&) override { return {}; }
  client::ClientResult<bool> query_hashes(const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  client::ClientResult<records::RemoteSyncDiffResponse> sync_diff(const std::optional<std::string>&) override {
    return records::RemoteSyncDiffResponse{};
  }
  client::ClientResult<std::vector<sync::ServerFileVersion>> version_history(const std::string&) override {
    return std::vector<sync::ServerFileVersion>{};
  }
  client::ClientResult<void> restore_version(const std::string&, const std::string&) override { return {}; }
};

// The client's own cost of a first push of small files: the same pass to a
// server that answers at once, with the real state database.
void BM_PushSmallFilesNoNetwork(benchmark::State& state) {
  int64_t files = size(10000, 40);
  TempDir tmp;
  fs::path root = tmp.dir / "tree";
  write_tree(root, files, 4096);
  NullServer server;
  int n = 0;
  double ours = 0;
  for (auto _ : state) {
    auto db = client::open_state_db(tmp.dir / ("state" + std::to_string(n++) + ".fenndb"));
    check(db.ok(), "open state db");
    sync::StateDbPushState st(*db);
    records::SyncRelationship rel;
    rel.id = "first";
    rel.name = "first";
    rel.remote_path = "/r";
    rel.local_path = root.string();
    // Starts after the database is open, so files_per_s covers push_scan alone. The time the
    // benchmark library reports also includes the opening, as nothing pauses it.
    auto t = std::chrono::steady_clock::now();
    auto r = sync::push_scan(server, st, rel, {rel}, nullptr, ScanMode::kLite);
    ours += seconds_since(t);
    check(r.ok() && r->files_pushed == static_cast<uint64_t>(files), "every file pushed");
  }
  state.counters["files_per_s"] = static_cast<double>(files) * n / ours;
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_LiteRescan(benchmark::State& state) {
  int64_t files = size(100000, 200);
  TempDir tmp;
  fs::path root = tmp.dir / "tree";
  write_tree(root, files, 64);
  auto db = client::open_state_db(tmp.dir / "state.fenndb");
  check(db.ok(), "open state db");
  sync::StateDbPushState st(*db);
  NullServer server;
  records::SyncRelationship rel;
  rel.id = "rescan";
  rel.name = "rescan";
  rel.remote_path = "/r";
  rel.local_path = root.string();
  // This untimed pass writes the records that let the later passes skip. They have to use the same
  // database and relationship id to find them.
  check(sync::push_scan(server, st, rel, {rel}, nullptr, ScanMode::kLite).ok(), "first pass");
  double ours = 0, reference = 0;
  int n = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    auto r = sync::push_scan(server, st, rel, {rel}, nullptr, ScanMode::kLite);
    ours += seconds_since(t);
    // Requires that no file was pushed again, since the rate would otherwise mix skipping with
    // uploading.
    check(r.ok() && r->files_skipped == static_cast<uint64_t>(files), "rescan skips everything");
    state.PauseTiming();
    // find reads size and modification time, comparable to what a rescan needs without opening
    // files. It also prints directories: 100,000 files make 200 of them plus the root, so 100,201
    // lines, while the rate counts files only.
    reference += run_shell("find '" + root.string() + "' -printf '%s %T@ %p\\n' > /dev/null");
    state.ResumeTiming();
    ++n;
  }
  state.counters["files_per_s"] = static_cast<double>(files) * n / ours;
  state.counters["find_files_per_s"] = static_cast<double>(files) * n / reference;
  state.counters["ratio_vs_find"] = ours / reference;
  state.counters["peak_rss_MB"] = peak_rss_mb();
}

BENCHMARK(BM_PushSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PushLargeFiles)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PushSmallFilesNoNetwork)->Unit(benchmark::kMillisecond)->Iterations(1);
// Both iterations rescan the same tree with the same database, and the counters average over the
// two.
BENCHMARK(BM_LiteRescan)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace fenndb::bench

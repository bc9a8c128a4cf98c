// Throughput of fenndb-test-server on loopback, so that client benchmarks
// can tell the client's cost from the server's: small-file commits per
// second (a chunk upload and a blob commit per file, and batched), and
// chunk fetch MB/s through /sync/chunks. Each reports, as "vs_reference",
// its rate over the same run's plain loopback reference: an empty
// request round trip for commits, a raw file download of the same bytes
// for the chunk fetch.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "../tests/test_util/test_server.h"
#include "bench_util.h"
#include "platform/blake3.h"
#include "platform/bytes.h"

namespace fenndb::bench {
namespace {

using nlohmann::json;

// Names a chunk by the hex of a BLAKE3 hash over the prefix "chunk:" followed by the data. The
// upload path and the later commit or fetch request must use the same name, so all of them get it
// here.
std::string chunk_name(std::string_view data) {
  Hash32 h = blake3({as_bytes(std::string_view("chunk:")), as_bytes(data)});
  return to_hex(ByteView(h.data(), h.size()));
}

// One kept-alive connection to the server.
class Client {
 public:
  Client(std::string base, std::string key) : base_(std::move(base)), curl_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + key).c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    // An empty Expect header stops libcurl from sending "Expect: 100-continue" with larger bodies
    // and waiting for the answer, which would distort the timings.
    headers_ = curl_slist_append(headers_, "Expect:");
    // libcurl keeps the pointer to this list rather than a copy, so the list is held as a member
    // and freed only in the destructor.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning anything other than size * n would abort the transfer.
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION,
                     +[](char* p, size_t size, size_t n, void* user) -> size_t {
                       static_cast<std::string*>(user)->append(p, size * n);
                       return size * n;
                     });
    // The handle stores the address of body_, so a Client has to stay where it was constructed.
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  // The status; the body is in body().
  long send(const char* method, const std::string& path, const std::string& data = {}) {
    body_.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, (base_ + path).c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    const bool has_body = std::string_view(method) != "GET";
    // libcurl does not copy the post data; it stays valid because the transfer finishes before
    // send returns. The explicit size on the next line lets bodies contain zero bytes, as the
    // binary chunks do.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, has_body ? data.data() : nullptr);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    // Options persist on the handle, so a GET after a PUT or POST has to switch it back from
    // sending a body.
    if (!has_body) curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    // A failed transfer gives 0, which is no HTTP status, so the callers' comparisons fail.
    if (curl_easy_perform(curl_) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  const std::string& body() const { return body_; }

 private:
  std::string base_;
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

// Round trips of an empty request per second, measured over `n`.
double noop_rate(Client& c, int n) {
  const auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) check(c.send("GET", "/system/health") == 200, "health");
  return n / seconds_since(t);
}

// The number at the front makes each file's content, and so its chunk name, distinct. The rest is
// padded to 1,024 bytes with a letter: n = 27 gives "small file 27 " followed by b's.
std::string small_file(uint64_t n) {
  std::string s = "small file " + std::to_string(n) + " ";
  s.resize(1024, static_cast<char>('a' + n % 26));
  return s;
}

void BM_TestServerSmallFileCommit(benchmark::State& state) {
  testing::TestServer server;
  Client c(server.base_url(), server.api_key());
  // Measured before the clock starts and on the same connection, so the timed loop does not pay
  // for connecting.
  const double reference = noop_rate(c, static_cast<int>(size(2000, 20)));
  uint64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::string data = small_file(n);
    const std::string name = chunk_name(data);
    check(c.send("PUT", "/blobs/chunks/" + name, data) == 201, "chunk upload");
    // The braces build an object whose "files" is an array of one object, and whose "chunks" is an
    // array of one name.
    json body = {{"files", {{{"path", "/bench/f" + std::to_string(n) + ".txt"},
                             {"chunks", {name}},
                             {"size", data.size()}}}}};
    check(c.send("POST", "/blobs/commit", body.dump()) == 200, "commit");
    ++n;
  }
  const double commits_per_s = static_cast<double>(state.iterations()) / seconds_since(start);
  state.SetItemsProcessed(state.iterations());
  state.counters["commits_per_s"] = commits_per_s;
  state.counters["reference_noop_per_s"] = reference;
  // Each file takes two requests, so the ratio would be about 0.5 even if each cost no more than
  // an empty round trip.
  state.counters["vs_reference"] = commits_per_s / reference;
}
BENCHMARK(BM_TestServerSmallFileCommit)->Iterations(size(2000, 10))->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TestServerBatchedCommit(benchmark::State& state) {
  testing::TestServer server;
  Client c(server.base_url(), server.api_key());
  const int64_t batch = state.range(0);
  const double reference = noop_rate(c, static_cast<int>(size(2000, 20)));
  uint64_t n = 0;
  double took = 0;
  for (auto _ : state) {
    json files = json::array();
    for (int64_t i = 0; i < batch; ++i, ++n) {
      const std::string data = small_file(n);
      const std::string name = chunk_name(data);
      check(c.send("PUT", "/blobs/chunks/" + name, data) == 201, "chunk upload");
      files.push_back({{"path", "/bench/b" + std::to_string(n) + ".txt"}, {"chunks", {name}},
                       {"size", data.size()}});
    }
    // Only the commit, including serializing its JSON, is timed here; the uploads above are left
    // out. One request carries the whole batch, so vs_reference can exceed 1: 100 files in 5 ms is
    // 20,000 files per second.
    const auto t = std::chrono::steady_clock::now();
    check(c.send("POST", "/blobs/commit", json{{"files", files}}.dump()) == 200, "commit");
    took += seconds_since(t);
  }
  const double files_per_s = static_cast<double>(state.iterations() * batch) / took;
  // This rate uses the benchmark's real time, which includes the uploads, so it comes out lower
  // than committed_files_per_s.
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["committed_files_per_s"] = files_per_s;
  state.counters["reference_noop_per_s"] = reference;
  state.counters["vs_reference"] = files_per_s / reference;
}
BENCHMARK(BM_TestServerBatchedCommit)->Arg(100)->Iterations(size(20, 2))->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TestServerChunkFetch(benchmark::State& state) {
  testing::TestServer server;
  Client c(server.base_url(), server.api_key());
  const int64_t chunks = size(64, 4);
  constexpr size_t kChunk = 262144;
  std::string whole;
  json hashes = json::array();
  for (int64_t i = 0; i < chunks; ++i) {
    std::string data(kChunk, '\0');
    for (size_t j = 0; j < kChunk; j += 8) {
      // The chunk index fills the upper 32 bits and the offset, below 262,144, the lower ones, so
      // no 8-byte word repeats within or across chunks: i = 1, j = 8 gives 0x100000008. Each chunk
      // therefore gets its own name.
      const uint64_t v = (static_cast<uint64_t>(i) << 32) ^ j;
      std::memcpy(data.data() + j, &v, 8);
    }
    check(c.send("PUT", "/blobs/chunks/" + chunk_name(data), data) == 201, "chunk upload");
    hashes.push_back(chunk_name(data));
    whole += data;
  }
  // The reference: the same bytes as one plain file download.
  check(c.send("PUT", "/files/bench/whole.bin", whole) == 201, "file upload");
  const int reps = static_cast<int>(size(10, 1));
  const auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) check(c.send("GET", "/files/bench/whole.bin") == 200, "download");
  // MB means 1e6 bytes: 64 chunks are about 16.8 MB, so 10 downloads move about 168 MB.
  const double reference_mb_s = reps * whole.size() / 1e6 / seconds_since(t);

  // Built once outside the loop, so serializing the hash list is not part of the fetch time.
  const std::string request = json{{"hashes", hashes}}.dump();
  double took = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    check(c.send("POST", "/sync/chunks", request) == 200, "sync chunks");
    took += seconds_since(start);
    benchmark::DoNotOptimize(c.body().size());
  }
  // Counts the chunks' own bytes, not the size of the response, so any framing in the reply costs
  // time without raising the rate.
  const double mb_s = state.iterations() * whole.size() / 1e6 / took;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * whole.size()));
  state.counters["chunk_fetch_MB_per_s"] = mb_s;
  state.counters["reference_download_MB_per_s"] = reference_mb_s;
  state.counters["vs_reference"] = mb_s / reference_mb_s;
}
// Real time is used because this thread mostly waits for the server, and its CPU time would leave
// that wait out.
BENCHMARK(BM_TestServerChunkFetch)->Iterations(size(20, 1))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace fenndb::bench

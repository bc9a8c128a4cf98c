// Reading local API input: a request body at the server's 2 MiB body limit
// (a copy of many paths) and a query string with escapes.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_util.h"
#include "records/api_requests.h"
#include "records/json_form.h"
#include "records/request_input.h"

namespace fenndb::records {
namespace {

// A CopyRequest body of about `bytes` bytes.
std::string copy_body(size_t bytes) {
  CopyRequest r;
  r.destination = "/archive/2024/";
  for (size_t size = 0; size < bytes;) {
    r.paths.push_back("/projects/client/docs/chapter-" + std::to_string(r.paths.size()) +
                      "/notes \u00e9.md");
    size += r.paths.back().size() + 3;  // quotes and comma
  }
  return to_json(r);
}

void BM_ReadCopyRequestBody(benchmark::State& state) {
  const std::string body = copy_body(static_cast<size_t>(bench::size(2'000'000, 4'000)));
  for (auto _ : state) {
    auto r = read_request_body<CopyRequest>("application/json", body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadCopyRequestBody)->Unit(benchmark::kMillisecond);

void BM_ReadPagingQuery(benchmark::State& state) {
  const std::string query = "path=%2FMy+Files%2Fa%C3%A9&limit=%2B200&offset=4000&_=1700000000000";
  for (auto _ : state) {
    auto r = read_query<PagingQuery>(query);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadPagingQuery);

}  // namespace
}  // namespace fenndb::records

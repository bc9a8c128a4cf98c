// Reading and writing records: a long list through the JSON form (the size
// of a large server listing) and a configuration through the YAML form.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "records/config_records.h"
#include "records/json_form.h"
#include "records/yaml_form.h"

namespace fenndb::records {
namespace {

// Times the JSON and YAML forms in both directions on generated records. ListedEntry is a record
// type local to this benchmark, and describe gives the JSON functions its field names and members.
// listing and config build the input before the timed loops, so the loops cover conversion only;
// the read benchmarks make their text with the matching writer first. All but the YAML writer also
// report bytes per second.
struct ListedEntry {
  std::string name;
  uint8_t entry_type = 0;
  uint64_t size = 0;
  int64_t updated_at = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> hash;
  bool operator==(const ListedEntry&) const = default;
};
// The type_identity argument carries just the type, so no ListedEntry has to be built for the
// call. Names and members are paired by hand, so a field added to the struct needs an entry here
// too.
constexpr auto describe(std::type_identity<ListedEntry>) {
  using R = ListedEntry;
  return record<R>(
      "ListedEntry", field("name", &R::name), field("entry_type", &R::entry_type),
      field("size", &R::size, kDefaulted), field("updated_at", &R::updated_at, kDefaulted),
      field("content_type", &R::content_type, kOmissible), field("hash", &R::hash, kOmissible));
}

std::vector<ListedEntry> listing(int64_t n) {
  std::vector<ListedEntry> out;
  for (int64_t i = 0; i < n; ++i) {
    std::string name = "file-";
    name += std::to_string(i);
    name += ".txt";
    // Entry 27 gets size 110592, time 1'700'000'000'027 and a hash of 64 times 'b', since 27 % 26
    // is 1. The hash is filler of a fixed length, not a digest.
    out.push_back({std::move(name), 2, static_cast<uint64_t>(i * 4096), 1'700'000'000'000 + i,
                   "text/plain", std::string(64, static_cast<char>('a' + i % 26))});
  }
  return out;
}

void BM_ReadJsonListing(benchmark::State& state) {
  const std::string text = to_json(listing(bench::size(100'000, 100)));
  for (auto _ : state) {
    auto r = from_json<std::vector<ListedEntry>>(text);
    benchmark::DoNotOptimize(r);
  }
  // Each iteration reads the same text, so the total is its length times the iterations.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadJsonListing)->Unit(benchmark::kMillisecond);

void BM_WriteJsonListing(benchmark::State& state) {
  const auto entries = listing(bench::size(100'000, 100));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = to_json(entries);
    // The length is known only once the text is written, so it is summed inside the loop.
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteJsonListing)->Unit(benchmark::kMillisecond);

ClientConfig config(int64_t relationships) {
  ClientConfig cfg;
  RemoteConnection c;
  c.id = "6f1c2e4a-8d2b-4c1e-9f3a-0b7d5e6a1c2f";
  c.name = "Office";
  c.url = "https://fenn.example.com";
  c.auth_type = AuthType::kApiKey;
  c.api_key = "fk_live_123";
  // Pushes a copy, so c.id is still there for the relationships below, which all refer to this one
  // connection.
  cfg.connections.push_back(c);
  for (int64_t i = 0; i < relationships; ++i) {
    SyncRelationship r;
    const std::string n = std::to_string(i);
    r.id = std::string("r").append(n);
    r.name = std::string("Folder ").append(n);
    r.remote_connection_id = c.id;
    r.remote_path = std::string("/f").append(n).append("/");
    r.local_path = std::string("C:\\Users\\me\\f").append(n);
    // A plain YAML value may not start with an asterisk, which marks an alias, so this filter
    // makes the writer quote and the reader unquote. The backslashes in local_path likewise have
    // to survive the round trip.
    r.filter = "*.md";
    cfg.relationships.push_back(r);
  }
  return cfg;
}

void BM_ReadConfigYaml(benchmark::State& state) {
  const std::string text = *config_to_yaml(config(bench::size(1000, 10)));
  for (auto _ : state) {
    auto r = config_from_yaml(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadConfigYaml)->Unit(benchmark::kMillisecond);

void BM_WriteConfigYaml(benchmark::State& state) {
  const ClientConfig cfg = config(bench::size(1000, 10));
  for (auto _ : state) {
    auto text = config_to_yaml(cfg);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteConfigYaml)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenndb::records

// Directory B-tree operations over an in-memory node store: a bulk build of
// 10,000 entries, one put into a 10,000-entry tree, and a strict listing of
// one. The store only copies bytes, so the figures are the tree's own cost
// (encoding, hashing, decoding), without the engine's log and key index.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_map>

#include "bench_util.h"
#include "engine/btree.h"

namespace fenndb::bench {
namespace {

using engine::BTreeNodeStore;
using engine::ChildEntry;
using engine::EngineResult;
using engine::NodeWrite;
using engine::StoredNode;

class MemoryNodeStore : public BTreeNodeStore {
 public:
  EngineResult<std::optional<StoredNode>> read_node(ByteView hash, bool) override {
    auto it = nodes_.find(key(hash));
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
  }
  EngineResult<void> write_nodes(std::vector<NodeWrite> nodes) override {
    for (NodeWrite& n : nodes)
      nodes_.insert_or_assign(key(n.hash), StoredNode{3, 0, std::move(n.bytes)});
    return {};
  }
  EngineResult<void> write_node(ByteView hash, ByteView bytes) override {
    nodes_.insert_or_assign(key(hash), StoredNode{3, 0, Bytes(bytes.begin(), bytes.end())});
    return {};
  }
  const Bytes& value_of(ByteView hash) const { return nodes_.at(key(hash)).value; }

 private:
  static std::string key(ByteView h) { return std::string(h.begin(), h.end()); }
  std::unordered_map<std::string, StoredNode> nodes_;
};

std::string name_of(int64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "document-%08lld.json", static_cast<long long>(i));
  return buf;
}

std::vector<ChildEntry> entries(int64_t n) {
  std::vector<ChildEntry> out;
  out.reserve(static_cast<size_t>(n));
  // Handed over in reverse, so the build sorts.
  for (int64_t i = n - 1; i >= 0; --i) {
    ChildEntry e;
    e.entry_type = 2;
    e.hash = Bytes(32, static_cast<uint8_t>(i));
    e.name = name_of(i);
    e.content_type = "application/json";
    e.size = static_cast<uint64_t>(i) * 17;
    e.created_at = e.updated_at = 1'700'000'000'000 + i;
    out.push_back(std::move(e));
  }
  return out;
}

int64_t tree_size() { return size(10'000, 200); }

void BM_BTreeBulkBuild(benchmark::State& state) {
  const std::vector<ChildEntry> input = entries(tree_size());
  for (auto _ : state) {
    MemoryNodeStore store;
    auto root = engine::btree_insert_many(store, input, 32, 1);
    if (!root.ok()) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetItemsProcessed(state.iterations() * tree_size());
}
BENCHMARK(BM_BTreeBulkBuild)->Unit(benchmark::kMillisecond);

void BM_BTreeUpsert(benchmark::State& state) {
  MemoryNodeStore store;
  auto root = engine::btree_insert_many(store, entries(tree_size()), 32, 1);
  if (!root.ok()) return state.SkipWithError("build failed");
  const Bytes root_bytes = store.value_of(*root);
  // Replaces one of 1,000 names (new names would grow the store without end),
  // always from the same root: one path read, one batch of new nodes.
  std::vector<ChildEntry> puts = entries(std::min<int64_t>(1'000, tree_size()));
  for (ChildEntry& e : puts) e.size += 1;
  size_t i = 0;
  for (auto _ : state) {
    auto out = engine::btree_upsert(store, root_bytes, puts[i++ % puts.size()], 32, 1);
    if (!out.ok()) state.SkipWithError("upsert failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BTreeUpsert)->Unit(benchmark::kMicrosecond);

void BM_BTreeCollect(benchmark::State& state) {
  MemoryNodeStore store;
  auto root = engine::btree_insert_many(store, entries(tree_size()), 32, 1);
  if (!root.ok()) return state.SkipWithError("build failed");
  const Bytes root_bytes = store.value_of(*root);
  for (auto _ : state) {
    auto listing = engine::btree_collect_entries(store, *root, root_bytes, 0, 32, false, false);
    if (!listing.ok() || listing->entries.size() != static_cast<size_t>(tree_size()))
      state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listing);
  }
  state.SetItemsProcessed(state.iterations() * tree_size());
}
BENCHMARK(BM_BTreeCollect)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenndb::bench

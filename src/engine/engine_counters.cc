#include "engine/engine_counters.h"

#include "engine/format.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// KV type codes of the entry types counted at open.
constexpr uint8_t kCodeChunk = 0;
constexpr uint8_t kCodeSnapshot = 4;
constexpr uint8_t kCodeFork = 7;
constexpr uint8_t kCodeSymlink = 9;

}  // namespace

const char* counter_name(Counter c) {
  static constexpr const char* kNames[kCounterCount] = {"live_files",
                                                        "live_directories",
                                                        "symlinks",
                                                        "chunks",
                                                        "snapshots",
                                                        "forks",
                                                        "logical_bytes",
                                                        "chunk_bytes",
                                                        "void_bytes",
                                                        "writes",
                                                        "reads",
                                                        "bytes_written",
                                                        "bytes_read",
                                                        "chunks_deduplicated",
                                                        "hot_buffer_entries",
                                                        "void_count"};
  return kNames[static_cast<size_t>(c)];
}

uint64_t EngineCounters::sub_saturating(Counter c, uint64_t n) {
  std::atomic<uint64_t>& v = slot(c);
  uint64_t old = v.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads `old` whenever another thread got there first.
  while (!v.compare_exchange_weak(old, old > n ? old - n : 0, std::memory_order_relaxed)) {
  }
  return old > n ? n : old;
}

std::array<uint64_t, kCounterCount> EngineCounters::snapshot() const {
  std::array<uint64_t, kCounterCount> out{};
  for (size_t i = 0; i < kCounterCount; ++i) out[i] = values_[i].load(std::memory_order_relaxed);
  return out;
}

std::shared_ptr<EngineCounters> measure_engine_counters(const CounterSources& sources) {
  auto c = std::make_shared<EngineCounters>();
  if (sources.index_entries.ok()) {
    // Header with its hash plus an H-byte key.
    const uint64_t overhead = 31 + 2 * hash_length(sources.hash_algorithm);
    uint64_t chunk_bytes = 0;
    for (const KvEntry& e : *sources.index_entries) {
      if (e.deleted()) continue;
      switch (e.type_code()) {
        case kCodeChunk:
          c->add(Counter::kChunks, 1);
          if (e.length > overhead) chunk_bytes = saturating_add(chunk_bytes, e.length - overhead);
          break;
        case kCodeSnapshot:
          c->add(Counter::kSnapshots, 1);
          break;
        case kCodeFork:
          c->add(Counter::kForks, 1);
          break;
        case kCodeSymlink:
          c->add(Counter::kSymlinks, 1);
          break;
        default:
          break;
      }
    }
    c->set(Counter::kChunkBytes, chunk_bytes);
  }
  if (sources.live_tree.ok()) {
    c->set(Counter::kLiveFiles, sources.live_tree->files);
    c->set(Counter::kLiveDirectories, sources.live_tree->directories);
    c->set(Counter::kLogicalBytes, sources.live_tree->logical_bytes);
  } else {
    log::get("fenndb::engine::engine_counters")
        ->warn(
            "measure_live_tree failed at startup; live file/dir/logical counters default to 0 "
            "error={}",
            sources.live_tree.error().to_string());
  }
  c->set(Counter::kVoidBytes, sources.void_bytes.value_or(0));
  return c;
}

}  // namespace fenndb::engine

/*
 * Turns the state of a newly opened or created database into a set of counters, and gives the set
 * its atomic subtraction, bulk read and names. Index entries pass through an IndexTally, which
 * sorts them by type code, and the totals are then copied into the set together with the live-tree
 * and free-space figures. Each source may be absent or failed without stopping the others; its
 * counters then stay at 0.
 */
#include "engine/engine_counters.h"

#include "engine/checked_math.h"
#include "engine/format.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

// KV type codes of the entry types counted at open.
constexpr uint8_t kCodeChunk = 0;
constexpr uint8_t kCodeSnapshot = 4;
constexpr uint8_t kCodeFork = 7;
constexpr uint8_t kCodeSymlink = 9;

}  // namespace

const char* counter_name(Counter c) {
  // Indexed by the enum's value, so the names must stay in Counter order. A name left out at the
  // end would still compile and give a null pointer.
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
                                                        "void_count",
                                                        "dead_bytes"};
  return kNames[static_cast<size_t>(c)];
}

uint64_t EngineCounters::sub_saturating(Counter c, uint64_t n) {
  std::atomic<uint64_t>& v = slot(c);
  uint64_t old = v.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads `old` whenever another thread got there first.
  while (!v.compare_exchange_weak(old, old > n ? old - n : 0, std::memory_order_relaxed)) {
  }
  // `old` is now the value the successful exchange replaced. With a counter at 3 and n = 5, 0 is
  // stored and 3 returned.
  return old > n ? n : old;
}

std::array<uint64_t, kCounterCount> EngineCounters::snapshot() const {
  // Checked once, before the loop: a hold_reads that starts during the copy does not stop it.
  wait_until_measured();
  std::array<uint64_t, kCounterCount> out{};
  for (size_t i = 0; i < kCounterCount; ++i) out[i] = values_[i].load(std::memory_order_relaxed);
  return out;
}

void IndexTally::add(uint8_t type_flags, uint32_t length, size_t hash_len) {
  // Must come before the switch, since the type mask drops the flag and a deleted chunk would
  // count as a live one.
  if ((type_flags & kKvDeletedFlag) != 0) return;
  // Header with its hash plus an H-byte key.
  const uint64_t overhead = 31 + 2 * hash_len;
  switch (type_flags & kKvTypeMask) {
    case kCodeChunk:
      ++chunks;
      // The test keeps the unsigned subtraction from wrapping. With a 32-byte hash the overhead is
      // 31 + 64 = 95, so a length of 1095 adds 1000, and one of 95 or less adds nothing though the
      // chunk is counted.
      if (length > overhead) chunk_bytes = saturating_add(chunk_bytes, length - overhead);
      break;
    case kCodeSnapshot:
      ++snapshots;
      break;
    case kCodeFork:
      ++forks;
      break;
    case kCodeSymlink:
      ++symlinks;
      break;
    default:
      break;
  }
}

std::shared_ptr<EngineCounters> measure_engine_counters(const CounterSources& sources) {
  auto c = std::make_shared<EngineCounters>();
  std::optional<IndexTally> tally = sources.index_tally;
  // A tally supplied by the caller wins, even one that is all zeros.
  if (!tally && sources.index_entries.ok()) {
    tally.emplace();
    const size_t hash_len = hash_length(sources.hash_algorithm);
    for (const KvEntry& e : *sources.index_entries) tally->add(e.type_flags, e.length, hash_len);
  }
  if (tally) {
    c->set(Counter::kChunks, tally->chunks);
    c->set(Counter::kSnapshots, tally->snapshots);
    c->set(Counter::kForks, tally->forks);
    c->set(Counter::kSymlinks, tally->symlinks);
    c->set(Counter::kChunkBytes, tally->chunk_bytes);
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

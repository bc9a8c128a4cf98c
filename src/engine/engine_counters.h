// EngineCounters: seventeen live figures about an open database (files,
// directories, chunks, bytes, reads and writes, free and dead space). They are
// measured when the engine is opened or created and kept current by the
// operations that change them.
//
// Thread safety: every counter is read and changed with atomic operations of
// its own from any thread; there is no ordering between counters. The engine
// keeps its set in a CountersCell, whose content open and create replace
// while no other thread uses the engine.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/engine_error.h"
#include "engine/index_records.h"

namespace fenndb::engine {

// In the order in which the counters are listed and exported.
enum class Counter : uint8_t {
  kLiveFiles,           // files reachable from the head
  kLiveDirectories,     // directories reachable from the head
  kSymlinks,            // live index entries of KV type code 9
  kChunks,              // live index entries of KV type code 0, then +1 per chunk stored
  kSnapshots,           // live index entries of KV type code 4, then +1 per snapshot
  kForks,               // live index entries of KV type code 7
  kLogicalBytes,        // total size of the files reachable from the head
  kChunkBytes,          // stored chunk data bytes
  kVoidBytes,           // sum of the sizes of the free regions
  kWrites,              // files stored, paths deleted, snapshots created
  kReads,               // files read
  kBytesWritten,        // bytes of the counted writes
  kBytesRead,           // bytes of the files read
  kChunksDeduplicated,  // chunks not stored because their hash was already there
  kHotBufferEntries,    // gauge: entries in the key index's hot buffer
  kVoidCount,           // number of free regions
  kDeadBytes,           // log bytes no read can reach: measured in the background
                        // after open (0 until then) and again by a shutdown that
                        // may compact; writes in between do not change it
};
constexpr size_t kCounterCount = 17;

// "live_files", "live_directories", ... "void_count", "dead_bytes".
const char* counter_name(Counter c);

class EngineCounters {
 public:
  EngineCounters() = default;
  EngineCounters(const EngineCounters&) = delete;
  EngineCounters& operator=(const EngineCounters&) = delete;

  // Waits while a measurement of the set runs (hold_reads).
  uint64_t get(Counter c) const {
    wait_until_measured();
    return slot(c).load(std::memory_order_relaxed);
  }
  void set(Counter c, uint64_t v) { slot(c).store(v, std::memory_order_relaxed); }
  void add(Counter c, uint64_t n) { slot(c).fetch_add(n, std::memory_order_relaxed); }
  // Lowers the counter by `n`, stopping at 0 (a compare-and-swap loop, so a
  // concurrent change is never lost). Returns how much was taken off.
  uint64_t sub_saturating(Counter c, uint64_t n);

  // All sixteen values in Counter order, each read on its own; waits as get.
  std::array<uint64_t, kCounterCount> snapshot() const;

  // While a measurement fills the set in: get and snapshot wait from
  // hold_reads until release_reads; changes (add, set, sub) never wait.
  void hold_reads() { measured_.store(false, std::memory_order_release); }
  void release_reads() {
    measured_.store(true, std::memory_order_release);
    measured_.notify_all();
  }

 private:
  void wait_until_measured() const {
    if (!measured_.load(std::memory_order_acquire)) measured_.wait(false, std::memory_order_acquire);
  }

  std::atomic<uint64_t>& slot(Counter c) { return values_[static_cast<size_t>(c)]; }
  const std::atomic<uint64_t>& slot(Counter c) const { return values_[static_cast<size_t>(c)]; }

  std::array<std::atomic<uint64_t>, kCounterCount> values_{};
  std::atomic<bool> measured_{true};
};

// The engine's handle on its current counter set; the set can be replaced as
// a whole while holders of the old one keep using it safely.
class CountersCell {
 public:
  CountersCell() : current_(std::make_shared<EngineCounters>()) {}
  std::shared_ptr<EngineCounters> get() const { return current_.load(); }
  void replace(std::shared_ptr<EngineCounters> fresh) { current_.store(std::move(fresh)); }

 private:
  std::atomic<std::shared_ptr<EngineCounters>> current_;
};

// What the file tree's walk from the head found.
struct LiveTreeCounts {
  uint64_t files = 0;
  uint64_t directories = 0;
  uint64_t logical_bytes = 0;  // sum of the files' sizes, saturating
};

// The index part of a measurement, added record by record (type_flags and
// length of each live record) instead of from a list.
struct IndexTally {
  uint64_t chunks = 0, snapshots = 0, forks = 0, symlinks = 0;
  uint64_t chunk_bytes = 0;  // saturating
  void add(uint8_t type_flags, uint32_t length, size_t hash_len);
};

// What a measurement needs of the engine, gathered by the caller in this
// order: the key index listing, the live-tree walk, the void map.
struct CounterSources {
  uint16_t hash_algorithm = 1;
  // When set, the index part, and index_entries is not looked at.
  std::optional<IndexTally> index_tally;
  // The live entries of the key index (collect_all_kv_entries). A failed
  // listing counts as empty, without a message.
  EngineResult<std::vector<KvEntry>> index_entries;
  // The live-tree walk from the head (measure_live_tree). A failure leaves
  // the three live-tree counters at 0 with one warning.
  EngineResult<LiveTreeCounts> live_tree;
  // The sum of the free regions' sizes, read under the void map's read
  // lock; none when that lock is poisoned (then void_bytes stays 0).
  std::optional<uint64_t> void_bytes;
};

// A fresh set for open and create: chunks, snapshots, forks and symlinks by
// the KV type codes of the live index entries (entries flagged deleted are
// not counted), chunk_bytes as each chunk entry's length less its header and
// key (31 + 2H, not below 0; the sum saturates), the live-tree counters and
// void_bytes; every other counter 0. Logs the live-tree failure at warn on
// "fenndb::engine::engine_counters". Never fails.
std::shared_ptr<EngineCounters> measure_engine_counters(const CounterSources& sources);

}  // namespace fenndb::engine

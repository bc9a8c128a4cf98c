#include "engine/kv_rebuild.h"

#include <algorithm>
#include <array>

#include "engine/checked_math.h"
#include "engine/deletion_record.h"
#include "engine/entry_keys.h"
#include "engine/format.h"
#include "engine/log_entry.h"
#include "engine/path_utils.h"
#include "platform/blake3.h"
#include "platform/memory_hint.h"

namespace fenndb::engine {
namespace {

constexpr uint8_t kDirectoryIndexCode = 2;

bool key_less(ByteView a, ByteView b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Whether `next` (scanned after `held`) takes the key from it.
bool replaces(const ScannedCandidate& next, const ScannedCandidate& held) {
  if (next.kv_type == kDirectoryIndexCode && held.kv_type == kDirectoryIndexCode &&
      (next.value_length == 0) != (held.value_length == 0)) {
    return next.value_length != 0;
  }
  if (next.timestamp != held.timestamp) return next.timestamp > held.timestamp;
  return next.offset > held.offset;
}

// The keys a deletion of `path` covers.
EngineResult<std::vector<Bytes>> deleted_keys(const std::string& path, uint16_t hash_algorithm) {
  const std::string normal = normalize_path(path);
  std::vector<Bytes> keys;
  for (auto key_fn : {file_key, dir_key, symlink_key}) {
    Hash32 k = FENNDB_TRY(key_fn(normal, hash_algorithm));
    keys.emplace_back(k.begin(), k.end());
  }
  if (hash_algorithm == static_cast<uint16_t>(HashAlgorithm::Blake3_256)) {
    Hash32 raw = blake3(as_bytes(path));
    keys.emplace_back(raw.begin(), raw.end());
  }
  return keys;
}

// A candidate's place in the sort by key.
struct SortItem {
  uint64_t prefix = 0;  // the key's first eight bytes, big-endian, zero-padded
  size_t index = 0;
};

// Ordered as the keys are: on a tie the whole keys decide.
uint64_t key_prefix(ByteView key) {
  uint64_t p = 0;
  for (size_t i = 0; i < 8; ++i) p = (p << 8) | (i < key.size() ? key[i] : 0);
  return p;
}

}  // namespace

void collect_scanned_entry(const ScannedEntry& e, ScannedLog& log) {
  const auto type = static_cast<EntryType>(e.header.entry_type);
  if (type == EntryType::DeletionRecord && e.value) {
    auto record = decode_deletion_record(*e.value, e.header.entry_version);
    if (record.ok()) log.marks.push_back({std::move(record->path), e.header.timestamp, e.offset});
  }
  if (type == EntryType::Chunk || type == EntryType::Void) {
    log.skipped_payload_bytes = saturating_add(log.skipped_payload_bytes, e.header.value_length);
  }
  log.candidates.push_back({e.offset, e.header.timestamp, log.keys.size(),
                            static_cast<uint32_t>(e.key.size()), e.header.value_length,
                            e.header.total_length, kv_type_code(type)});
  log.keys.insert(log.keys.end(), e.key.begin(), e.key.end());
}

void collect_clean_records(std::span<const CleanRecord> run, ScannedLog& log) {
  // Grown by half again at least: a reserve of just this run's size would
  // copy every candidate so far once a run.
  const size_t wanted = log.candidates.size() + run.size();
  if (wanted > log.candidates.capacity()) {
    reserve_large(log.candidates, std::max(wanted, log.candidates.capacity() * 3 / 2));
  }
  for (const CleanRecord& e : run) {
    const auto type = static_cast<EntryType>(e.entry_type);
    if (type == EntryType::Chunk || type == EntryType::Void) {
      log.skipped_payload_bytes = saturating_add(log.skipped_payload_bytes, e.value_length);
    }
    log.candidates.push_back({e.offset, e.timestamp, e.key_at, e.key_length, e.value_length,
                              e.total_length, kv_type_code(type)});
  }
}

EngineResult<bool> chunk_value_matches(File& file, const ScannedEntry& e) {
  const EntryHeader& h = e.header;
  if (h.hash_algorithm != static_cast<uint16_t>(HashAlgorithm::Blake3_256)) return true;
  const uint8_t type = h.entry_type;
  Blake3 hasher;
  hasher.update(ByteView(&type, 1)).update(e.key);
  Bytes piece(std::min<size_t>(h.value_length, size_t{1} << 20));
  const uint64_t value_at = e.offset + entry_header_length(h.hash_algorithm) + h.key_length;
  for (uint64_t done = 0; done < h.value_length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), h.value_length - done));
    std::span<uint8_t> chunk(piece.data(), n);
    FENNDB_TRY_IO(file.read_exact_at(value_at + done, chunk));
    hasher.update(chunk);
    done += n;
  }
  const Hash32 d = hasher.finalize();
  return std::equal(d.begin(), d.end(), h.hash.begin(), h.hash.end());
}

EngineResult<PackedKvRecords> resolve_scanned_log(ScannedLog&& log, uint16_t hash_algorithm) {
  const std::vector<ScannedCandidate>& candidates = log.candidates;
  auto key_of = [&](size_t i) { return log.key(candidates[i]); };
  // Grouped by key with scan order kept inside a key, then folded: the
  // candidates are distributed on the top bits of their keys (one counting
  // pass, stable), and each group, a few candidates for hashes, is sorted
  // on the keys' first eight bytes, looking at whole keys only on a tie.
  const size_t n = candidates.size();
  std::vector<SortItem> order;
  resize_for_writes(order, n);
  {
    // About eight candidates a group: the counters stay in the cache.
    unsigned bits = 8;
    while (bits < 16 && (size_t{8} << bits) < n) ++bits;
    const unsigned shift = 64 - bits;
    std::vector<size_t> first((size_t{1} << bits) + 1, 0);
    std::vector<uint64_t> prefix;
    resize_for_writes(prefix, n);
    for (size_t i = 0; i < n; ++i) {
      prefix[i] = key_prefix(key_of(i));
      ++first[(prefix[i] >> shift) + 1];
    }
    for (size_t g = 1; g < first.size(); ++g) first[g] += first[g - 1];
    std::vector<size_t> next(first.begin(), first.end() - 1);
    for (size_t i = 0; i < n; ++i) order[next[prefix[i] >> shift]++] = {prefix[i], i};
    auto before = [&](const SortItem& a, const SortItem& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return key_less(key_of(a.index), key_of(b.index));
    };
    for (size_t g = 0; g + 1 < first.size(); ++g) {
      const auto from = order.begin() + first[g];
      const auto to = order.begin() + first[g + 1];
      if (to - from < 2) continue;
      if (to - from <= 32) {
        // Insertion sort: stable, and fastest on the few of a group.
        for (auto it = from + 1; it != to; ++it) {
          const SortItem item = *it;
          auto hole = it;
          for (; hole != from && before(item, *(hole - 1)); --hole) *hole = *(hole - 1);
          *hole = item;
        }
      } else {
        std::stable_sort(from, to, before);
      }
    }
  }
  std::vector<size_t> winners;
  reserve_for_writes(winners, candidates.size());
  for (size_t j = 0; j < order.size(); ++j) {
    const size_t i = order[j].index;
    // Keys with different prefixes differ: only a tie reads the keys.
    if (j > 0 && order[j].prefix == order[j - 1].prefix &&
        std::ranges::equal(key_of(winners.back()), key_of(i))) {
      if (replaces(candidates[i], candidates[winners.back()])) winners.back() = i;
    } else {
      winners.push_back(i);
    }
  }
  order = {};

  // The records keep their keys where the scan put them.
  PackedKvRecords out;
  reserve_for_writes(out.records, winners.size());
  for (size_t i : winners) {
    const ScannedCandidate& c = candidates[i];
    out.records.push_back({c.offset, c.key_at, c.total_length, c.key_length, c.kv_type});
  }
  out.keys = std::move(log.keys);
  // `out` is sorted by key: each mark finds its keys by binary search.
  for (const DeletionMark& mark : log.marks) {
    const std::vector<Bytes> keys = FENNDB_TRY(deleted_keys(mark.path, hash_algorithm));
    for (const Bytes& key : keys) {
      size_t lo = 0;
      size_t hi = out.size();
      while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (key_less(out.key(mid), key)) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      if (lo == out.size() || !std::ranges::equal(out.key(lo), key)) continue;
      const ScannedCandidate& held = candidates[winners[lo]];
      const bool later = mark.timestamp > held.timestamp ||
                         (mark.timestamp == held.timestamp && mark.offset > held.offset);
      PackedKvRecord& r = out.records[lo];
      if (later) r.type_flags = static_cast<uint8_t>((r.type_flags & kKvTypeMask) | kKvDeletedFlag);
    }
  }
  return out;
}

EngineResult<std::vector<KvEntry>> resolve_scanned_entries(std::vector<IndexCandidate> candidates,
                                                           uint16_t hash_algorithm,
                                                           const std::vector<DeletionMark>& marks) {
  ScannedLog log;
  log.marks = marks;
  log.candidates.reserve(candidates.size());
  for (const IndexCandidate& c : candidates) {
    log.candidates.push_back({c.offset, c.timestamp, log.keys.size(),
                              static_cast<uint32_t>(c.key.size()), c.value_length, c.total_length,
                              c.kv_type});
    log.keys.insert(log.keys.end(), c.key.begin(), c.key.end());
  }
  candidates = {};
  const PackedKvRecords packed = FENNDB_TRY(resolve_scanned_log(std::move(log), hash_algorithm));
  std::vector<KvEntry> out;
  out.reserve(packed.size());
  for (size_t i = 0; i < packed.size(); ++i) out.push_back(packed.entry(i));
  return out;
}

}  // namespace fenndb::engine

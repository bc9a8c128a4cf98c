#include "engine/kv_rebuild.h"

#include <algorithm>
#include <array>

#include "engine/deletion_record.h"
#include "engine/entry_keys.h"
#include "engine/format.h"
#include "engine/log_entry.h"
#include "engine/path_utils.h"
#include "engine/radix_sort.h"
#include "platform/blake3.h"

namespace fenndb::engine {
namespace {

constexpr uint8_t kDirectoryIndexCode = 2;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

bool key_less(ByteView a, ByteView b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Whether `next` (scanned after `held`) takes the key from it.
bool replaces(const IndexCandidate& next, const IndexCandidate& held) {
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

void collect_scanned_entry(ScannedEntry&& e, ScannedLog& log) {
  const auto type = static_cast<EntryType>(e.header.entry_type);
  if (type == EntryType::DeletionRecord && e.value) {
    auto record = decode_deletion_record(*e.value, e.header.entry_version);
    if (record.ok()) log.marks.push_back({std::move(record->path), e.header.timestamp, e.offset});
  }
  if (type == EntryType::Chunk || type == EntryType::Void) {
    log.skipped_payload_bytes = saturating_add(log.skipped_payload_bytes, e.header.value_length);
  }
  log.candidates.push_back({std::move(e.key), e.offset, e.header.timestamp, e.header.value_length,
                            e.header.total_length, kv_type_code(type)});
}

void collect_clean_entry(CleanEntry&& e, ScannedLog& log) {
  const auto type = static_cast<EntryType>(e.entry_type);
  if (type == EntryType::Chunk || type == EntryType::Void) {
    log.skipped_payload_bytes = saturating_add(log.skipped_payload_bytes, e.value_length);
  }
  log.candidates.push_back(
      {std::move(e.key), e.offset, e.timestamp, e.value_length, e.total_length, kv_type_code(type)});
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

EngineResult<std::vector<KvEntry>> resolve_scanned_entries(std::vector<IndexCandidate> candidates,
                                                           uint16_t hash_algorithm,
                                                           const std::vector<DeletionMark>& marks) {
  // Grouped by key with scan order kept inside a key, then folded. The sort
  // runs on the keys' first eight bytes and looks at whole keys only on a
  // tie, which hashes almost never have.
  std::vector<SortItem> order(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) order[i] = {key_prefix(candidates[i].key), i};
  radix_sort_by(order, [](const SortItem& it) { return it.prefix; });
  // Equal prefixes (shorter keys, or hashes that share eight bytes) are
  // ordered by the whole keys, scan order kept among equal keys.
  for (size_t from = 0; from < order.size();) {
    size_t to = from + 1;
    while (to < order.size() && order[to].prefix == order[from].prefix) ++to;
    if (to - from > 1) {
      std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(from),
                       order.begin() + static_cast<std::ptrdiff_t>(to),
                       [&](const SortItem& a, const SortItem& b) {
                         return key_less(candidates[a.index].key, candidates[b.index].key);
                       });
    }
    from = to;
  }
  std::vector<size_t> winners;
  winners.reserve(candidates.size());
  for (size_t j = 0; j < order.size(); ++j) {
    const size_t i = order[j].index;
    // Keys with different prefixes differ: only a tie reads the keys.
    if (j > 0 && order[j].prefix == order[j - 1].prefix &&
        candidates[winners.back()].key == candidates[i].key) {
      if (replaces(candidates[i], candidates[winners.back()])) winners.back() = i;
    } else {
      winners.push_back(i);
    }
  }
  order = {};

  std::vector<KvEntry> out;
  out.reserve(winners.size());
  for (size_t i : winners) {
    IndexCandidate& c = candidates[i];
    out.push_back(KvEntry{std::move(c.key), c.offset, c.total_length, c.kv_type});
  }
  // `out` is sorted by key: each mark finds its keys by binary search.
  for (const DeletionMark& mark : marks) {
    const std::vector<Bytes> keys = FENNDB_TRY(deleted_keys(mark.path, hash_algorithm));
    for (const Bytes& key : keys) {
      auto it = std::lower_bound(out.begin(), out.end(), key, [](const KvEntry& e, const Bytes& k) {
        return key_less(e.key, k);
      });
      if (it == out.end() || it->key != key) continue;
      const IndexCandidate& held = candidates[winners[static_cast<size_t>(it - out.begin())]];
      const bool later = mark.timestamp > held.timestamp ||
                         (mark.timestamp == held.timestamp && mark.offset > held.offset);
      if (later)
        it->type_flags = static_cast<uint8_t>((it->type_flags & kKvTypeMask) | kKvDeletedFlag);
    }
  }
  return out;
}

}  // namespace fenndb::engine

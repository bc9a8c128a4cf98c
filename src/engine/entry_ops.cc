// Entry operations: storing one entry (appended, or for a chunk written into
// a free region of the log), the four reads, the index tests, the deleted
// mark, listing by type and reading the head.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "engine/engine_logs.h"
#include "engine/kv_read_view.h"
#include "engine/log_region.h"
#include "engine/parallel_parts.h"
#include "engine/radix_sort.h"
#include "engine/storage_engine.h"
#include "platform/log.h"
#include "platform/memory_hint.h"

namespace fenndb::engine {
namespace {

// The first eight bytes of a key, for log fields.
std::string key_prefix(ByteView key) { return to_hex(key.first(std::min<size_t>(key.size(), 8))); }

// entries_by_type reads neighbouring entries in runs of at most this many
// bytes, and lets a run step over gaps (hot tails, other types) this short.
constexpr uint64_t kLoadRunBytes = uint64_t{1} << 20;
constexpr uint64_t kLoadRunGap = 64 * 1024;
constexpr size_t kPrefetchAhead = 16;
// Loads this large are split over a few threads: the listing by pages, the
// reading and decoding by runs.
constexpr size_t kLoadPartMinPages = 1024;
constexpr size_t kLoadPartMinRecords = 16384;
constexpr size_t kMaxLoadParts = 4;

// Where one listed record lies, and its place in the listing.
struct Place {
  uint64_t offset;
  uint32_t length;
  uint32_t index;
};

bool same_bytes(ByteView a, ByteView b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Whether two keys are one key as the index holds keys: zero-padded or cut
// to H bytes.
bool same_index_key(ByteView a, ByteView b, size_t hash_len) {
  if (a.size() == hash_len && b.size() == hash_len) return same_bytes(a, b);
  for (size_t i = 0; i < hash_len; ++i) {
    uint8_t x = i < a.size() ? a[i] : 0;
    uint8_t y = i < b.size() ? b[i] : 0;
    if (x != y) return false;
  }
  return true;
}

EngineResult<void> check_entry_type(EntryType type) {
  const auto t = static_cast<uint8_t>(type);
  if (!is_valid_entry_type(t)) return EngineError::invalid_entry_type(t);
  return {};
}

}  // namespace

EngineResult<void> StorageEngine::check_key_length(ByteView key) const {
  // The key index keeps H bytes of a key: any other length would be found
  // only until its record left the hot buffer.
  if (key.size() != hash_len()) {
    return EngineError::invalid_input(
        fmt::format("key length {} does not match the hash length {}", key.size(), hash_len()));
  }
  return {};
}

EngineResult<uint64_t> StorageEngine::store_entry(EntryType type, ByteView key, ByteView value,
                                                  EntryOptions options) {
  auto guard = FENNDB_TRY(ops_.enter("store_entry"));
  FENNDB_TRY(latch_.check_writable());
  uint64_t offset = 0;
  std::optional<KvStage> expansion;
  {
    auto writer_lock = FENNDB_TRY(writer_mu_.lock_write());
    auto kv_lock = FENNDB_TRY(kv_mu_.lock());
    FENNDB_TRY(check_entry_write(type, key, value));
    offset = FENNDB_TRY(
        store_locked(type, key, value, options, kv_type_code(type), type == EntryType::Chunk));
    expansion = kv_->take_pending_expansion();
  }
  if (expansion) run_online_expansion(*expansion);
  return offset;
}

EngineResult<void> StorageEngine::check_entry_write(EntryType type, ByteView key,
                                                    ByteView value) const {
  if (key.size() > kMaxKeyLength) {
    return EngineError::invalid_input(
        fmt::format("key length {} exceeds maximum {} bytes", key.size(), kMaxKeyLength));
  }
  if (value.size() > kMaxValueLength) {
    return EngineError::invalid_input(
        fmt::format("value length {} exceeds maximum {} bytes", value.size(), kMaxValueLength));
  }
  FENNDB_TRY(check_entry_type(type));
  return check_key_length(key);
}

EngineResult<std::vector<uint64_t>> StorageEngine::store_entries(
    std::span<const EntryWrite> entries) {
  auto guard = FENNDB_TRY(ops_.enter("store_entries"));
  for (const EntryWrite& e : entries) FENNDB_TRY(check_entry_write(e.type, e.key, e.value));
  std::vector<uint64_t> offsets;
  offsets.reserve(entries.size());
  for (size_t next = 0; next < entries.size();) {
    FENNDB_TRY(latch_.check_writable());
    std::optional<KvStage> expansion;
    {
      auto writer_lock = FENNDB_TRY(writer_mu_.lock_write());
      auto kv_lock = FENNDB_TRY(kv_mu_.lock());
      next = FENNDB_TRY(store_group_locked(entries, next, offsets));
      expansion = kv_->take_pending_expansion();
    }
    // Grown between groups, as store_entry grows it after its entry.
    if (expansion) run_online_expansion(*expansion);
  }
  return offsets;
}

EngineResult<size_t> StorageEngine::store_group_locked(std::span<const EntryWrite> entries,
                                                       size_t first,
                                                       std::vector<uint64_t>& offsets) {
  // Bounded so that readers of entry data, who wait for the writer lock,
  // never wait long.
  constexpr size_t kGroupEntries = 256;
  constexpr uint64_t kGroupBytes = uint64_t{4} << 20;
  bool voids_in_use = false;
  if (auto void_lock = voids_.lock.lock_read(); void_lock.ok()) {
    voids_in_use = voids_.map.count() > 0;
  }
  // A chunk that may fill a free region goes alone, the way store_entry
  // places it.
  const auto alone = [&](const EntryWrite& e) {
    return voids_in_use && e.type == EntryType::Chunk;
  };
  if (alone(entries[first])) {
    const EntryWrite& e = entries[first];
    offsets.push_back(
        FENNDB_TRY(store_locked(e.type, e.key, e.value, e.options, kv_type_code(e.type), true)));
    return first + 1;
  }
  size_t end = first;
  uint64_t bytes = 0;
  while (end < entries.size() && end - first < kGroupEntries && bytes < kGroupBytes &&
         !alone(entries[end])) {
    bytes += entries[end].key.size() + entries[end].value.size();
    ++end;
  }
  const std::span<const EntryWrite> group = entries.subspan(first, end - first);
  std::vector<uint8_t> kv_types;
  kv_types.reserve(group.size());
  for (const EntryWrite& e : group) kv_types.push_back(kv_type_code(e.type));
  FENNDB_TRY(append_group_locked(group, kv_types, offsets));
  return end;
}

EngineResult<void> StorageEngine::append_group_locked(std::span<const EntryWrite> group,
                                                      std::span<const uint8_t> kv_types,
                                                      std::vector<uint64_t>& offsets) {
  const std::vector<AppendedEntry> written = FENNDB_TRY(writer_.append_entries(group));
  std::vector<KvRecordRef> records;
  records.reserve(group.size());
  for (size_t i = 0; i < group.size(); ++i) {
    note_written(written[i].offset, written[i].length);
    offsets.push_back(written[i].offset);
    records.push_back(KvRecordRef{group[i].key, written[i].offset, written[i].length, kv_types[i]});
  }
  // A hot tail written by the inserts must land after the group.
  if (kv_->hot_tail_offset() < writer_.writer_offset()) {
    kv_->set_hot_tail_offset(writer_.writer_offset());
  }
  FENNDB_TRY(kv_->insert_many(records));
  counters_.get()->set(Counter::kHotBufferEntries, kv_->hot_buffer().size());
  return {};
}

EngineResult<uint64_t> StorageEngine::store_entry_typed(EntryType type, ByteView key,
                                                        ByteView value, uint8_t kv_type) {
  auto guard = FENNDB_TRY(ops_.enter("store_entry_typed"));
  FENNDB_TRY(latch_.check_writable());
  auto writer_lock = FENNDB_TRY(writer_mu_.lock_write());
  auto kv_lock = FENNDB_TRY(kv_mu_.lock());
  FENNDB_TRY(check_entry_type(type));
  FENNDB_TRY(check_key_length(key));
  // The expansion it may cause waits for the next store_entry.
  return store_locked(type, key, value, EntryOptions{}, kv_type, false);
}

EngineResult<uint64_t> StorageEngine::store_locked(EntryType type, ByteView key, ByteView value,
                                                   EntryOptions options, uint8_t kv_type,
                                                   bool reuse_voids) {
  const FileHeader& h = writer_.header();
  const uint64_t size = key.size() + value.size() + writer_.header_length();
  std::optional<Void> slot;
  // Free space lies before the committed end, where a rebuild indexes what
  // it finds: a write there that a crash cuts off before its commit would
  // come back over the key's acknowledged entry. A key with a live entry
  // therefore always goes to the end of the log.
  // A page that cannot be checked may hold a live entry of the key.
  if (reuse_voids) {
    auto live = kv_find(*read_view_->load(), key, false);
    if (!live.ok() || live->has_value()) reuse_voids = false;
  }
  // A staged growth's copy must stay exact until its switch.
  if (staged_growth_) reuse_voids = false;
  if (reuse_voids && size <= UINT32_MAX) {
    const uint64_t wal_start = wal_start_of(h.kv_block_offset, h.kv_block_length);
    auto void_lock = voids_.lock.lock_write();
    bool took_any = false;
    if (void_lock.ok()) {
      slot = take_usable_void(voids_.map, static_cast<uint32_t>(size), wal_start,
                              writer_.writer_offset(), took_any);
    }
    // Handed over before the chunk is written: a hot tail written from here
    // on (the insert below may write one) must not carry the void the chunk
    // fills, or a later open would free the chunk's bytes again.
    if (took_any) kv_->set_pending_voids(voids_.map.voids());
  }

  AppendedEntry at;
  if (slot) {
    at.offset = slot->offset;
    at.length = FENNDB_TRY(writer_.write_entry_at(slot->offset, type, key, value, options));
  } else {
    at = FENNDB_TRY(writer_.append_entry(type, key, value, options));
  }
  note_written(at.offset, at.length);
  // A hot tail written by the insert must land after this entry.
  if (kv_->hot_tail_offset() < writer_.writer_offset()) {
    kv_->set_hot_tail_offset(writer_.writer_offset());
  }
  FENNDB_TRY(kv_->insert(KvEntry{Bytes(key.begin(), key.end()), at.offset, at.length, kv_type}));
  counters_.get()->set(Counter::kHotBufferEntries, kv_->hot_buffer().size());
  return at.offset;
}

EngineResult<std::optional<KvPlace>> StorageEngine::place_under_writer_lock(
    ByteView key, bool include_deleted, std::optional<PoisonSharedMutex::ReadGuard>& lock) {
  auto lookup = [&](const KvReadView& view) { return kv_find_place(view, key, include_deleted); };
  const std::shared_ptr<const KvReadView> seen = read_view_->load();
  std::optional<KvPlace> record = FENNDB_TRY(lookup(*seen));
  if (!record) return std::nullopt;
  lock.emplace(FENNDB_TRY(writer_mu_.lock_read()));
  // Looked up again under the lock unless the view is still the one
  // searched: an expansion of the KV block moves the log while it holds the
  // writer lock and publishes a new view, so only a view current now names
  // the entry's place.
  if (!read_view_->is_current(seen.get())) return lookup(*read_view_->load());
  return record;
}

template <typename Entry, typename ReadAt>
EngineResult<std::optional<Entry>> StorageEngine::read_entry_as(std::string_view label, ByteView key,
                                                                ReadKind kind, ReadAt&& read_at) {
  // The caller's key is often not in the cache: fetched while the guard is
  // taken and the view loaded, before the bucket is worked out from it.
  if (!key.empty()) __builtin_prefetch(key.data());
  auto guard = FENNDB_TRY(ops_.enter(label));
  const bool include_deleted = kind == ReadKind::kAny || kind == ReadKind::kAnyVerified;
  const bool verify = kind == ReadKind::kLiveVerified || kind == ReadKind::kAnyVerified;
  std::optional<PoisonSharedMutex::ReadGuard> lock;
  std::optional<KvPlace> record = FENNDB_TRY(place_under_writer_lock(key, include_deleted, lock));
  if (!record) return std::nullopt;
  FENNDB_TRY(check_log_region(label, key, *record));
  EngineResult<Entry> entry = read_at(*record, verify);
  if (!entry.ok()) {
    if (kind == ReadKind::kLive) {
      engine_log()->debug(
          "get_entry: read failed at KV offset offset={} hash={} type_flags={} kv_block_end={}",
          record->offset, key_prefix(key), record->type_flags,
          wal_start_of(writer_.header().kv_block_offset, writer_.header().kv_block_length));
    }
    return std::move(entry).error();
  }
  // Space reused after a delete can hold another entry now; its data must
  // never be returned for this key. For a deleted entry that reuse is the
  // plan; for a live one it is damage.
  if (!same_bytes(entry->key, key)) {
    const bool reused = (record->type_flags & kKvDeletedFlag) != 0;
    engine_log()->log(reused ? spdlog::level::info : spdlog::level::warn,
        "Entry at KV offset carries another key; treating it as not found context={} offset={} "
        "hash={} found_hash={}",
        label, record->offset, key_prefix(key), key_prefix(entry->key));
    return std::nullopt;
  }
  return std::optional<Entry>(std::move(*entry));
}

EngineResult<std::optional<StoredEntry>> StorageEngine::read_entry(std::string_view label,
                                                                   ByteView key, ReadKind kind) {
  return read_entry_as<StoredEntry>(label, key, kind, [&](const KvPlace& at, bool verify) {
    return writer_.read_entry_at(at.offset, verify, at.length);
  });
}

EngineResult<void> StorageEngine::check_log_region(std::string_view context, ByteView key,
                                                   const KvPlace& record) const {
  const FileHeader& h = writer_.header();
  const uint64_t wal_start = wal_start_of(h.kv_block_offset, h.kv_block_length);
  const uint64_t wal_end = writer_.writer_offset();
  if (in_log_region(record.offset, record.length, wal_start, wal_end)) return {};
  engine_log()->warn(
      "KV entry points outside current WAL region context={} offset={} total_length={} hash={} "
      "wal_start={} wal_end={}",
      context, record.offset, record.length, key_prefix(key), wal_start, wal_end);
  return EngineError::corrupt_entry(
      record.offset, fmt::format("KV entry points outside current WAL region {}..{} for hash {}",
                                 wal_start, wal_end, to_hex(key)));
}

EngineResult<std::optional<StoredEntry>> StorageEngine::get_entry(ByteView key) {
  return read_entry("get_entry", key, ReadKind::kLive);
}

EngineResult<std::optional<EntryView>> StorageEngine::get_entry_view(ByteView key, Bytes& buf) {
  return read_entry_as<EntryView>("get_entry", key, ReadKind::kLive, [&](const KvPlace& at, bool verify) {
    return writer_.read_entry_view_at(at.offset, verify, at.length, buf);
  });
}

EngineResult<std::optional<StoredEntry>> StorageEngine::get_entry_verified(ByteView key) {
  return read_entry("get_entry_verified", key, ReadKind::kLiveVerified);
}

EngineResult<std::optional<StoredEntry>> StorageEngine::get_entry_including_deleted(ByteView key) {
  return read_entry("get_entry_including_deleted", key, ReadKind::kAny);
}

EngineResult<std::optional<StoredEntry>> StorageEngine::get_entry_verified_including_deleted(
    ByteView key) {
  return read_entry("get_entry_verified_including_deleted", key, ReadKind::kAnyVerified);
}

namespace {

EngineResult<std::optional<Bytes>> chunk_of(ByteView key,
                                            EngineResult<std::optional<StoredEntry>> entry) {
  std::optional<StoredEntry> e = FENNDB_TRY(std::move(entry));
  if (!e) return std::nullopt;
  return std::optional<Bytes>(FENNDB_TRY(chunk_data_from_entry(key, e->header, e->value)));
}

}  // namespace

EngineResult<std::optional<Bytes>> StorageEngine::read_chunk_verified(ByteView key) {
  return chunk_of(key, get_entry_verified(key));
}

EngineResult<std::optional<Bytes>> StorageEngine::read_chunk_including_deleted(ByteView key) {
  return chunk_of(key, get_entry_verified_including_deleted(key));
}

EngineResult<bool> StorageEngine::has_entry(ByteView key) {
  auto guard = FENNDB_TRY(ops_.enter("has_entry"));
  return FENNDB_TRY(kv_find(*read_view_->load(), key, false)).has_value();
}

EngineResult<bool> StorageEngine::is_entry_deleted(ByteView key) {
  auto guard = FENNDB_TRY(ops_.enter("is_entry_deleted"));
  std::optional<KvEntry> record = FENNDB_TRY(kv_find(*read_view_->load(), key, true));
  return record.has_value() && record->deleted();
}

EngineResult<void> StorageEngine::mark_entry_deleted(ByteView key) {
  auto guard = FENNDB_TRY(ops_.enter("mark_entry_deleted"));
  FENNDB_TRY(latch_.check_writable());
  auto kv_lock = FENNDB_TRY(kv_mu_.lock());
  if (!kv_->mark_deleted(key, kKvDeletedFlag)) {
    // A page that fails its check may hold the key: not "not found".
    FENNDB_TRY(kv_find(*kv_->read_view(), key, true));
    return EngineError::not_found(fmt::format("Entry not found for hash: {}", to_hex(key)));
  }
  return {};
}

namespace {

// The live records of one type code, as collect_kv_entries_of_type lists
// them; a large block's pages are walked in ranges at once. The keys point
// into `view`.
std::vector<KvRecordRef> list_of_type(const KvReadView& view, uint8_t kv_type,
                                      WorkerPool& workers) {
  const size_t pages = kv_page_count(view);
  const size_t parts = parts_for(pages, kLoadPartMinPages, kMaxLoadParts);
  std::vector<std::vector<KvRecordRef>> listed(parts);
  workers.run_in_parts(parts, [&](size_t p) {
    const size_t first = pages * p / parts, end = pages * (p + 1) / parts;
    reserve_for_writes(listed[p], kv_page_slot_count(view, first, end));
    list_kv_page_records_of_type(view, kv_type, first, end, listed[p]);
  });
  std::vector<KvRecordRef> records = std::move(listed[0]);
  size_t total = records.size() + view.hot.size() + (view.base ? view.base->size() : 0);
  for (size_t p = 1; p < parts; ++p) total += listed[p].size();
  reserve_for_writes(records, total);
  for (size_t p = 1; p < parts; ++p) records.insert(records.end(), listed[p].begin(), listed[p].end());
  list_kv_hot_records_of_type(view, kv_type, records);
  return records;
}

// Neighbouring places read together: by_offset[first, last) in the log bytes
// [start, end).
struct Run {
  size_t first;
  size_t last;
  uint64_t start;
  uint64_t end;
};

// The runs of places sorted by offset: places whose bytes lie close
// together, within kLoadRunBytes of the first one's start.
std::vector<Run> runs_of(const std::vector<Place>& by_offset) {
  std::vector<Run> runs;
  for (size_t first = 0; first < by_offset.size();) {
    const uint64_t start = by_offset[first].offset;
    uint64_t end = start + by_offset[first].length;
    size_t last = first + 1;
    while (last < by_offset.size()) {
      const Place& next = by_offset[last];
      const uint64_t next_end = std::max(end, next.offset + next.length);
      if (next.offset > end + kLoadRunGap || next_end - start > kLoadRunBytes) break;
      end = next_end;
      ++last;
    }
    runs.push_back(Run{first, last, start, end});
    first = last;
  }
  return runs;
}

}  // namespace

EngineResult<std::vector<KeyValue>> StorageEngine::entries_by_type(uint8_t kv_type) {
  auto guard = FENNDB_TRY(ops_.enter("entries_by_type"));
  auto lock = FENNDB_TRY(writer_mu_.lock_read());
  // Listed under the lock, for the same reason as the reads; the view is
  // held while its keys are used.
  const std::shared_ptr<const KvReadView> view = read_view_->load();
  const std::vector<KvRecordRef> records = list_of_type(*view, kv_type, workers_);

  // Read in log order, neighbours together in runs of up to kLoadRunBytes
  // (the disk sees one forward sweep and few reads), listed in index order.
  const uint64_t wal_start =
      wal_start_of(writer_.header().kv_block_offset, writer_.header().kv_block_length);
  const uint64_t wal_end = writer_.writer_offset();
  std::vector<Place> by_offset;
  reserve_for_writes(by_offset, records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const KvRecordRef& record = records[i];
    if (!in_log_region(record.offset, record.length, wal_start, wal_end)) {
      auto in_region = check_log_region("entries_by_type", record.key,
                                        KvPlace{record.offset, record.length, record.type_flags});
      engine_log()->warn("Skipping corrupt KV entry during entries_by_type: {}",
                         in_region.error().to_string());
      continue;
    }
    by_offset.push_back(Place{record.offset, record.length, static_cast<uint32_t>(i)});
  }
  radix_sort_by(by_offset, [](const Place& p) { return p.offset; });
  const std::vector<Run> runs = runs_of(by_offset);

  // Parts of the runs, of about equal bytes, are read and decoded at once.
  // Each part fills the values of its own records and keeps its warnings,
  // logged afterwards in log order as one pass would log them.
  // Filled in place, by index; the entries not found are dropped at the end.
  std::vector<KeyValue> out;
  resize_for_writes(out, records.size());
  std::vector<uint8_t> found(records.size(), 0);
  const size_t parts = parts_for(by_offset.size(), kLoadPartMinRecords, kMaxLoadParts);
  std::vector<size_t> part_runs(parts + 1, runs.size());
  {
    uint64_t bytes = 0;
    for (const Run& r : runs) bytes += r.end - r.start;
    uint64_t so_far = 0;
    size_t part = 1;
    part_runs[0] = 0;
    for (size_t r = 0; r < runs.size() && part < parts; ++r) {
      so_far += runs[r].end - runs[r].start;
      while (part < parts && so_far * parts >= bytes * part) part_runs[part++] = r + 1;
    }
  }
  std::vector<std::vector<std::string>> warnings(parts);
  const size_t key_len = hash_len();

  workers_.run_in_parts(parts, [&](size_t part) {
    std::vector<std::string>& warned = warnings[part];
    auto take = [&](uint32_t i, ByteView key, ByteView value) {
      const KvRecordRef& record = records[i];
      if (!same_index_key(key, record.key, key_len)) {
        warned.push_back(fmt::format(
            "Skipping entry at offset {} during entries_by_type: it carries another key",
            record.offset));
        return;
      }
      out[i].first.assign(record.key.begin(), record.key.end());
      out[i].second.assign(value.begin(), value.end());
      found[i] = 1;
    };
    // One entry alone, through the single-entry read and its checks.
    auto read_one = [&](uint32_t i) {
      const KvRecordRef& record = records[i];
      auto entry = writer_.read_entry_at(record.offset, false, record.length);
      if (!entry.ok()) {
        warned.push_back(fmt::format("Skipping corrupt entry at offset {} during entries_by_type: {}",
                                     record.offset, entry.error().to_string()));
        return;
      }
      take(i, entry->key, entry->value);
    };

    Bytes run;
    for (size_t r = part_runs[part]; r < part_runs[part + 1]; ++r) {
      const auto [first, last, start, end] = runs[r];
      if (last == first + 1 && end - start > kLoadRunBytes) {
        read_one(by_offset[first].index);  // too large for a run
        continue;
      }
      run.resize(end - start);
      auto got = writer_.read_log_at(start, run);
      if (!got.ok()) {
        // Each entry of the run on its own then, each failure skipped alone.
        for (size_t k = first; k < last; ++k) read_one(by_offset[k].index);
        continue;
      }
      const ByteView held(run.data(), *got);
      for (size_t k = first; k < last; ++k) {
        // Records and their keys are visited in log order, which is random
        // in memory: fetched a few entries ahead, so the key check and the
        // value's place do not each wait for memory.
        if (k + kPrefetchAhead < by_offset.size()) {
          const uint32_t ahead = by_offset[k + kPrefetchAhead].index;
          __builtin_prefetch(&records[ahead]);
          __builtin_prefetch(&out[ahead], 1);
        }
        if (k + kPrefetchAhead / 2 < by_offset.size()) {
          __builtin_prefetch(records[by_offset[k + kPrefetchAhead / 2].index].key.data());
        }
        const uint32_t i = by_offset[k].index;
        const uint64_t offset = by_offset[k].offset;
        const uint64_t at = offset - start;
        if (at >= held.size()) {
          read_one(i);
          continue;
        }
        // Decoded in place when the run holds the whole entry its header
        // claims and it passes every check; anything else (damage included)
        // goes through the decoder that reports it, or the single-entry read.
        const ByteView rest = held.subspan(at);
        if (auto clean = clean_entry_in(rest)) {
          take(i, clean->key, clean->value);
          continue;
        }
        if (at + kEntryFixedSize <= held.size()) {
          auto fixed = decode_entry_fixed_part(rest);
          if (fixed.ok() && check_entry_total_length(*fixed, offset).ok() &&
              fixed->total_length <= rest.size()) {
            auto entry =
                decode_entry_in(rest.first(fixed->total_length), std::move(*fixed), offset, false);
            if (entry.ok()) {
              take(i, entry->key, entry->value);
            } else {
              warned.push_back(
                  fmt::format("Skipping corrupt entry at offset {} during entries_by_type: {}",
                              offset, entry.error().to_string()));
            }
            continue;
          }
        }
        read_one(i);
      }
    }
  });
  for (const std::vector<std::string>& warned : warnings) {
    for (const std::string& w : warned) engine_log()->warn("{}", w);
  }

  if (std::find(found.begin(), found.end(), 0) != found.end()) {
    size_t kept = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (!found[i]) continue;
      if (kept != i) out[kept] = std::move(out[i]);
      ++kept;
    }
    out.resize(kept);
  }
  return out;
}

EngineResult<Bytes> StorageEngine::head_hash() {
  auto guard = FENNDB_TRY(ops_.enter("head_hash"));
  auto lock = FENNDB_TRY(writer_mu_.lock_read());
  return writer_.header().head_hash;
}

}  // namespace fenndb::engine

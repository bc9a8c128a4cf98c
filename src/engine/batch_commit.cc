#include "engine/batch_commit.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>

#include "engine/content_type.h"
#include "engine/directory_ops.h"
#include "engine/entry_keys.h"
#include "engine/file_header.h"
#include "engine/file_store.h"
#include "engine/path_utils.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

auto& batch_log() {
  static auto logger = log::get("fenndb::engine::batch_commit");
  return logger;
}

// Normalises every path and refuses a batch that cannot be stored as given:
// the first file, in input order, that fails its own checks or repeats an
// earlier path (its own checks first), then the first one under another.
EngineResult<std::vector<std::string>> validated_paths(const std::vector<BatchFile>& files) {
  if (files.empty())
    return EngineError::invalid_input("No files provided for buffered batch commit");
  std::vector<std::string> paths;
  paths.reserve(files.size());
  std::optional<EngineError> refused;  // of the file at paths.size()
  for (const BatchFile& f : files) {
    std::string path = normalize_path(f.path);
    std::optional<std::string_view> type;
    if (f.content_type) type = *f.content_type;
    if (auto checked = check_store_input(path, type); !checked.ok()) {
      refused = std::move(checked).error();
      break;
    }
    paths.push_back(std::move(path));
  }
  // Sorted by path, then by place: a repeat follows the path's first file.
  std::vector<uint32_t> order(paths.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const int c = paths[a].compare(paths[b]);
    return c != 0 ? c < 0 : a < b;
  });
  size_t repeat = paths.size();
  for (size_t k = 1; k < order.size(); ++k) {
    if (paths[order[k]] == paths[order[k - 1]]) repeat = std::min<size_t>(repeat, order[k]);
  }
  if (repeat < paths.size()) {
    return EngineError::invalid_input(fmt::format("Duplicate batch path: {}", paths[repeat]));
  }
  if (refused) return std::move(*refused);
  const auto batch_has = [&](std::string_view p) {
    const auto at = std::lower_bound(order.begin(), order.end(), p,
                                     [&](uint32_t i, std::string_view v) { return paths[i] < v; });
    return at != order.end() && paths[*at] == p;
  };
  // A file of the batch must not become another one's directory. A
  // normalised path's ancestors are its prefixes before each '/'.
  for (const std::string& path : paths) {
    for (size_t slash = path.rfind('/'); slash != 0 && slash != std::string::npos;
         slash = path.rfind('/', slash - 1)) {
      const std::string_view up = std::string_view(path).substr(0, slash);
      if (batch_has(up)) {
        return EngineError::invalid_input(
            fmt::format("Batch path {} lies under batch file {}", path, up));
      }
    }
  }
  return paths;
}

// One file of phase 1, built before anything is written.
struct PreparedFile {
  PreparedUpsert prepared;
  bool is_system = false;
};

// Phase 1: the chunks and records of every file, in input order (a file's
// new chunks, then its record under its three keys), written together.
// A chunk stored already, or earlier in the batch, is not written again.
EngineResult<std::vector<FileUpsert>> store_files(StorageEngine& engine,
                                                  const std::vector<std::string>& paths,
                                                  std::vector<BatchFile>& files,
                                                  std::vector<BatchStoredRecord>& records) {
  const uint16_t algorithm = engine.hash_algorithm();
  // Chunk keys are hashes: any 8 of their bytes spread them.
  struct KeyHash {
    size_t operator()(const Hash32& h) const {
      uint64_t v;
      std::memcpy(&v, h.data(), sizeof v);
      return static_cast<size_t>(v);
    }
  };
  std::unordered_set<Hash32, KeyHash> batch_chunks;
  batch_chunks.reserve(files.size());
  std::vector<PreparedFile> prepared;
  prepared.reserve(files.size());
  // The chunks to write, in file order: each one's file, place in it and
  // entry hash (made while its bytes are at hand, not again when written).
  struct NewChunk {
    size_t file = 0;
    size_t n = 0;
    std::optional<std::array<uint8_t, 32>> hash;  // BLAKE3 files only
  };
  std::vector<NewChunk> new_chunks;
  new_chunks.reserve(files.size());
  uint64_t chunks = 0, chunk_bytes = 0, deduplicated = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    BatchFile& file = files[i];
    PreparedFile p;
    p.is_system = is_system_path(paths[i]);
    std::optional<std::string_view> given;
    if (file.content_type) given = *file.content_type;
    const ByteView data = file.bytes();
    FileWrite write;
    write.path = paths[i];
    write.content_type = detect_content_type(data, given);
    for (size_t at = 0, n = 0; at < data.size(); at += kMaxChunkSize, ++n) {
      const ByteView chunk = data.subspan(at, std::min(kMaxChunkSize, data.size() - at));
      const Hash32 hash = FENNDB_TRY(chunk_hash(chunk, algorithm));
      Bytes key(hash.begin(), hash.end());
      if (!batch_chunks.contains(hash) && !FENNDB_TRY(engine.has_entry(key))) {
        batch_chunks.insert(hash);
        NewChunk& added = new_chunks.emplace_back(NewChunk{i, n});
        // Other algorithms' digests need not be 32 bytes: the writer hashes those.
        if (algorithm == static_cast<uint16_t>(HashAlgorithm::Blake3_256)) {
          const Bytes entry_hash =
              FENNDB_TRY(compute_entry_hash(EntryType::Chunk, key, chunk, algorithm));
          added.hash.emplace();
          std::copy_n(entry_hash.begin(), added.hash->size(), added.hash->begin());
        }
        ++chunks;
        chunk_bytes += chunk.size();
      } else {
        ++deduplicated;
      }
      write.chunk_hashes.push_back(std::move(key));
    }
    write.content_hash = FENNDB_TRY(data_content_hash(algorithm, data));
    write.size = data.size();
    write.keep_created_at = true;
    write.is_system = p.is_system;
    write.current = std::move(file.current);
    write.current_record = std::move(file.current_record);
    p.prepared = FENNDB_TRY(prepare_file_upsert(engine, std::move(write)));
    prepared.push_back(std::move(p));
  }

  std::vector<EntryWrite> writes;
  writes.reserve(chunks + 3 * prepared.size());
  std::vector<size_t> record_writes;  // each file's write under its file_key
  record_writes.reserve(prepared.size());
  auto chunk = new_chunks.begin();
  for (size_t i = 0; i < prepared.size(); ++i) {
    const PreparedFile& p = prepared[i];
    const ByteView data = files[i].bytes();
    for (; chunk != new_chunks.end() && chunk->file == i; ++chunk) {
      const size_t n = chunk->n;
      const size_t at = n * kMaxChunkSize;
      writes.push_back(EntryWrite{EntryType::Chunk, p.prepared.upsert.record.chunk_hashes[n],
                                  data.subspan(at, std::min(kMaxChunkSize, data.size() - at)),
                                  EntryOptions{.flags = static_cast<uint8_t>(p.is_system)},
                                  chunk->hash});
    }
    add_record_writes(p.prepared.entries, writes);
    record_writes.push_back(writes.size() - 1);
  }
  const std::optional<uint64_t> log_start = engine.log_start();
  const std::vector<uint64_t> offsets = FENNDB_TRY(engine.store_entries(writes));
  const bool placed = log_start && engine.log_start() == log_start;

  auto counters = engine.counters();
  counters->add(Counter::kChunks, chunks);
  counters->add(Counter::kChunkBytes, chunk_bytes);
  counters->add(Counter::kChunksDeduplicated, deduplicated);
  std::vector<FileUpsert> stored;
  stored.reserve(prepared.size());
  records.reserve(prepared.size());
  for (size_t i = 0; i < prepared.size(); ++i) {
    PreparedFile& p = prepared[i];
    count_file_store(*counters, p.prepared.upsert);
    stored.push_back(std::move(p.prepared.upsert));
    std::optional<StorageEngine::EntryPlace> place;
    if (placed) {
      const EntryWrite& w = writes[record_writes[i]];
      place = StorageEngine::EntryPlace{offsets[record_writes[i]],
                                        engine.entry_length(w.key.size(), w.value.size()),
                                        *log_start};
    }
    records.push_back(BatchStoredRecord{std::move(p.prepared.entries.encoded),
                                        p.prepared.entries.options.entry_version, FileRecord{},
                                        p.prepared.entries.keys[2], p.is_system, place});
  }
  return stored;
}

// Phase 2: every touched directory rewritten once, then the head.
EngineResult<void> update_directories(StorageEngine& engine, const std::vector<FileUpsert>& files) {
  std::map<std::string, std::vector<ChildEntry>, DeepestFirst> dirs;
  for (const FileUpsert& f : files) dirs[*parent_path(f.path)].push_back(f.child);
  std::vector<BatchEntry> batch;
  std::optional<Bytes> head;
  while (!dirs.empty()) {
    auto node = dirs.extract(dirs.begin());
    const std::string& dir = node.key();
    DirectoryUpdate update = FENNDB_TRY(put_children(engine, dir, std::move(node.mapped()), batch));
    if (dir == "/") {
      head = std::move(update.content_key);
    } else if (linked_in_parent(dir)) {
      dirs[*parent_path(dir)].push_back(
          directory_child_entry(file_name(dir).value_or(""), std::move(update.content_key),
                                update.content.size(), unix_millis_now()));
    }
  }
  if (head) {
    FENNDB_TRY(engine.flush_batch_and_update_head(std::move(batch), *head));
  } else if (!batch.empty()) {
    FENNDB_TRY(engine.flush_batch(std::move(batch)));
  }
  return {};
}

// Phases 1 and 2, under the write lock.
EngineResult<std::vector<FileUpsert>> commit_locked(StorageEngine& engine,
                                                    const std::vector<std::string>& paths,
                                                    std::vector<BatchFile>& files,
                                                    std::vector<BatchStoredRecord>& records) {
  std::set<std::string, std::less<>> cleared;
  for (const std::string& path : paths) FENNDB_TRY(check_file_target(engine, path, &cleared));
  std::vector<FileUpsert> stored = FENNDB_TRY(store_files(engine, paths, files, records));
  FENNDB_TRY(update_directories(engine, stored));
  return stored;
}

// Phase 3: field indexing of the files outside the system paths, with the
// records just stored (the write lock is still held: they are what a read
// would find). Index files and logs are stores of their own, each durable
// by itself, after the tree's commit. No flush at the end: what the batch
// leaves buffered goes with a later flush or the shutdown.
void index_files(StorageEngine& engine, const std::vector<FileUpsert>& stored,
                 const std::vector<BatchStoredRecord>& records,
                 std::chrono::steady_clock::time_point start) {
  BatchIndexContext context;
  context.engine = &engine;
  context.policy = engine.batch_flush_policy();
  context.last_flush = start;
  for (size_t i = 0; i < stored.size(); ++i) {
    const FileUpsert& f = stored[i];
    if (records[i].is_system) continue;
    const StoredFileRef file{f.record, records[i].key};
    if (auto indexed = index_stored_file(engine, f.path, context, file); !indexed.ok()) {
      batch_log()->warn("Metadata indexing failed for '{}': {}", f.path,
                        indexed.error().to_string());
    }
    if (!index_flush_due(context, std::chrono::steady_clock::now())) continue;
    if (auto flushed = flush_index_buffer_after_batch(context); !flushed.ok()) {
      batch_log()->warn("Metadata index flush failed during batch commit for '{}': {}", f.path,
                        flushed.error().to_string());
    }
  }
  append_batch_logs(engine, context);
}

}  // namespace

bool index_flush_due(const BatchIndexContext& context, std::chrono::steady_clock::time_point now) {
  if (context.pending == 0) return false;
  return context.pending >= context.policy.flush_after_writes ||
         now - context.last_flush >= context.policy.flush_after;
}

namespace {

// After the tree is written: the result, the event and the indexing.
BatchCommitResult finish_batch(StorageEngine& engine, const RequestContext& context,
                               std::vector<FileUpsert> stored,
                               std::vector<BatchStoredRecord> records,
                               std::chrono::steady_clock::time_point start) {
  BatchCommitResult result;
  result.files.reserve(stored.size());
  for (const FileUpsert& f : stored) result.files.emplace_back(f.path, f.record.size);
  result.count = stored.size();
  result.records = std::move(records);
  // Without a sink the event would be dropped: not built at all.
  if (context.event_sink) {
    std::vector<EntryEventRecord> records;
    records.reserve(stored.size());
    for (const FileUpsert& f : stored) records.push_back(file_event_record(f.record));
    emit_event(context, kEntriesCreated, entries_payload(records));
  }
  index_files(engine, stored, result.records, start);
  result.index_buffer_stats = index_buffer_stats(engine);
  for (size_t i = 0; i < stored.size(); ++i) result.records[i].record = std::move(stored[i].record);
  return result;
}

}  // namespace

EngineResult<BatchCommitResult> batch_commit(StorageEngine& engine, const RequestContext& context,
                                             std::vector<BatchFile> files) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> paths = FENNDB_TRY(validated_paths(files));
  // Held until the end, indexing included; committed once the tree is written.
  TransactionGuard tx = FENNDB_TRY(engine.begin_transaction());
  std::vector<BatchStoredRecord> records;
  std::vector<FileUpsert> stored =
      FENNDB_TRY(end_tree_write(tx, commit_locked(engine, paths, files, records)));
  return finish_batch(engine, context, std::move(stored), std::move(records), start);
}

EngineResult<BatchCommitResult> batch_commit_in_transaction(StorageEngine& engine,
                                                            const RequestContext& context,
                                                            std::vector<BatchFile> files,
                                                            const TransactionGuard& open) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> paths = FENNDB_TRY(validated_paths(files));
  std::vector<BatchStoredRecord> records;
  std::vector<FileUpsert> stored = FENNDB_TRY(commit_locked(engine, paths, files, records));
  return finish_batch(engine, context, std::move(stored), std::move(records), start);
}

}  // namespace fenndb::engine

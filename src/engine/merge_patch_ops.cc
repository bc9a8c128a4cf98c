#include "engine/merge_patch_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/directory_ops.h"
#include "engine/entry_keys.h"
#include "engine/event_sink.h"
#include "engine/file_read.h"
#include "engine/file_store.h"
#include "engine/path_utils.h"
#include "engine/split_json_document.h"

namespace fenndb::engine {
namespace {

constexpr const char* kJsonContentType = "application/json";

// The store inside a patch commits a nested transaction, which is not yet
// durable: its events are held here and sent only once the patch's own
// commit has succeeded.
class HeldEvents {
 public:
  explicit HeldEvents(const RequestContext& outer)
      : outer_(outer),
        held_sink_(outer.event_sink ? make_event_sink(kCapacity) : nullptr),
        held_(held_sink_ ? std::optional(held_sink_->subscribe()) : std::nullopt),
        context_{outer.user_id, outer.request_id, held_sink_} {}

  const RequestContext& context() const { return context_; }

  template <class T>
  EngineResult<T> release_if_ok(EngineResult<T> committed) {
    if (committed.ok() && held_) {
      while (std::optional<EngineEvent> e = held_->try_recv()) outer_.event_sink->send(*e);
    }
    return committed;
  }

 private:
  static constexpr size_t kCapacity = 16;  // a patch sends one event
  const RequestContext& outer_;
  EventSink held_sink_;
  std::optional<EventSubscriber> held_;
  RequestContext context_;
};

// The stored content of the file at `path`, or none when no file record is
// there. Only a missing record is none: a record that cannot be decoded or a
// chunk that cannot be read fails, so that a patch never overwrites a
// document it could not read.
EngineResult<std::optional<Bytes>> current_document(StorageEngine& engine,
                                                    const std::string& path) {
  const Hash32 key = FENNDB_TRY(file_key(path, engine.hash_algorithm()));
  if (!FENNDB_TRY(engine.get_entry(key))) return std::optional<Bytes>();
  FileChunks chunks = FENNDB_TRY(read_file(engine, path));
  return std::optional<Bytes>(FENNDB_TRY(file_content_bytes(std::move(chunks))));
}

EngineError serialize_error(const std::string& message) {
  return EngineError::invalid_input("merged document failed to serialize: " + message);
}

// `record` when every chunk of it still has a live entry, as a read of the
// document would find them. Any doubt is a miss (none): the read then
// reports what is wrong.
std::optional<FileRecord> with_live_chunks(StorageEngine& engine, FileRecord record) {
  for (const Bytes& chunk : record.chunk_hashes) {
    auto present = engine.has_entry(chunk);
    if (!present.ok() || !*present) return std::nullopt;
  }
  return record;
}

// A merge made through the cache: the merged document, whose text is the
// bytes to store, to keep once they are committed.
struct CachedMerge {
  PreparedMerge prepared;  // its document left empty: document.text() is it
  SplitJsonDocument document;
  std::optional<StoredEntry> current;  // the record read at the path
  std::optional<FileRecord> current_record;  // decoded, on a cache hit
  JsonDocumentCache::Ticket ticket;          // where the cache keeps the path
};

// Whether the key index still names the place where `kept`'s record was
// stored in this engine: then that record is the one at `key`, unread. Any
// doubt (another engine, a failed lookup) is a miss.
bool still_in_place(StorageEngine& engine, const JsonDocumentCache::Entry& kept,
                    const Hash32& key) {
  if (!kept.place || !kept.decoded) return false;
  const std::weak_ptr<const StorageEngine> self = engine.weak_from_this();
  if (kept.engine.owner_before(self) || self.owner_before(kept.engine)) return false;
  auto place = engine.live_entry_place(key);
  return place.ok() && *place == kept.place;
}

// Ties `entry` to where the record at `key` lies now (none when that cannot
// be found: the entry is then checked by a read).
void place_entry(StorageEngine& engine, const Hash32& key, JsonDocumentCache::Entry& entry) {
  std::weak_ptr<const StorageEngine> self = engine.weak_from_this();
  if (self.expired()) return;  // no owner to tell it from another engine by
  auto place = engine.live_entry_place(key);
  if (!place.ok() || !*place) return;
  entry.engine = std::move(self);
  entry.place = **place;
}

// prepare_json_merge with `cache`: the same bytes and errors. REQUIRES:
// `normal` is normalised and not the root; the write lock is held.
EngineResult<CachedMerge> prepare_cached(StorageEngine& engine, JsonDocumentCache& cache,
                                         const std::string& normal, DocumentJson patch,
                                         MergePatchMode mode, uint32_t depth,
                                         std::optional<PatchMemberTexts> texts = std::nullopt) {
  const Hash32 key = FENNDB_TRY(file_key(normal, engine.hash_algorithm()));
  CachedMerge out;
  std::optional<JsonDocumentCache::Entry> kept = cache.take(normal, &out.ticket);
  std::optional<StoredEntry> entry;
  if (kept && still_in_place(engine, *kept, key)) {
    out.current_record = with_live_chunks(engine, std::move(*kept->decoded));
    if (out.current_record) {
      // The record as a read would have returned it.
      entry.emplace();
      entry->header.entry_version = kept->record_version;
      entry->value = std::move(kept->record);
    } else {
      kept.reset();  // a chunk has gone: the read below reports it
    }
  }
  if (!entry) {
    entry = FENNDB_TRY(engine.get_entry(key));
    if (entry && kept && kept->record_version == entry->header.entry_version &&
        kept->record == entry->value) {
      // The kept record is byte for byte the stored one: what it stands for
      // needs no decoding when the cache has it.
      if (kept->decoded) {
        out.current_record = with_live_chunks(engine, std::move(*kept->decoded));
      } else if (auto record = decode_file_record(entry->value, engine.hash_len(),
                                                  entry->header.entry_version);
                 record.ok()) {
        out.current_record = with_live_chunks(engine, std::move(*record));
      }
    }
  }
  out.prepared.existed = entry.has_value();
  if (entry) {
    if (out.current_record) {
      out.document = std::move(kept->document);
    } else {
      FileChunks chunks = FENNDB_TRY(read_file(engine, normal));
      const Bytes content = FENNDB_TRY(file_content_bytes(std::move(chunks)));
      const DocumentJson parsed = FENNDB_TRY(parse_json_document(content, normal));
      auto split = SplitJsonDocument::from(parsed);
      if (!split.ok()) return serialize_error(split.error());
      out.document = std::move(*split);
    }
  }
  auto merged = texts ? out.document.apply(std::move(patch), mode, depth, std::move(*texts))
                      : out.document.apply(std::move(patch), mode, depth);
  if (!merged.ok()) return serialize_error(merged.error());
  out.current = std::move(entry);
  return out;
}

// The cache entry of a document just stored at `normal`, tied to the record
// the store left there; none when that record cannot be read (the document
// is then simply not kept). REQUIRES: inside the store's transaction.
std::optional<JsonDocumentCache::Entry> stored_entry(StorageEngine& engine,
                                                     const std::string& normal,
                                                     SplitJsonDocument document,
                                                     const FileRecord& record) {
  auto key = file_key(normal, engine.hash_algorithm());
  if (!key.ok()) return std::nullopt;
  auto entry = engine.get_entry(*key);
  if (!entry.ok() || !*entry) return std::nullopt;
  JsonDocumentCache::Entry out{std::move((*entry)->value), (*entry)->header.entry_version,
                               std::move(document), record};
  place_entry(engine, *key, out);
  return out;
}

// Entries to keep once the outer commit has succeeded.
struct PendingEntry {
  std::string path;
  JsonDocumentCache::Entry entry;
  JsonDocumentCache::Ticket ticket;
};
using PendingEntries = std::vector<PendingEntry>;

EngineResult<MergePatchFileResult> patch_locked(StorageEngine& engine,
                                                const RequestContext& context,
                                                std::string_view path, DocumentJson patch,
                                                MergePatchMode mode, uint32_t depth,
                                                JsonDocumentCache* cache, PendingEntries& keep) {
  if (!cache) {
    PreparedMerge merged =
        FENNDB_TRY(prepare_json_merge(engine, path, std::move(patch), mode, depth));
    FileRecord record =
        FENNDB_TRY(store_file(engine, context, path, merged.document, kJsonContentType));
    return MergePatchFileResult{std::move(record), !merged.existed};
  }
  const std::string normal = normalize_path(path);
  if (normal == "/") return EngineError::invalid_input("Cannot store at root path");
  CachedMerge merged =
      FENNDB_TRY(prepare_cached(engine, *cache, normal, std::move(patch), mode, depth));
  FileRecord record = FENNDB_TRY(
      store_file(engine, context, normal, as_bytes(merged.document.text()), kJsonContentType));
  if (auto entry = stored_entry(engine, normal, std::move(merged.document), record)) {
    keep.push_back(PendingEntry{normal, std::move(*entry), merged.ticket});
  }
  return MergePatchFileResult{std::move(record), !merged.prepared.existed};
}

EngineResult<MergePatchBatchResult> patch_batch_locked(StorageEngine& engine,
                                                       const RequestContext& context,
                                                       std::vector<JsonMergePatch>& patches,
                                                       JsonDocumentCache* cache,
                                                       PendingEntries& keep,
                                                       const TransactionGuard& tx) {
  MergePatchBatchResult out;
  out.results.reserve(patches.size());
  std::vector<BatchFile> files;
  files.reserve(patches.size());
  // Their texts are the bytes the batch stores: never moved until it returns.
  std::vector<SplitJsonDocument> documents;
  std::vector<JsonDocumentCache::Ticket> tickets;
  if (cache) {
    documents.reserve(patches.size());
    tickets.reserve(patches.size());
  }
  for (JsonMergePatch& p : patches) {
    if (cache) {
      CachedMerge c = FENNDB_TRY(prepare_cached(engine, *cache, p.path, std::move(p.patch), p.mode,
                                                p.depth, std::move(p.member_texts)));
      documents.push_back(std::move(c.document));
      tickets.push_back(c.ticket);
      const ByteView text = as_bytes(documents.back().text());
      out.results.push_back(MergePatchResult{p.path, text.size(), !c.prepared.existed});
      files.push_back(BatchFile{p.path, Bytes{}, kJsonContentType, std::move(c.current),
                                std::move(c.current_record), text});
      continue;
    }
    DocumentJson patch = p.member_texts
                             ? with_member_texts(std::move(p.patch), std::move(*p.member_texts))
                             : std::move(p.patch);
    PreparedMerge merged =
        FENNDB_TRY(prepare_json_merge(engine, p.path, std::move(patch), p.mode, p.depth));
    out.results.push_back(MergePatchResult{p.path, merged.document.size(), !merged.existed});
    files.push_back(BatchFile{p.path, std::move(merged.document), kJsonContentType});
  }
  // The patch's own transaction carries the batch: nothing to nest.
  out.commit = FENNDB_TRY(batch_commit_in_transaction(engine, context, std::move(files), tx));
  if (cache) {
    // Tied to the records the batch has just written at these paths.
    keep.reserve(patches.size());
    // A place the batch wrote at stands while the log has not moved since;
    // any other record's place is looked up.
    const std::weak_ptr<const StorageEngine> self = engine.weak_from_this();
    const std::optional<uint64_t> log_start = engine.log_start();
    for (size_t i = 0; i < patches.size(); ++i) {
      BatchStoredRecord& record = out.commit.records[i];
      JsonDocumentCache::Entry entry{std::move(record.encoded), record.entry_version,
                                     std::move(documents[i]), std::move(record.record)};
      if (record.place && log_start == record.place->log_start && !self.expired()) {
        entry.engine = self;
        entry.place = record.place;
      } else {
        place_entry(engine, record.key, entry);
      }
      keep.push_back(PendingEntry{patches[i].path, std::move(entry), tickets[i]});
    }
  }
  out.commit.records.clear();
  return out;
}

// After the outer commit: keep the merged documents when it succeeded.
template <class T>
EngineResult<T> keep_if_ok(EngineResult<T> committed, JsonDocumentCache* cache,
                           PendingEntries& keep) {
  if (committed.ok() && cache) {
    for (PendingEntry& e : keep) cache->put(std::move(e.path), std::move(e.entry), &e.ticket);
  }
  return committed;
}

}  // namespace

EngineResult<PreparedMerge> prepare_json_merge(StorageEngine& engine, std::string_view path,
                                               DocumentJson patch, MergePatchMode mode,
                                               uint32_t depth) {
  const std::string normal = normalize_path(path);
  if (normal == "/") return EngineError::invalid_input("Cannot store at root path");
  std::optional<Bytes> existing = FENNDB_TRY(current_document(engine, normal));
  std::optional<ByteView> target;
  if (existing) target = ByteView(*existing);
  Bytes document = FENNDB_TRY(merge_json_document(target, normal, std::move(patch), mode, depth));
  return PreparedMerge{std::move(document), existing.has_value()};
}

EngineResult<MergePatchFileResult> merge_patch_file(StorageEngine& engine,
                                                    const RequestContext& context,
                                                    std::string_view path, DocumentJson patch,
                                                    MergePatchMode mode, uint32_t depth,
                                                    JsonDocumentCache* cache) {
  HeldEvents events(context);
  PendingEntries keep;
  TransactionGuard tx = FENNDB_TRY(engine.begin_transaction());
  return keep_if_ok(
      events.release_if_ok(end_tree_write(
          tx, patch_locked(engine, events.context(), path, std::move(patch), mode, depth, cache,
                           keep))),
      cache, keep);
}

EngineResult<MergePatchBatchResult> merge_patch_files(StorageEngine& engine,
                                                      const RequestContext& context,
                                                      std::vector<JsonMergePatch> patches,
                                                      JsonDocumentCache* cache) {
  if (patches.empty()) return EngineError::invalid_input("No JSON merge patches provided");
  // The first patch in input order that names the root or repeats an
  // earlier path is refused.
  size_t root = patches.size();
  for (size_t i = 0; i < patches.size(); ++i) {
    JsonMergePatch& p = patches[i];
    p.path = normalize_path(p.path);
    if (p.path == "/") {
      root = i;
      break;
    }
  }
  std::vector<uint32_t> order(root);
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const int c = patches[a].path.compare(patches[b].path);
    return c != 0 ? c < 0 : a < b;
  });
  size_t repeat = root;
  for (size_t k = 1; k < order.size(); ++k) {
    if (patches[order[k]].path == patches[order[k - 1]].path) {
      repeat = std::min<size_t>(repeat, order[k]);
    }
  }
  if (repeat < root) {
    return EngineError::invalid_input(
        fmt::format("Duplicate batch path: {}", patches[repeat].path));
  }
  if (root < patches.size()) return EngineError::invalid_input("Cannot store at root path");
  HeldEvents events(context);
  PendingEntries keep;
  TransactionGuard tx = FENNDB_TRY(engine.begin_transaction());
  return keep_if_ok(events.release_if_ok(end_tree_write(
                        tx, patch_batch_locked(engine, events.context(), patches, cache, keep, tx))),
                    cache, keep);
}

}  // namespace fenndb::engine

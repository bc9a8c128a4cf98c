#include "engine/merge_patch_ops.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "engine/directory_ops.h"
#include "engine/entry_keys.h"
#include "engine/event_sink.h"
#include "engine/file_read.h"
#include "engine/file_store.h"
#include "engine/path_utils.h"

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

EngineResult<MergePatchFileResult> patch_locked(StorageEngine& engine,
                                                const RequestContext& context,
                                                std::string_view path, DocumentJson patch,
                                                MergePatchMode mode, uint32_t depth) {
  PreparedMerge merged =
      FENNDB_TRY(prepare_json_merge(engine, path, std::move(patch), mode, depth));
  FileRecord record =
      FENNDB_TRY(store_file(engine, context, path, merged.document, kJsonContentType));
  return MergePatchFileResult{std::move(record), !merged.existed};
}

EngineResult<MergePatchBatchResult> patch_batch_locked(StorageEngine& engine,
                                                       const RequestContext& context,
                                                       std::vector<JsonMergePatch>& patches) {
  MergePatchBatchResult out;
  std::vector<BatchFile> files;
  for (JsonMergePatch& p : patches) {
    PreparedMerge merged =
        FENNDB_TRY(prepare_json_merge(engine, p.path, std::move(p.patch), p.mode, p.depth));
    out.results.push_back(MergePatchResult{p.path, merged.document.size(), !merged.existed});
    files.push_back(BatchFile{p.path, std::move(merged.document), kJsonContentType});
  }
  out.commit = FENNDB_TRY(batch_commit(engine, context, std::move(files)));
  return out;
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
                                                    MergePatchMode mode, uint32_t depth) {
  HeldEvents events(context);
  TransactionGuard tx = FENNDB_TRY(engine.begin_transaction());
  return events.release_if_ok(end_tree_write(
      tx, patch_locked(engine, events.context(), path, std::move(patch), mode, depth)));
}

EngineResult<MergePatchBatchResult> merge_patch_files(StorageEngine& engine,
                                                      const RequestContext& context,
                                                      std::vector<JsonMergePatch> patches) {
  if (patches.empty()) return EngineError::invalid_input("No JSON merge patches provided");
  std::set<std::string, std::less<>> seen;
  for (JsonMergePatch& p : patches) {
    p.path = normalize_path(p.path);
    if (p.path == "/") return EngineError::invalid_input("Cannot store at root path");
    if (!seen.insert(p.path).second) {
      return EngineError::invalid_input(fmt::format("Duplicate batch path: {}", p.path));
    }
  }
  HeldEvents events(context);
  TransactionGuard tx = FENNDB_TRY(engine.begin_transaction());
  return events.release_if_ok(
      end_tree_write(tx, patch_batch_locked(engine, events.context(), patches)));
}

}  // namespace fenndb::engine

#include "engine/merge_patch_ops.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "engine/directory_ops.h"
#include "engine/entry_keys.h"
#include "engine/file_read.h"
#include "engine/file_store.h"
#include "engine/path_utils.h"

namespace fenndb::engine {
namespace {

constexpr const char* kJsonContentType = "application/json";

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
  TransactionGuard tx = FENNDB_TRY(engine.begin_transaction());
  return end_tree_write(tx, patch_locked(engine, context, path, std::move(patch), mode, depth));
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
  TransactionGuard tx = FENNDB_TRY(engine.begin_transaction());
  return end_tree_write(tx, patch_batch_locked(engine, context, patches));
}

}  // namespace fenndb::engine

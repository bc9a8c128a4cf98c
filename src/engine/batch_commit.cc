#include "engine/batch_commit.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "engine/content_type.h"
#include "engine/directory_ops.h"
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

// Normalises every path and refuses a batch that cannot be stored as given.
EngineResult<std::vector<std::string>> validated_paths(const std::vector<BatchFile>& files) {
  if (files.empty())
    return EngineError::invalid_input("No files provided for buffered batch commit");
  std::vector<std::string> paths;
  std::set<std::string, std::less<>> seen;
  for (const BatchFile& f : files) {
    std::string path = normalize_path(f.path);
    std::optional<std::string_view> type;
    if (f.content_type) type = *f.content_type;
    FENNDB_TRY(check_store_input(path, type));
    if (!seen.insert(path).second) {
      return EngineError::invalid_input(fmt::format("Duplicate batch path: {}", path));
    }
    paths.push_back(std::move(path));
  }
  // A file of the batch must not become another one's directory.
  for (const std::string& path : paths) {
    for (auto up = parent_path(path); up && *up != "/"; up = parent_path(*up)) {
      if (seen.contains(*up)) {
        return EngineError::invalid_input(
            fmt::format("Batch path {} lies under batch file {}", path, *up));
      }
    }
  }
  return paths;
}

// Phase 1: chunks and the record of one file, with its counters.
EngineResult<FileUpsert> store_one(StorageEngine& engine, const std::string& path,
                                   const BatchFile& file) {
  const bool is_system = is_system_path(path);
  std::optional<std::string_view> given;
  if (file.content_type) given = *file.content_type;
  FileWrite write;
  write.path = path;
  write.content_type = detect_content_type(file.data, given);
  write.chunk_hashes = FENNDB_TRY(store_chunks(engine, file.data, is_system));
  write.content_hash = FENNDB_TRY(data_content_hash(engine.hash_algorithm(), file.data));
  write.size = file.data.size();
  write.keep_created_at = true;
  write.is_system = is_system;
  FileUpsert upsert = FENNDB_TRY(upsert_file_record(engine, std::move(write)));
  count_file_store(*engine.counters(), upsert);
  return upsert;
}

// Directories deepest first, the root last: a directory is rewritten only
// after every touched directory below it has handed it its new entry.
struct DeepestFirst {
  bool operator()(const std::string& a, const std::string& b) const {
    const auto depth = [](const std::string& p) -> long {
      return p == "/" ? 0 : std::ranges::count(p, '/');
    };
    const auto da = depth(a), db = depth(b);
    return da != db ? da > db : a < b;
  }
};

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
                                                    const std::vector<BatchFile>& files) {
  std::set<std::string, std::less<>> cleared;
  for (const std::string& path : paths) FENNDB_TRY(check_file_target(engine, path, &cleared));
  std::vector<FileUpsert> stored;
  stored.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    stored.push_back(FENNDB_TRY(store_one(engine, paths[i], files[i])));
  }
  FENNDB_TRY(update_directories(engine, stored));
  return stored;
}

// Phase 3: field indexing of the files outside the system paths.
void index_files(StorageEngine& engine, const std::vector<FileUpsert>& stored,
                 std::chrono::steady_clock::time_point start) {
  BatchIndexContext context;
  context.engine = &engine;
  context.last_flush = start;
  for (const FileUpsert& f : stored) {
    if (is_system_path(f.path)) continue;
    if (auto indexed = index_stored_file(engine, f.path, context); !indexed.ok()) {
      batch_log()->warn("Metadata indexing failed for '{}': {}", f.path,
                        indexed.error().to_string());
    }
    if (!index_flush_due(context, std::chrono::steady_clock::now())) continue;
    if (auto flushed = flush_index_buffer_after_batch(context); !flushed.ok()) {
      batch_log()->warn("Metadata index flush failed during batch commit for '{}': {}", f.path,
                        flushed.error().to_string());
    }
  }
  flush_index_updates(engine);
}

}  // namespace

bool index_flush_due(const BatchIndexContext& context, std::chrono::steady_clock::time_point now) {
  if (context.pending == 0) return false;
  return context.pending >= context.policy.flush_after_writes ||
         now - context.last_flush >= context.policy.flush_after;
}

EngineResult<BatchCommitResult> batch_commit(StorageEngine& engine, const RequestContext& context,
                                             std::vector<BatchFile> files) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> paths = FENNDB_TRY(validated_paths(files));
  // Held until the end, indexing included; committed once the tree is written.
  TransactionGuard tx = FENNDB_TRY(engine.begin_transaction());
  std::vector<FileUpsert> stored =
      FENNDB_TRY(end_tree_write(tx, commit_locked(engine, paths, files)));

  BatchCommitResult result;
  result.files.reserve(stored.size());
  for (const FileUpsert& f : stored) result.files.emplace_back(f.path, f.record.size);
  result.count = stored.size();
  // Without a sink the event would be dropped: not built at all.
  if (context.event_sink) {
    std::vector<EntryEventRecord> records;
    records.reserve(stored.size());
    for (const FileUpsert& f : stored) records.push_back(f.payload);
    emit_event(context, kEntriesCreated, entries_payload(records));
  }
  index_files(engine, stored, start);
  return result;
}

}  // namespace fenndb::engine

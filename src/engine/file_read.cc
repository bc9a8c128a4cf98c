/*
 * Turns a path into stored bytes in two stages: the normalised path is hashed to a key whose
 * record is decoded, and the record's chunk hashes then drive one verified lookup per step. No
 * content is read until next_chunk is called, so a missing chunk shows up partway through a drain,
 * not when the reader is made. exists stops at the key lookups and decodes nothing.
 */
#include "engine/file_read.h"

#include <fmt/format.h>

#include <chrono>

#include "engine/entry_keys.h"
#include "engine/file_record.h"
#include "engine/metrics.h"
#include "engine/path_utils.h"

namespace fenndb::engine {

EngineResult<std::optional<Bytes>> FileChunks::next_chunk() {
  if (next_ >= chunk_hashes_.size()) return std::nullopt;
  const Bytes& key = chunk_hashes_[next_++];
  std::optional<Bytes> data = FENNDB_TRY(engine_->read_chunk_verified(key));
  if (!data) return EngineError::not_found(fmt::format("Chunk not found: {}", to_hex(key)));
  return data;
}

EngineResult<FileChunks> read_file(StorageEngine& engine, std::string_view path) {
  const auto start = std::chrono::steady_clock::now();
  const std::string normal = normalize_path(path);
  const Hash32 key = FENNDB_TRY(file_key(normal, engine.hash_algorithm()));
  std::optional<StoredEntry> entry = FENNDB_TRY(engine.get_entry_verified(key));
  if (!entry) return EngineError::not_found(normal);
  FileRecord record =
      FENNDB_TRY(decode_file_record(entry->value, engine.hash_len(), entry->header.entry_version));
  auto counters = engine.counters();
  counters->add(Counter::kReads, 1);
  // Counted in full from the record before a single chunk is read, so a reader dropped early still
  // counts the whole size. A failed lookup or decode counts nothing.
  counters->add(Counter::kBytesRead, record.size);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  metrics::histogram(kFileReadDurationSeconds).record(took.count());
  return FileChunks(engine, std::move(record.chunk_hashes));
}

EngineResult<Bytes> file_content_bytes(FileChunks chunks) {
  Bytes out;
  for (;;) {
    std::optional<Bytes> chunk = FENNDB_TRY(chunks.next_chunk());
    // A file with no chunks ends here on the first pass and gives empty bytes, not an error.
    if (!chunk) return out;
    append(out, *chunk);
  }
}

EngineResult<Bytes> read_file_to_bytes(StorageEngine& engine, std::string_view path) {
  return file_content_bytes(FENNDB_TRY(read_file(engine, path)));
}

EngineResult<bool> exists(StorageEngine& engine, std::string_view path) {
  const std::string normal = normalize_path(path);
  if (FENNDB_TRY(engine.has_entry(FENNDB_TRY(file_key(normal, engine.hash_algorithm()))))) {
    return true;
  }
  return engine.has_entry(FENNDB_TRY(dir_key(normal, engine.hash_algorithm())));
}

}  // namespace fenndb::engine

// Reading stored files by path: read_file finds and decodes the current
// record and hands back a lazy reader of its chunks, so a caller can stream
// a large file 256 KiB at a time; read_file_to_bytes drains one whole.
//
// Thread safety: reads take no lock of the file tree. A reader made before
// a concurrent store of the same path keeps reading the old version, whose
// chunks are never removed. One FileChunks belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/storage_engine.h"

namespace fenndb::engine {

// The seconds one successful read_file took to find and decode the record.
inline constexpr std::string_view kFileReadDurationSeconds = "fenndb_file_read_duration_seconds";

// The chunks of one file version, read one at a time on demand, each as a
// verified live entry. Keeps the engine alive while it lives, so a reader
// may outlive its caller's handle (the engine is released with the reader;
// after a shutdown its reads fail with ShuttingDown).
class FileChunks {
 public:
  FileChunks(StorageEngine& engine, std::vector<Bytes> chunk_hashes)
      : engine_(engine.keep_alive()), chunk_hashes_(std::move(chunk_hashes)) {}

  // The next chunk's data, none at the end of the file. NotFound "Chunk not
  // found: {hex}" when a chunk has no live entry; read errors are returned.
  // The position moves on also when the read fails.
  EngineResult<std::optional<Bytes>> next_chunk();

  size_t chunk_count() const { return chunk_hashes_.size(); }

 private:
  std::shared_ptr<StorageEngine> engine_;
  std::vector<Bytes> chunk_hashes_;
  size_t next_ = 0;
};

// The reader of the current version of the file at `path` (normalised
// first), after counting the read (files read + 1, bytes read + its size).
// NotFound with the normalised path for a missing or deleted file, a
// directory and the root; InvalidHashAlgorithm; the errors of the verified
// read and of the record decoder.
EngineResult<FileChunks> read_file(StorageEngine& engine, std::string_view path);

// Every remaining chunk's data concatenated; the first error, with nothing
// else, otherwise.
EngineResult<Bytes> file_content_bytes(FileChunks chunks);

// read_file then file_content_bytes; NotFound from either is passed on
// unchanged, so callers can treat a missing document as absent.
EngineResult<Bytes> read_file_to_bytes(StorageEngine& engine, std::string_view path);

// Whether `path` holds a live file or directory (the root included); a path
// holding only a symlink gives false.
EngineResult<bool> exists(StorageEngine& engine, std::string_view path);

}  // namespace fenndb::engine

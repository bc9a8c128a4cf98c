// Field indexing of the files a batch commit stored: each file's governing
// configuration (index_config.h) names virtual fields, whose values from
// the file's record go to the index buffer (index_buffer.h). Only batch
// commits index; a single store or a deletion leaves the indexes as they
// are. Field values never come from a file's content.
//
//   field           value bytes
//   @path           the record's path
//   @filename       the last path component ("@file_name" feeds it too)
//   @extension      after the name's last "." (empty without one)
//   @size           u64 big-endian
//   @hash           content hash, lower-case hex
//   @content_type   the content type (empty without one)
//   @created_at     i64 ms big-endian
//   @updated_at     i64 ms big-endian
//
// A failing definition never fails the batch; with "logging" it becomes a
// line of {config dir}/.fenndb-logs/system/indexing.log:
//   2026-07-01T09:30:00Z WARN  field '@size' indexing failed for /docs/a.md: ...
// A batch's lines of one directory are appended with one store at the end
// of its indexing.
//
// Thread safety: runs on the batch commit's thread under its write lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/file_record.h"
#include "engine/index_buffer.h"
#include "engine/index_config.h"

namespace fenndb::engine {

class StorageEngine;

// A file's record as the batch just stored it, and its file key.
struct StoredFileRef {
  const FileRecord& record;
  ByteView file_key;
};

// The canonical field name and the value; none for a name that is not a
// virtual field.
std::optional<std::pair<std::string, Bytes>> virtual_field_value(std::string_view name,
                                                                 const FileRecord& record);

// Indexes the file stored at `path`. Without `stored` its record is read
// by its file key. Errors: the configuration lookup's and the file key's
// only; definitions' failures are logged, not returned.
EngineResult<void> index_stored_file(StorageEngine& engine, std::string_view path,
                                     BatchIndexContext& context,
                                     std::optional<StoredFileRef> stored = std::nullopt);

// One definition for one file.
EngineResult<void> index_virtual_field(StorageEngine& engine, const IndexDefinition& definition,
                                       const StoredFileRef& file, std::string_view directory,
                                       BatchIndexContext& context);

// The log lines a batch collected, each directory's appended to its
// indexing log with one store. Failures to write are ignored.
void append_batch_logs(StorageEngine& engine, BatchIndexContext& context);

// Appends `text` (whole lines) to the log `name` of `directory`; ignores
// failures.
void append_system_log(StorageEngine& engine, std::string_view directory, std::string_view name,
                       std::string_view text);

// "{time} WARN  {message}\n", the time %Y-%m-%dT%H:%M:%SZ in UTC.
std::string system_log_line(int64_t now_ms, std::string_view message);

}  // namespace fenndb::engine

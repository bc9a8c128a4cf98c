/*
 * Turns the record of a stored file into index updates. index_stored_file finds the governing
 * configuration for the normalized path, takes the record from the caller or reads it back, and
 * runs the definitions that name virtual fields; each value goes to the index buffer through
 * index_virtual_field. Failures of single definitions gather as text in the shared
 * BatchIndexContext, by configuration directory. append_batch_logs must run after the files are
 * indexed, since it writes those lines out and clears them.
 */
#include "engine/field_indexing.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "engine/entry_keys.h"
#include "engine/file_read.h"
#include "engine/file_store.h"
#include "engine/path_utils.h"
#include "engine/request_context.h"
#include "engine/storage_engine.h"

namespace fenndb::engine {
namespace {

// Fills from the last byte backwards, so 258 becomes six zero bytes, then 1 and 2. Byte-wise
// comparison of two results then agrees with the unsigned order of the numbers.
Bytes be64(uint64_t v) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
  return out;
}

// A directory that already ends in a slash, such as the root, gets no second one: "/" gives
// "/.fenndb-logs/system/..." and "/docs" gives "/docs/.fenndb-logs/system/...".
std::string log_path(std::string_view directory, std::string_view name) {
  if (!directory.empty() && directory.back() == '/') {
    return fmt::format("{}.fenndb-logs/system/{}", directory, name);
  }
  return fmt::format("{}/.fenndb-logs/system/{}", directory, name);
}

void log_failure(StorageEngine& engine, const GoverningConfig& governing,
                 const IndexDefinition& d, std::string_view path, const EngineError& error,
                 BatchIndexContext& context) {
  if (!governing.config->logging) return;
  const std::string message =
      fmt::format("field '{}' indexing failed for {}: {}", d.name, path, error.to_string());
  // Only collects the line; nothing is stored until append_batch_logs, so many failures under one
  // directory cost one store.
  context.log_lines[governing.directory] += system_log_line(engine.now_ms(), message);
}

void apply_index_config(StorageEngine& engine, const GoverningConfig& governing,
                        std::string_view path, const StoredFileRef& file,
                        BatchIndexContext& context) {
  for (const IndexDefinition& d : governing.config->indexes) {
    if (d.name.empty() || d.name[0] != '@') continue;
    auto done = index_virtual_field(engine, d, file, governing.directory, context);
    // The loop goes on after a failure, so one bad definition does not keep the others from being
    // indexed.
    if (!done.ok()) log_failure(engine, governing, d, path, done.error(), context);
  }
}

}  // namespace

std::optional<std::pair<std::string, Bytes>> virtual_field_value(std::string_view name,
                                                                 const FileRecord& r) {
  using Field = std::pair<std::string, Bytes>;
  if (name == "@path") return Field{"@path", to_bytes(r.path)};
  // Both spellings return the same canonical name, which index_virtual_field passes on, so their
  // values are buffered under one field name.
  if (name == "@filename" || name == "@file_name") {
    return Field{"@filename", to_bytes(file_name(r.path).value_or(""))};
  }
  if (name == "@extension") {
    const std::string file = file_name(r.path).value_or("");
    // The last dot decides: "a.tar.gz" gives "gz", ".profile" gives "profile", and "name." gives
    // an empty value just as "name" does.
    const size_t dot = file.rfind('.');
    return Field{"@extension", to_bytes(dot == std::string::npos ? "" : file.substr(dot + 1))};
  }
  if (name == "@size") return Field{"@size", be64(r.size)};
  if (name == "@hash") return Field{"@hash", to_bytes(to_hex(r.content_hash))};
  if (name == "@content_type") return Field{"@content_type", to_bytes(r.content_type.value_or(""))};
  // The cast keeps the two's-complement bits, so a time before 1970 has its top bit set and
  // compares after later times byte by byte.
  if (name == "@created_at") return Field{"@created_at", be64(static_cast<uint64_t>(r.created_at))};
  if (name == "@updated_at") return Field{"@updated_at", be64(static_cast<uint64_t>(r.updated_at))};
  return std::nullopt;
}

EngineResult<void> index_virtual_field(StorageEngine& engine, const IndexDefinition& definition,
                                       const StoredFileRef& file, std::string_view directory,
                                       BatchIndexContext& context) {
  auto field = virtual_field_value(definition.name, file.record);
  // A name that is not a virtual field counts as success: nothing is buffered, counted or logged.
  if (!field) return {};
  FENNDB_TRY(buffer_index_update(engine, directory, field->first, definition, {std::move(field->second)},
                                 file.file_key, context.policy));
  // Reached only once the update is buffered, because FENNDB_TRY returns early on an error; a
  // failed definition leaves both counters unchanged.
  ++context.pending;
  ++context.indexed;
  return {};
}

EngineResult<void> index_stored_file(StorageEngine& engine, std::string_view path,
                                     BatchIndexContext& context,
                                     std::optional<StoredFileRef> stored) {
  if (is_index_excluded_path(path)) return {};
  // The lookup and the file key use the normalized path, while log lines show the path as the
  // caller gave it.
  const std::string normal = normalize_path(path);
  std::optional<GoverningConfig> governing =
      FENNDB_TRY(find_index_config(engine, normal, &context.failed_configs));
  if (!governing) return {};
  const Hash32 key = FENNDB_TRY(file_key(normal, engine.hash_algorithm()));
  if (stored) {
    apply_index_config(engine, *governing, path, *stored, context);
    return {};
  }
  // Read back: each definition would read the same entry, so it is read once.
  std::optional<StoredEntry> entry = FENNDB_TRY(engine.get_entry(key));
  if (!entry) return {};
  auto record = decode_file_record(entry->value, engine.hash_len(), entry->header.entry_version);
  // An undecodable record fails every virtual field alike, so each such definition gets its own
  // log line and the call still succeeds.
  if (!record.ok()) {
    for (const IndexDefinition& d : governing->config->indexes) {
      if (!d.name.empty() && d.name[0] == '@') log_failure(engine, *governing, d, path, record.error(), context);
    }
    return {};
  }
  // StoredFileRef only refers to the local record and key; both outlive this call, but the
  // reference must not be kept beyond it.
  apply_index_config(engine, *governing, path, StoredFileRef{*record, key}, context);
  return {};
}

std::string system_log_line(int64_t now_ms, std::string_view message) {
  // Division truncates toward zero, so a negative time with a remainder needs one second less to
  // round down: -1500 gives -1 - 1 = -2, while -2000 stays at -2.
  const std::time_t seconds = static_cast<std::time_t>(now_ms / 1000 - (now_ms % 1000 < 0 ? 1 : 0));
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ} WARN  {}\n", fmt::gmtime(seconds), message);
}

void append_system_log(StorageEngine& engine, std::string_view directory, std::string_view name,
                       std::string_view text) {
  const std::string path = log_path(directory, name);
  Bytes content;
  if (auto old = read_file_to_bytes(engine, path); old.ok()) content = std::move(*old);
  // The log is an ordinary stored file, so appending means storing the old content and the new
  // text again as a whole.
  append(content, as_bytes(text));
  (void)store_file(engine, RequestContext::system(), path, content, "text/plain");
}

void append_batch_logs(StorageEngine& engine, BatchIndexContext& context) {
  for (const auto& [directory, lines] : context.log_lines) {
    append_system_log(engine, directory, "indexing.log", lines);
  }
  // Without this, a second call with the same context would append the same lines again.
  context.log_lines.clear();
}

}  // namespace fenndb::engine

/*
 * Stores a file as chunks keyed by their content plus one encoded record written under three keys.
 * store_file checks the input and opens a transaction, stores the chunks, and lets store_locked
 * write the record, update the parent directories and count the store; the event is sent only
 * after end_tree_write succeeds. prepare_file_upsert builds the record entries without writing
 * them, and upsert_file_record stores them straight away. The record's second key ties it to its
 * directory entry, so the order of the keys matters throughout.
 */
#include "engine/file_store.h"

#include <fmt/format.h>

#include <chrono>

#include "engine/binary_utils.h"
#include "engine/content_type.h"
#include "engine/directory_ops.h"
#include "engine/entry_keys.h"
#include "engine/file_header.h"
#include "engine/metrics.h"
#include "engine/path_utils.h"
#include "platform/blake3.h"

namespace fenndb::engine {
namespace {

Bytes bytes_of(const Hash32& h) { return Bytes(h.begin(), h.end()); }

// Guards the direct BLAKE3 calls below. Without it, an engine set to another algorithm would get
// content hashes that do not match the algorithm it names.
EngineResult<void> require_blake3(uint16_t algorithm) {
  if (algorithm != static_cast<uint16_t>(HashAlgorithm::Blake3_256)) {
    return EngineError::invalid_hash_algorithm(algorithm);
  }
  return {};
}

// Records the call's duration when it goes out of scope, whatever the outcome.
class StoreTimer {
 public:
  StoreTimer() : start_(std::chrono::steady_clock::now()) {}
  ~StoreTimer() {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
    metrics::histogram(kFileStoreDurationSeconds).record(took.count());
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Builds the parent directory's view of the file. id_key must be the key from file_id_key under
// which this same record is stored, or the directory would point at a different version.
ChildEntry file_child_entry(const FileRecord& record, Bytes id_key) {
  ChildEntry c;
  c.hash = std::move(id_key);
  c.name = file_name(record.path).value_or("");
  c.content_type = record.content_type;
  c.size = record.size;
  c.created_at = record.created_at;
  c.updated_at = record.updated_at;
  // A fresh clock reading, so it can be later than the record's updated_at.
  c.virtual_time = static_cast<uint64_t>(unix_millis_now());
  c.entry_type = static_cast<uint8_t>(EntryType::FileRecord);
  return c;
}

// The locked part of store_file.
EngineResult<FileUpsert> store_locked(StorageEngine& engine, const std::string& path, ByteView data,
                                      std::string content_type, std::vector<Bytes> chunks,
                                      bool is_system) {
  // Runs before the record is written, though the chunks are already stored by now. They belong to
  // the caller's open transaction.
  FENNDB_TRY(check_file_target(engine, path));
  FileWrite write;
  write.path = path;
  write.chunk_hashes = std::move(chunks);
  // Hashing the whole buffer gives the same value as compute_file_content_hash over the stored
  // chunks, because the chunks joined in order are exactly this data.
  write.content_hash = FENNDB_TRY(data_content_hash(engine.hash_algorithm(), data));
  write.content_type = std::move(content_type);
  write.size = data.size();
  write.keep_created_at = true;
  write.is_system = is_system;
  FileUpsert upsert = FENNDB_TRY(upsert_file_record(engine, std::move(write)));
  // Comes after the upsert because the child entry carries the id key computed there.
  FENNDB_TRY(update_parent_directories(engine, upsert.path, upsert.child));
  count_file_store(*engine.counters(), upsert);
  return upsert;
}

}  // namespace

EngineResult<void> check_store_input(std::string_view path,
                                     std::optional<std::string_view> content_type) {
  // Compares with the normalised root only, so the path has to be normalised before the call, as
  // store_file does.
  if (path == "/") return EngineError::invalid_input("Cannot store at root path");
  if (!is_valid_utf8(as_bytes(path))) return EngineError::invalid_input("Path is not valid UTF-8");
  if (content_type && !is_valid_utf8(as_bytes(*content_type))) {
    return EngineError::invalid_input("Content type is not valid UTF-8");
  }
  return check_directory_depth(path);
}

EngineResult<Bytes> data_content_hash(uint16_t hash_algorithm, ByteView data) {
  FENNDB_TRY(require_blake3(hash_algorithm));
  return bytes_of(blake3(data));
}

EngineResult<std::vector<Bytes>> store_chunks(StorageEngine& engine, ByteView data,
                                              bool is_system) {
  std::vector<Bytes> keys;
  // Rounds up so that a partial last chunk gets a slot: with 256 KiB chunks, 600 KiB needs 3 keys,
  // the last for 88 KiB. Empty data needs none.
  keys.reserve((data.size() + kMaxChunkSize - 1) / kMaxChunkSize);
  auto counters = engine.counters();
  for (size_t at = 0; at < data.size(); at += kMaxChunkSize) {
    ByteView chunk = data.subspan(at, std::min(kMaxChunkSize, data.size() - at));
    Bytes key = bytes_of(FENNDB_TRY(chunk_hash(chunk, engine.hash_algorithm())));
    // The key is derived from the chunk's bytes, so an entry already under it stands for the same
    // data and is reused. It keeps the flags it was first stored with, whatever is_system says
    // now.
    if (FENNDB_TRY(engine.has_entry(key))) {
      counters->add(Counter::kChunksDeduplicated, 1);
    } else {
      FENNDB_TRY(engine.store_entry(EntryType::Chunk, key, chunk,
                                    EntryOptions{.flags = static_cast<uint8_t>(is_system)}));
      counters->add(Counter::kChunks, 1);
      counters->add(Counter::kChunkBytes, chunk.size());
    }
    // Added for new and reused chunks alike: the list is the file's content in order, and a
    // repeated chunk must appear once for each place it occurs.
    keys.push_back(std::move(key));
  }
  return keys;
}

EngineResult<Bytes> compute_file_content_hash(StorageEngine& engine,
                                              std::span<const Bytes> chunk_hashes) {
  FENNDB_TRY(require_blake3(engine.hash_algorithm()));
  // Fed one chunk at a time, so a large file is hashed without being held in memory whole.
  Blake3 hasher;
  for (const Bytes& key : chunk_hashes) {
    std::optional<Bytes> data = FENNDB_TRY(engine.read_chunk_verified(key));
    if (!data) {
      return EngineError::not_found(
          fmt::format("Chunk not found while computing file content hash: {}", to_hex(key)));
    }
    hasher.update(*data);
  }
  return bytes_of(hasher.finalize());
}

EngineResult<void> ensure_content_hash(StorageEngine& engine, FileRecord& record) {
  const size_t h = engine.hash_len();
  // A hash of the right length is taken as given and not compared with the chunks, so a caller
  // that changes chunk_hashes must clear or replace it.
  if (record.content_hash.size() == h) return {};
  if (!record.content_hash.empty()) {
    return EngineError::invalid_input(
        fmt::format("FileRecord content hash length {} does not match expected hash length {}",
                    record.content_hash.size(), h));
  }
  // Reached only with an empty hash, as in a version-0 record. This reads back each chunk of the
  // file, so callers that have the data should set the hash beforehand.
  record.content_hash = FENNDB_TRY(compute_file_content_hash(engine, record.chunk_hashes));
  return {};
}

EngineResult<FileRecordEntries> file_record_entries(StorageEngine& engine, std::string_view path,
                                                    FileRecord& record, bool is_system) {
  FENNDB_TRY(ensure_content_hash(engine, record));
  FileRecordEntries out;
  out.encoded = FENNDB_TRY(encode_file_record(record, engine.hash_len()));
  const uint16_t algorithm = engine.hash_algorithm();
  std::optional<std::string_view> type;
  if (record.content_type) type = *record.content_type;
  // Needs the final encoding, since the first key is computed from those bytes. The order is
  // relied on elsewhere: index 1, the id key, is what store_file_record returns and what the child
  // entry holds.
  out.keys = {FENNDB_TRY(file_content_key(out.encoded, algorithm)),
              FENNDB_TRY(file_id_key(path, type, record.chunk_hashes, algorithm)),
              FENNDB_TRY(file_key(path, algorithm))};
  out.options = EntryOptions{.flags = static_cast<uint8_t>(is_system),
                             .entry_version = kFileRecordV1};
  return out;
}

void add_record_writes(const FileRecordEntries& entries, std::vector<EntryWrite>& out) {
  for (const Hash32& key : entries.keys) {
    out.push_back(EntryWrite{EntryType::FileRecord, key, entries.encoded, entries.options});
  }
}

EngineResult<Bytes> store_file_record(StorageEngine& engine, std::string_view path,
                                      FileRecord& record, bool is_system) {
  const FileRecordEntries entries =
      FENNDB_TRY(file_record_entries(engine, path, record, is_system));
  for (const Hash32& key : entries.keys) {
    FENNDB_TRY(engine.store_entry(EntryType::FileRecord, key, entries.encoded, entries.options));
  }
  return bytes_of(entries.keys[1]);
}

EngineResult<PreparedUpsert> prepare_file_upsert(StorageEngine& engine, FileWrite write) {
  PreparedUpsert p;
  FileUpsert& out = p.upsert;
  out.path = normalize_path(write.path);
  std::optional<StoredEntry> previous;
  // Worked out before write.current is moved from. A set write.current means the caller has
  // already looked the path up, even if it found nothing, and a current_record without it is
  // ignored.
  const bool decoded = write.current && write.current_record;
  if (write.current) {
    previous = std::move(*write.current);
  } else {
    const Hash32 key = FENNDB_TRY(file_key(out.path, engine.hash_algorithm()));
    previous = FENNDB_TRY(engine.get_entry(key));
  }
  std::optional<FileRecord> old;
  if (previous && decoded) {
    old = std::move(write.current_record);
  } else if (previous) {
    old = FENNDB_TRY(
        decode_file_record(previous->value, engine.hash_len(), previous->header.entry_version));
  }
  // old is filled by one of the branches above whenever previous is set, so reading its size is
  // valid.
  if (previous) {
    out.existed = true;
    out.previous_size = old->size;
  }
  FileRecord record = new_file_record(out.path, std::move(write.content_type),
                                      std::move(write.chunk_hashes), write.size);
  record.content_hash = std::move(write.content_hash);
  // The old creation time wins over an explicit one, and with neither the record keeps its fresh
  // stamp. A file created at 1000 and stored again at 5000 with keep_created_at set has created_at
  // 1000 and updated_at 5000.
  if (write.keep_created_at && old) {
    record.created_at = old->created_at;
  } else if (write.created_at) {
    record.created_at = *write.created_at;
  }
  // Must follow the changes to created_at, because the encoded bytes and the first key cover it.
  // The call may also fill in record.content_hash, so the record is moved out only afterwards.
  p.entries = FENNDB_TRY(file_record_entries(engine, out.path, record, write.is_system));
  out.child = file_child_entry(record, bytes_of(p.entries.keys[1]));
  out.record = std::move(record);
  return p;
}

EngineResult<FileUpsert> upsert_file_record(StorageEngine& engine, FileWrite write) {
  PreparedUpsert p = FENNDB_TRY(prepare_file_upsert(engine, std::move(write)));
  for (const Hash32& key : p.entries.keys) {
    FENNDB_TRY(engine.store_entry(EntryType::FileRecord, key, p.entries.encoded, p.entries.options));
  }
  return std::move(p.upsert);
}

void count_file_store(EngineCounters& counters, const FileUpsert& upsert) {
  const uint64_t size = upsert.record.size;
  counters.add(Counter::kWrites, 1);
  counters.add(Counter::kBytesWritten, size);
  // Logical bytes follow the current version only. Replacing 100 bytes with 250 adds 150, and
  // replacing 250 with 100 takes 150 off. The cases are split because the sizes are unsigned and a
  // negative difference would wrap.
  if (!upsert.existed) {
    counters.add(Counter::kLiveFiles, 1);
    counters.add(Counter::kLogicalBytes, size);
  } else if (size > upsert.previous_size) {
    counters.add(Counter::kLogicalBytes, size - upsert.previous_size);
  } else {
    counters.sub_saturating(Counter::kLogicalBytes, upsert.previous_size - size);
  }
}

EventJson entries_payload(std::span<const EntryEventRecord> records) {
  EventJson entries = EventJson::array();
  for (const EntryEventRecord& r : records) {
    // A record whose payload cannot be built is left out, so the array can be shorter than
    // records, or empty.
    if (auto payload = entry_event_payload(r); payload.ok()) entries.push_back(std::move(*payload));
  }
  EventJson out = EventJson::object();
  out["entries"] = std::move(entries);
  return out;
}

EngineResult<FileRecord> store_file(StorageEngine& engine, const RequestContext& context,
                                    std::string_view path, ByteView data,
                                    std::optional<std::string_view> content_type) {
  // Declared ahead of the checks, so rejected input is timed too.
  StoreTimer timer;
  const std::string normal = normalize_path(path);
  FENNDB_TRY(check_store_input(normal, content_type));
  const bool is_system = is_system_path(normal);
  std::string type = detect_content_type(data, content_type);

  // The chunks too go in under the transaction: a chunk found or written
  // while another thread's transaction is open belongs to that one, and goes
  // with it if it is abandoned.
  TransactionGuard tx = FENNDB_TRY(engine.begin_transaction());
  std::vector<Bytes> chunks = FENNDB_TRY(store_chunks(engine, data, is_system));
  // store_locked runs first, as an argument, and its result, success or error, is handed to
  // end_tree_write together with the transaction.
  FileUpsert upsert = FENNDB_TRY(end_tree_write(
      tx, store_locked(engine, normal, data, std::move(type), std::move(chunks), is_system)));
  // The payload is built only when there is a sink. It reads upsert.record, which is why the move
  // to the caller comes last.
  if (context.event_sink) {
    const EntryEventRecord payload = file_event_record(upsert.record);
    emit_event(context, kEntriesCreated, entries_payload(std::span(&payload, 1)));
  }
  return std::move(upsert.record);
}

EntryEventRecord file_event_record(const FileRecord& record) {
  EntryEventRecord r;
  r.path = record.path;
  r.content_type = record.content_type;
  r.size = record.size;
  // This is the hash of the file's content in hex, 64 characters for a 32-byte hash, and not one
  // of the record's entry keys.
  r.hash = to_hex(record.content_hash);
  r.created_at = record.created_at;
  r.updated_at = record.updated_at;
  return r;
}

}  // namespace fenndb::engine

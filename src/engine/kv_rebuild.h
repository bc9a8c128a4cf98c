// What a rebuild of the key index takes from a scan of the log, and how it
// turns that into index records.
//
// Every scanned entry gives an IndexCandidate; every DeletionRecord entry
// whose value decodes also gives a DeletionMark. resolve_scanned_entries
// keeps one candidate per key (the latest) and flags the keys that a later
// deletion record covers. Used by the dirty startup (StorageEngine's
// rebuild_kv) and by the placement of a KV block in a file that had none.
//
// Plain values and pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "engine/entry_scanner.h"
#include "engine/index_records.h"
#include "engine/packed_records.h"
#include "platform/bytes.h"

namespace fenndb::engine {

struct IndexCandidate {
  Bytes key;  // the entry's key, the hash the index finds it under
  uint64_t offset = 0;
  int64_t timestamp = 0;
  uint32_t value_length = 0;
  uint32_t total_length = 0;
  uint8_t kv_type = 0;  // the KV type code of the entry type
};

struct DeletionMark {
  std::string path;  // as stored in the record, not normalised
  int64_t timestamp = 0;
  uint64_t offset = 0;
};

// An IndexCandidate whose key lies in its ScannedLog's buffer.
struct ScannedCandidate {
  uint64_t offset = 0;
  int64_t timestamp = 0;
  uint64_t key_at = 0;  // keys[key_at, key_at + key_length)
  uint32_t key_length = 0;
  uint32_t value_length = 0;
  uint32_t total_length = 0;
  uint8_t kv_type = 0;
};

// Everything a scan collected, in scan order; the keys of all candidates
// in one buffer.
struct ScannedLog {
  Bytes keys;
  std::vector<ScannedCandidate> candidates;
  std::vector<DeletionMark> marks;
  uint64_t skipped_payload_bytes = 0;  // Chunk and Void values passed over

  ByteView key(const ScannedCandidate& c) const {
    return ByteView(keys).subspan(static_cast<size_t>(c.key_at), c.key_length);
  }
};

// Adds `e` to `log`: its candidate, and its mark when it is a deletion
// record that decodes (one that does not is indexed and deletes nothing).
void collect_scanned_entry(const ScannedEntry& e, ScannedLog& log);
// The same for the entries of a clean run (never a deletion record), whose
// keys the scanner appended to log.keys already.
void collect_clean_records(std::span<const CleanRecord> run, ScannedLog& log);

// Whether the value of a Chunk entry the metadata scan passed over matches
// its hash, read from `file` in pieces of 1 MiB. A chunk written into a
// reused void by a process that died half way leaves its new header over
// the key and value of the entry that was there: unchecked, a rebuild would
// index the old key again with the new timestamp. True for an entry whose
// hash algorithm cannot be computed (it is indexed unchecked, as before).
// Errors: file errors.
EngineResult<bool> chunk_value_matches(File& file, const ScannedEntry& e);

// One KvEntry per distinct key, sorted by key. Of two candidates of
// a key the later one wins: the greater timestamp, on equal timestamps the
// greater offset, on a complete tie the one scanned first; except that of
// two DirectoryIndex candidates of which exactly one has a value, that one
// wins. A mark flags the winner of each key it covers (file_key, dir_key and
// symlink_key of its normalised path, and with BLAKE3 the hash of the path
// as stored) with the deleted flag when the mark is later than it; a flag
// keeps the type code and clears the other bits. Fails only when a mark's
// keys cannot be computed (a hash algorithm other than BLAKE3).
EngineResult<std::vector<KvEntry>> resolve_scanned_entries(std::vector<IndexCandidate> candidates,
                                                           uint16_t hash_algorithm,
                                                           const std::vector<DeletionMark>& marks);
// The same over a whole scan (log.marks are the marks): the records, in key
// order, keep their keys in the scan's buffer, which they take from `log`.
EngineResult<PackedKvRecords> resolve_scanned_log(ScannedLog&& log, uint16_t hash_algorithm);

}  // namespace fenndb::engine

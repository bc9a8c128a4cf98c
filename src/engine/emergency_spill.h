// The durability latch's entry point and the emergency spill it writes.
//
// After a failure that leaves the engine unsure what reached the disk (a
// failed log sync, hot-tail write or header rewrite), the engine calls
// latch_durability_failure with no engine lock held. The first such call on
// an engine sets its DurabilityLatch and writes one emergency spill: a
// folder outside the database file with what lived only in memory and a copy
// of the log that the file header does not cover yet:
//
//   <base>/<db file name>-<millis>-<pid>/   mode 0700, owned by the user
//     hot-tail.bin       hot buffer entries and pending voids (hot tail block)
//     index-buffer.json  buffered field-index work, when there is any
//     wal-tail.bin       log bytes [wal_tail_copy_start, wal_tail_end)
//     manifest.json      written last; its presence marks a complete spill
//
// The bases are tried in order (spill_location.h) until one spill is
// complete. The spill is best effort and never fails: what goes wrong is
// listed in the manifest's "errors" and in the final log line.
//
// The spill holds the user's data, so every folder is a PrivateDir (a
// symlink or a folder of another user is refused, new folders get 0700) and
// every file is created new with O_EXCL | O_NOFOLLOW and mode 0600.
//
// The spill never waits for an engine lock: EmergencySpillSources tries each
// one, copies, and lets it go before the next. Reading the log and all file
// writes happen with no engine lock held, through a handle of the spill's
// own, while other threads may go on appending.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/durability_latch.h"
#include "engine/engine_error.h"
#include "engine/hot_tail.h"
#include "engine/lock_utils.h"
#include "platform/file.h"

namespace fenndb::engine {

// Log target of the latch's messages.
inline constexpr const char* kStorageEngineTarget = "fenndb::engine::storage_engine";

// Frozen: file names and format texts of a spill folder.
inline constexpr const char* kSpillHotTailFile = "hot-tail.bin";
inline constexpr const char* kSpillIndexBufferFile = "index-buffer.json";
inline constexpr const char* kSpillWalTailFile = "wal-tail.bin";
inline constexpr const char* kSpillManifestFile = "manifest.json";
inline constexpr const char* kSpillManifestFormat = "fenndb-emergency-spill-v1";

// The log copy moves through one buffer of this size.
inline constexpr size_t kWalSpillBufferSize = size_t{1} << 20;

// What the spill copies of the append writer while it holds the writer lock
// for reading.
struct SpillWriterState {
  std::filesystem::path db_path;
  uint64_t kv_block_offset = 0;  // of the writer's current FileHeader
  uint64_t kv_block_length = 0;
  uint64_t writer_offset = 0;
  // The hot_tail_offset of the last successful header rewrite.
  uint64_t persisted_hot_tail_offset = 0;
};

// A copy made under a lock that was only tried: the copy, or why the lock
// was not taken (WouldBlock or Poisoned).
template <class T>
using TriedCopy = Result<T, TryLockError>;

// The engine's side of a spill. The three callbacks are called once each,
// in this order, on the failing thread. Each must try its lock without
// waiting, copy, and release the lock before returning.
// REQUIRES: writer, key_index and index_buffer are set.
struct EmergencySpillSources {
  // The engine's HashAlgorithm id (1 to 5); H follows from it.
  uint16_t hash_algorithm = 1;
  // The first base folder, in place of FENNDB_EMERGENCY_SPILL_DIR; empty:
  // that variable.
  std::optional<std::filesystem::path> spill_dir;
  // The most log bytes copied, in place of
  // FENNDB_EMERGENCY_WAL_SPILL_MAX_BYTES; empty: that variable.
  std::optional<uint64_t> wal_spill_max_bytes;
  // Writer lock for reading.
  std::function<TriedCopy<SpillWriterState>()> writer;
  // Key-index mutex: every hot-buffer record in the buffer's iteration order,
  // and the pending voids after the key index dropped those outside the log
  // region (its void cleanup with the reason "emergency hot-tail spill").
  std::function<TriedCopy<HotTail>()> key_index;
  // Field-index buffer mutex: spill_index_buffer's object
  // ("fenndb-index-buffer-spill-v1"), or the error it returned.
  std::function<TriedCopy<EngineResult<nlohmann::json>>()> index_buffer;
  // Opens the database file for reading through a handle of its own. When
  // empty, PosixFile::open read-only.
  std::function<Result<std::unique_ptr<File>, IoError>(const std::filesystem::path&)> open_log;
  // The clock of "attempted_at" and of the folder name. When empty, the
  // system clock.
  std::function<std::chrono::system_clock::time_point()> TEST_clock;
};

// The outcome of one spill; each field the manifest holds has its key as
// its name. Paths are display texts of full paths.
struct EmergencySpillReport {
  std::optional<uint64_t> wal_tail_original_start;  // none without the writer lock
  std::optional<uint64_t> wal_tail_copy_start;      // where a copy began; the end for an empty tail
  std::optional<uint64_t> wal_tail_end;             // writer_offset; none without the writer lock
  std::string attempted_at;                         // RFC 3339, UTC as +00:00
  std::string context;
  std::string failure;              // "{context}: {error}"
  std::vector<std::string> errors;  // everything that went wrong, in order
  std::optional<std::string> spill_directory;
  std::optional<std::string> manifest_path;
  std::optional<std::string> hot_tail_path;
  std::optional<std::string> wal_tail_path;
  std::optional<std::string> index_buffer_path;
  std::optional<std::string> db_path;  // none without the writer lock
  uint64_t hot_tail_writes = 0;
  uint64_t hot_tail_voids = 0;
  uint64_t index_pending_mutations = 0;
  uint64_t index_dirty_saves = 0;
  uint64_t index_deletes = 0;
  uint64_t wal_tail_bytes = 0;
  bool spill_created = false;  // a folder with its manifest was written completely
  bool wal_tail_truncated = false;
};

// Latches `latch` with "{context}: {error}" and returns DurabilityFailure
// with that message. Only the call that sets the latch writes a spill and
// logs (at error, target fenndb::engine::storage_engine) "Critical
// durability failure; database latched read-only and emergency spill
// created" or "... emergency spill failed"; a latch already set, or a
// poisoned latch mutex, only logs "Critical durability failure".
// REQUIRES: no engine lock held by the caller (the spill would find it busy).
EngineError latch_durability_failure(DurabilityLatch& latch, std::string_view context,
                                     std::string_view error, const EmergencySpillSources& sources);
// The same with an EngineError, written with its display text.
EngineError latch_durability_failure(DurabilityLatch& latch, std::string_view context,
                                     const EngineError& error,
                                     const EmergencySpillSources& sources);

// One spill attempt over every base folder; never fails.
EmergencySpillReport create_emergency_spill(std::string_view context, std::string_view failure,
                                            const EmergencySpillSources& sources);

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits, as few as
// the time needs: 2026-07-14T09:30:05.120+00:00.
std::string format_spill_time(std::chrono::system_clock::time_point t);

// The name of a HashAlgorithm id as the manifest writes it ("Blake3_256",
// "Sha256", "Sha512", "Sha3_256", "Sha3_512"); "Unknown" otherwise.
const char* hash_algorithm_name(uint16_t id);

// The JSON form of both spill files: keys in ascending byte order, two
// spaces of indent per level, ": " between key and value, no final newline.
// Invalid UTF-8 inside strings is written as U+FFFD. Fails with the
// library's text for anything it cannot write.
Result<std::string, std::string> spill_json_text(const nlohmann::json& object);

}  // namespace fenndb::engine

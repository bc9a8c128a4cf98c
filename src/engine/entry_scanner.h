// EntryScanner walks the log of a database file entry by entry, from the
// first byte of the log to a scan end, and hands each entry that passes its
// checks to the caller. It never changes the file. The key index is rebuilt
// from it when the index cannot be trusted (opening a file without a valid KV
// block, and after a dirty startup).
//
// Damage is stepped over, never swallowed:
//   - a header that does not decode is passed over by searching forward for
//     the next entry magic (resynchronisation), window after window of at
//     most 1 MiB up to the scan end;
//   - an entry whose lengths do not add up or whose hash does not match is
//     searched past from its next byte as well: a length that failed its
//     checks is never trusted (a torn header keeps its magic over stale
//     lengths, and stepping by them would drop every entry after it);
//   - an entry that cannot be complete (it runs past the scan end or the end
//     of the file) is a torn tail when nothing valid follows it, and
//     corruption to be searched past when something does.
// Each of these logs a warning on "fenndb::engine::entry_scanner" and, with
// report_errors on, is also handed to the caller as a CorruptEntry item.
// stats() counts damaged stretches that good entries follow (corruption in
// the middle of the log) apart from the bytes at the end of the scan that are
// not an entry (a torn write, or a hot tail block).
//
// No allocation is sized by an untrusted length before it is checked against
// what the file holds: keys and values are allocated at their exact lengths
// once they are known to fit; the resynchronisation buffer is at most 1 MiB.
//
// Thread safety: a scanner belongs to one thread and has its own read-only
// handle on the file. Callers keep appends away while they scan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "engine/append_writer.h"
#include "engine/engine_error.h"
#include "engine/file_header.h"
#include "engine/log_entry.h"
#include "engine/parallel_parts.h"
#include "platform/bytes.h"
#include "platform/file.h"

namespace fenndb::engine {

// Frozen with the log format: the largest stretch one search reads at once.
constexpr uint64_t kResyncWindow = uint64_t{1} << 20;

// One entry of the scan.
struct ScannedEntry {
  EntryHeader header;
  Bytes key;                   // exactly key_length bytes
  std::optional<Bytes> value;  // exactly value_length bytes; absent only in the
                               // metadata scan for Chunk and Void entries
  uint64_t offset = 0;         // file offset of the entry's first header byte
};

// An entry of a clean run (next_clean_run): only what an index of the log
// takes from it.
struct CleanEntry {
  Bytes key;
  uint64_t offset = 0;
  int64_t timestamp = 0;
  uint32_t value_length = 0;
  uint32_t total_length = 0;
  uint8_t entry_type = 0;
};

// The same with its key kept in a buffer of the caller's:
// keys[key_at, key_at + key_length).
struct CleanRecord {
  uint64_t offset = 0;
  int64_t timestamp = 0;
  uint64_t key_at = 0;
  uint32_t key_length = 0;
  uint32_t value_length = 0;
  uint32_t total_length = 0;
  uint8_t entry_type = 0;
};

// One step of a scan: an entry, an error item, or (nullopt) the end.
using ScanStep = std::optional<EngineResult<ScannedEntry>>;

// The part of the file a scan covers: [start, end).
struct ScanRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

// Where the log of a file with header `h` and length `file_length` begins
// and where a scan of it stops:
//   - KV block at 512 (length not 0): from the end of the block to the hot
//     tail (when it lies beyond the start) or else the file length; to the
//     file length with `to_end_of_file`;
//   - KV block elsewhere (both fields not 0): from 512 to kv_block_offset,
//     whatever `to_end_of_file` says;
//   - no KV block (either field 0): from 512 to hot_tail_offset when it is
//     not 0, else the file length; to the file length with `to_end_of_file`.
ScanRange log_scan_range(const FileHeader& h, uint64_t file_length, bool to_end_of_file);

// A resynchronisation hit: the next entry header that decodes.
struct ResyncHit {
  uint64_t offset = 0;   // where it starts
  uint64_t skipped = 0;  // bytes from the damaged offset to it
};

// What lies between the last good entry and the scan end, when the scan
// stopped before reaching the end of its range.
enum class TailKind : uint8_t {
  kTornEntry,  // begins with the entry magic: an append cut short by a crash
  kHotTail,    // a hot tail block that reads back
  kOther,      // anything else, such as the rest of an older hot tail
};

struct ScanTail {
  uint64_t offset = 0;
  uint64_t length = 0;  // bytes up to the scan end or the end of the file
  TailKind kind = TailKind::kOther;
};

struct ScanStats {
  uint64_t entries = 0;          // entries yielded
  uint64_t corrupt_regions = 0;  // damaged stretches with a good entry after them
  uint64_t corrupt_bytes = 0;    // bytes in those stretches
  std::vector<ScanRange> damaged;  // those stretches: bytes the scan could not parse
  std::optional<ScanTail> tail;  // set once the scan has ended, when it applies
};

class EntryScanner {
 public:
  // Reads the file header from `file` and sets the range with
  // log_scan_range at the file's current length. Fails with the error of
  // read_file_header, or UnexpectedEof / IoError when the length cannot be
  // taken; the file is closed then.
  static EngineResult<EntryScanner> create(std::unique_ptr<File> file, bool report_errors,
                                           bool to_end_of_file);
  // The same over `range` whatever the header says (its end taken as at most
  // the file's length): for the recovery of a file whose header cannot say
  // where its log lies.
  static EngineResult<EntryScanner> create_over(std::unique_ptr<File> file, ScanRange range,
                                                bool report_errors);

  EntryScanner(EntryScanner&&) noexcept;
  EntryScanner& operator=(EntryScanner&&) noexcept;
  ~EntryScanner();

  // The full scan: every value is read and every hash verified. An entry
  // whose total_length exceeds its parts is accepted and stepped over by
  // total_length.
  ScanStep next_entry();
  // The metadata scan: lengths must add up exactly, an entry must end at or
  // before the scan end, and Chunk and Void values are neither read nor
  // hashed.
  ScanStep next_metadata_entry();
  // With this on, the metadata scan checks an entry's hash where the entry
  // lies in the scanner's read buffer and yields a value only for a
  // DeletionRecord (every other value is checked and dropped): for a caller
  // that indexes entries and needs only the deletions' contents. Which
  // entries are yielded, and every warning, stay the same.
  void set_values_of_deletions_only(bool on) { lean_values_ = on; }

  // The metadata scan over many entries at once: from the position, the
  // run of consecutive entries that next_metadata_entry would yield as they
  // are, with no warning and no value wanted (not a Chunk, whose value the
  // caller checks, nor a DeletionRecord), appended to `out` in log order.
  // The walk by lengths is the scan's own, on this thread; the hashes of the
  // run are checked on this thread and whichever of `workers` are free. The run stops before the
  // first entry that is anything else (damage, a hash that does not match,
  // a Chunk or DeletionRecord, an entry the read buffer does not hold whole),
  // which next_metadata_entry then handles as always. Returns how many were
  // taken: 0 when the next entry is not such an entry or the scan has ended.
  // While the run's hashes are checked, the part of the log after the run
  // is read ahead when the next step would have to read it.
  size_t next_clean_run(std::vector<CleanEntry>& out, WorkerPool& workers);
  // The same with the keys appended to `keys` (no allocation per entry).
  size_t next_clean_run(std::vector<CleanRecord>& out, Bytes& keys, WorkerPool& workers);

  // The caller found the entry just yielded at `at` damaged (a chunk
  // whose stored value does not match its hash): it is counted as damage
  // and the scan goes on from the next entry found after `at` + 1, never by
  // the entry's own length.
  void reject(uint64_t at);

  // Searches forward from `damaged_offset` + 1 to the scan end for an entry
  // magic whose header decodes with a total_length that is not 0 and fits
  // before the scan end. Reads at most kResyncWindow bytes at a time; a
  // magic that straddles two windows is found. None when nothing qualifies
  // or the file cannot be read.
  std::optional<ResyncHit> find_next_valid_entry(uint64_t damaged_offset);

  uint64_t position() const { return position_; }
  uint64_t start() const { return start_; }
  uint64_t scan_end() const { return scan_end_; }
  bool report_errors() const { return report_errors_; }
  const ScanStats& stats() const { return stats_; }

 private:
  struct Impl;
  EntryScanner(std::unique_ptr<File> file, const FileHeader& h, uint64_t file_length,
               ScanRange range, bool report_errors);

  ScanStep step(bool metadata);
  ScanStep finish();
  EngineResult<EntryHeader> read_header(uint64_t at);
  bool skip(uint64_t at, uint64_t next);
  bool resync(uint64_t at);
  void note_good(uint64_t at);
  std::optional<uint64_t> search_window(uint64_t from, uint64_t len, bool& more);
  bool is_candidate(uint64_t offset, ByteView rest);
  TailKind classify_tail(uint64_t offset);
  File& file();

  std::unique_ptr<Impl> impl_;  // the read-ahead file and the search buffer
  uint64_t file_length_ = 0;
  size_t file_hash_length_ = 32;
  uint64_t start_ = 0;
  uint64_t position_ = 0;
  uint64_t scan_end_ = 0;
  bool report_errors_ = false;
  bool finished_ = false;
  bool lean_values_ = false;
  std::optional<uint64_t> damage_start_;  // first damaged byte since the last good entry
  ScanStats stats_;
};

// The two step operations as free functions.
inline ScanStep scan_log_entries(EntryScanner& s) { return s.next_entry(); }
inline ScanStep scan_metadata_entries(EntryScanner& s) { return s.next_metadata_entry(); }

// Opens `path` for reading only (other handles may still read, write or
// delete it) and builds a scanner over it.
EngineResult<EntryScanner> open_scanner(const std::filesystem::path& path, bool report_errors,
                                        bool to_end_of_file);

// The scanner of the open path: the writer's file, errors not reported,
// the scan stopping at the hot tail.
inline EngineResult<EntryScanner> open_file_scanner(const AppendWriter& writer) {
  return open_scanner(writer.path(), /*report_errors=*/false, /*to_end_of_file=*/false);
}

}  // namespace fenndb::engine

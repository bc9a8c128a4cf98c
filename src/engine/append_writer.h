// AppendWriter owns the database file for the engine: a read-write and a
// read-only handle, the in-memory copy of the current FileHeader with its
// active slot, and writer_offset, where the next entry of the log goes.
// Every entry reaches the file through it: appended at the end of the log,
// written in place into a free region, or a Void filler entry. It also reads
// entries back and performs the three header updates.
//
// Thread safety: none of its own. The engine keeps it behind its writer lock
// (writes and header updates hold it for writing, read_entry_at for reading).
// read_entry_at uses only the read-only handle with positional reads, so it
// may run beside other readers.
//
// Failures: file errors convert as usual (UnexpectedEof for an unexpected end
// of file, else IoError). A failed write or sync leaves writer_offset,
// entry_count, the header copy and the active slot as they were (an entry
// write still uses up its timestamp).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/engine_error.h"
#include "engine/file_header.h"
#include "engine/format.h"
#include "engine/log_entry.h"
#include "platform/bytes.h"
#include "platform/file.h"

namespace fenndb::engine {

// A key and a value are each at most 2^30 bytes.
constexpr uint64_t kMaxKeyLength = uint64_t{1} << 30;
constexpr uint64_t kMaxValueLength = kMaxEntryValueLength;

// Where an appended entry went.
struct AppendedEntry {
  uint64_t offset = 0;
  uint32_t length = 0;
};

// An entry read back from the log; the value as stored (still compressed when
// the header says so).
struct StoredEntry {
  EntryHeader header;
  Bytes key;
  Bytes value;
};

// The flags, compression and entry_version bytes of an entry write.
struct EntryOptions {
  uint8_t flags = 0;
  uint8_t compression = kCompressionNone;
  uint8_t entry_version = 0;
};

// One entry of a gathered append; the key and value stay the caller's.
struct EntryWrite {
  EntryType type = EntryType::Chunk;
  ByteView key;
  ByteView value;
  EntryOptions options;
  // compute_entry_hash of the type, key and value under BLAKE3, when the
  // caller hashed them while it had the bytes at hand (a pass over a cold
  // value saved); used only when the file hashes with BLAKE3.
  std::optional<std::array<uint8_t, 32>> hash = std::nullopt;
};

class AppendWriter {
 public:
  // create_writer: creates `path` new (an existing file fails with IoError and
  // is left untouched), writes a new header for BLAKE3 with init_file_header
  // and stands at offset 512 with active slot 0.
  static EngineResult<AppendWriter> create(const std::filesystem::path& path);
  // open_writer: opens `path`, reads its header (read_file_header) and stands
  // at the end of the file.
  static EngineResult<AppendWriter> open(const std::filesystem::path& path);

  // The same over handles the caller opened (tests wrap them to inject
  // faults). `file` is read-write and empty for create_on; `read_file` reads
  // the same file.
  static EngineResult<AppendWriter> create_on(std::filesystem::path path,
                                              std::unique_ptr<File> file,
                                              std::unique_ptr<File> read_file);
  static EngineResult<AppendWriter> open_on(std::filesystem::path path, std::unique_ptr<File> file,
                                            std::unique_ptr<File> read_file);

  AppendWriter(AppendWriter&&) = default;
  AppendWriter& operator=(AppendWriter&&) = default;

  // Appends at writer_offset; on success writer_offset grows by the entry's
  // length and entry_count by 1. Errors, in order: InvalidHashAlgorithm (the
  // header's algorithm is not BLAKE3), InvalidInput "key length {} exceeds
  // maximum {} bytes", InvalidInput "value length {} exceeds maximum {}
  // bytes"; nothing is written then.
  EngineResult<AppendedEntry> append_entry(EntryType type, ByteView key, ByteView value,
                                           EntryOptions options = {});
  // append_entry for each of `entries` in order, in one write: the same
  // bytes at the same offsets. Every entry is checked before anything is
  // written (errors as append_entry); on success writer_offset and
  // entry_count grow by all of them. Returns where each went.
  EngineResult<std::vector<AppendedEntry>> append_entries(std::span<const EntryWrite> entries);
  // Writes an entry at `offset` (a free region); writer_offset and
  // entry_count stay. Returns the entry's own length.
  EngineResult<uint32_t> write_entry_at(uint64_t offset, EntryType type, ByteView key,
                                        ByteView value, EntryOptions options = {});
  // Fills [offset, offset + size) with one Void entry (empty key, zero
  // value). A size below the header length L fails with CorruptEntry at
  // `offset`, "Void size {} is smaller than minimum entry size {}".
  EngineResult<void> write_void(uint64_t offset, uint32_t size);
  // write_void followed by a sync.
  EngineResult<void> write_void_synced(uint64_t offset, uint32_t size);
  // The log sync: flushes the read-write handle to stable storage.
  EngineResult<void> sync_writer();

  // Reads the entry at `offset`: one positional read of `length_hint` bytes
  // (the length the key index records, which the caller found inside the
  // log; 4 KiB when the hint is below the fixed header or above 64 MiB), and
  // for a longer entry a second one of the rest. Errors:
  // UnexpectedEof when the entry reaches past the end of the file (no memory
  // is reserved for bytes the file does not hold); the header decoding
  // errors; CorruptEntry at `offset` when the lengths do not fit
  // total_length or, with `verify`, when the hash does not match.
  EngineResult<StoredEntry> read_entry_at(uint64_t offset, bool verify,
                                          size_t length_hint = 0) const;
  // read_entry_at without the copies: the entry is read and decoded in
  // `buf`, which is grown as needed and never shrunk (a buffer reused across
  // reads is neither reallocated nor cleared again). The view's hash, key and
  // value point into `buf` and stay valid until `buf` is next changed; its
  // header owns its hash. Errors as read_entry_at.
  EngineResult<EntryView> read_entry_view_at(uint64_t offset, bool verify, size_t length_hint,
                                             Bytes& buf) const;
  // Reads the log's bytes at `offset` into `buf` with the read-only handle,
  // as many as the file holds up to buf.size(); returns how many it read.
  EngineResult<size_t> read_log_at(uint64_t offset, std::span<uint8_t> buf) const;

  // update_header: writes a copy of `h` with the current sequence (raised by
  // the write) and the greater updated_at into the other slot; on success it
  // becomes the current header and the active slot flips.
  EngineResult<void> update_header(const FileHeader& h);
  // update_header and one more sync; recorded only after that sync.
  EngineResult<void> update_header_synced(const FileHeader& h);
  // update_header without its first sync. REQUIRES: the caller has just
  // synced the file (sync_writer) and written nothing since, so what `h`
  // names is already durable.
  EngineResult<void> update_header_after_sync(const FileHeader& h);
  // Replaces the current header in memory only (greater updated_at wins; the
  // copy's own sequence stays). The next update_header writes it.
  void stage_header(const FileHeader& h);
  // update_header for writers outside a transaction (the timer, a growth):
  // `h` is written with the head the file already names, so that a head an
  // open transaction staged reaches the file only with its commit; the
  // staged head stays in the current header for that commit.
  EngineResult<void> update_header_keeping_head(FileHeader h);
  // Commit mark: sets `h` to commit every entry with a timestamp up to
  // `through` (never lowering the mark) when it is next written. A header
  // written from a copy of the current one carries a valid mark on.
  void mark_committed(FileHeader& h, int64_t through) const;
  // The current header's commit mark, or none when it has none or one that
  // a writer which does not keep it carried (then every entry counts).
  std::optional<int64_t> committed_through() const;
  // The newest timestamp handed to an entry so far (and the header's floor).
  int64_t newest_timestamp() const { return header_.updated_at; }

  // The head of the last header written to or read from the file.
  const Bytes& written_head() const { return written_head_; }
  // The hot_tail_offset of the last header written to or read from the
  // file: where the hot tail lies that a crash now would open with.
  uint64_t written_hot_tail_offset() const { return written_hot_tail_offset_; }

  const FileHeader& header() const { return header_; }
  int active_slot() const { return active_slot_; }
  uint64_t writer_offset() const { return writer_offset_; }
  // Moved by the open path and by rebuilds and expansions.
  void set_writer_offset(uint64_t offset) {
    writer_offset_ = offset;
    // Bytes from here on are written anew: their writeback starts afresh.
    writeback_from_ = std::min(writeback_from_, offset & ~(kWritebackPage - 1));
  }
  const std::filesystem::path& path() const { return path_; }
  // L: 31 + H.
  size_t header_length() const { return entry_header_length(header_.hash_algorithm); }
  // The read-write handle, for the header and hot-tail writes of other parts.
  File& file() { return *file_; }

  // Replaces the clock of entry timestamps (ms since 1970).
  void TEST_set_clock(std::function<int64_t()> now) { now_ = std::move(now); }

 private:
  // An entry's bytes, read whole, and their decoded fixed part.
  struct WholeEntry {
    ByteView bytes;
    EntryHeader fixed;
  };
  // The read of read_entry_at: into `small` when the first read fits it,
  // else into `buf` (grown, never shrunk); the bytes point into one of them.
  EngineResult<WholeEntry> read_whole_entry(uint64_t offset, size_t length_hint,
                                            std::span<uint8_t> small, Bytes& buf) const;

  AppendWriter(std::filesystem::path path, std::unique_ptr<File> file,
               std::unique_ptr<File> read_file, HeaderRead header, uint64_t writer_offset);

  int64_t next_timestamp();
  EngineResult<EntryHeader> build_entry(EntryType type, ByteView key, ByteView value,
                                        const EntryOptions& options,
                                        const std::optional<std::array<uint8_t, 32>>& hash =
                                            std::nullopt);
  EngineResult<void> write_entry(uint64_t offset, const EntryHeader& h, ByteView key,
                                 ByteView value);
  EngineResult<void> write_header_update(const FileHeader& h, HeaderPresync presync,
                                         bool extra_sync = false);
  // Once a stretch of appended log is long enough, asks the system to start
  // writing its whole pages, so that the sync of the commit finds most of
  // them written. Durability is unchanged: only a sync makes them durable.
  void start_log_writeback();

  std::filesystem::path path_;
  std::unique_ptr<File> file_;       // read and write
  std::unique_ptr<File> read_file_;  // read only, positional reads
  FileHeader header_;
  Bytes written_head_;  // what the file names; header_ may carry a staged one
  uint64_t written_hot_tail_offset_ = 0;
  int active_slot_ = 0;
  uint64_t writer_offset_ = 0;
  static constexpr uint64_t kWritebackPage = 4096;
  uint64_t writeback_from_ = 0;  // the log below it was handed to start_writeback
  std::function<int64_t()> now_;
};

// The free-function names of the same operations.
inline EngineResult<AppendWriter> create_writer(const std::filesystem::path& path) {
  return AppendWriter::create(path);
}
inline EngineResult<AppendWriter> open_writer(const std::filesystem::path& path) {
  return AppendWriter::open(path);
}

}  // namespace fenndb::engine

/*
 * Appends entries to a log file, reads them back by offset and replaces the file header that
 * describes them. An entry is checked, hashed and stamped, then written at writer_offset_; the
 * offset and the in-memory entry count move only after the write succeeded, and the count reaches
 * the file with a later header update. Writes use file_, while entry reads use the separate
 * read-only read_file_. header_ can run ahead of the file through staging and timestamps, so
 * written_head_ and written_hot_tail_offset_ keep what the last header write put there.
 */
#include "engine/append_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace fenndb::engine {
namespace {

// The log begins after the two header slots until the KV block is laid down.
constexpr uint64_t kFirstLogOffset = 2 * kHeaderSlotSize;

EngineResult<std::unique_ptr<File>> open_file(const std::filesystem::path& path,
                                              const OpenOptions& options) {
  auto f = PosixFile::open(path, options);
  if (!f.ok()) return EngineError::from_io(std::move(f).error());
  return std::unique_ptr<File>(std::move(*f));
}

constexpr OpenOptions kReadOnly{.read = true};

// What an entry read asks for first: the whole of a typical entry.
constexpr size_t kEntryFirstRead = 4096;
// The most a length hint may make an entry read ask for at once.
constexpr size_t kMaxHintedRead = size_t{64} << 20;

// Takes 64-bit lengths so that the true sizes are compared before build_entry narrows them to 32
// bits. A length equal to its maximum passes.
EngineResult<void> check_lengths(uint64_t key_length, uint64_t value_length) {
  if (key_length > kMaxKeyLength) {
    return EngineError::invalid_input(
        fmt::format("key length {} exceeds maximum {} bytes", key_length, kMaxKeyLength));
  }
  if (value_length > kMaxValueLength) {
    return EngineError::invalid_input(
        fmt::format("value length {} exceeds maximum {} bytes", value_length, kMaxValueLength));
  }
  return {};
}

// Blake3_256 is the one algorithm entries are written with; a file whose header names another can
// be opened here, but appending to it fails.
EngineResult<void> check_hashable(uint16_t hash_algorithm) {
  if (hash_algorithm != static_cast<uint16_t>(HashAlgorithm::Blake3_256)) {
    return EngineError::invalid_hash_algorithm(hash_algorithm);
  }
  return {};
}

// The first `n` bytes of `buf`, grown to hold them. A buffer is never
// shrunk here, so one reused across reads is neither reallocated nor
// cleared again.
std::span<uint8_t> room_in(Bytes& buf, size_t n) {
  if (buf.size() < n) buf.resize(n);
  return std::span(buf).first(n);
}

}  // namespace

// The written_ fields copy from header_, because the parameter's header has been moved from by
// then. Members are initialised in declaration order, so header_ must stay declared before them.
AppendWriter::AppendWriter(std::filesystem::path path, std::unique_ptr<File> file,
                           std::unique_ptr<File> read_file, HeaderRead header,
                           uint64_t writer_offset)
    : path_(std::move(path)),
      file_(std::move(file)),
      read_file_(std::move(read_file)),
      header_(std::move(header.header)),
      written_head_(header_.head_hash),
      written_hot_tail_offset_(header_.hot_tail_offset),
      active_slot_(header.active_slot),
      writer_offset_(writer_offset),
      writeback_from_(writer_offset),
      now_(unix_millis_now) {}

EngineResult<AppendWriter> AppendWriter::create(const std::filesystem::path& path) {
  auto file = FENNDB_TRY(open_file(path, {.read = true, .write = true, .create_new = true}));
  FileHeader h = new_file_header(static_cast<uint16_t>(HashAlgorithm::Blake3_256));
  FENNDB_TRY(init_file_header(*file, h));
  // Opened second because the read-only open needs the file that the first open created.
  auto read_file = FENNDB_TRY(open_file(path, kReadOnly));
  return AppendWriter(path, std::move(file), std::move(read_file), HeaderRead{std::move(h), 0},
                      kFirstLogOffset);
}

EngineResult<AppendWriter> AppendWriter::open(const std::filesystem::path& path) {
  auto file = FENNDB_TRY(open_file(path, {.read = true, .write = true}));
  HeaderRead header = FENNDB_TRY(read_file_header(*file));
  auto read_file = FENNDB_TRY(open_file(path, kReadOnly));
  // Appending resumes at the physical end of the file, not at an offset taken from the header.
  uint64_t end = FENNDB_TRY_IO(file->size());
  return AppendWriter(path, std::move(file), std::move(read_file), std::move(header), end);
}

// Like create, but on handles the caller supplies. read_file must see the bytes written through
// file, or entries just appended cannot be read back.
EngineResult<AppendWriter> AppendWriter::create_on(std::filesystem::path path,
                                                   std::unique_ptr<File> file,
                                                   std::unique_ptr<File> read_file) {
  FileHeader h = new_file_header(static_cast<uint16_t>(HashAlgorithm::Blake3_256));
  FENNDB_TRY(init_file_header(*file, h));
  return AppendWriter(std::move(path), std::move(file), std::move(read_file),
                      HeaderRead{std::move(h), 0}, kFirstLogOffset);
}

EngineResult<AppendWriter> AppendWriter::open_on(std::filesystem::path path,
                                                 std::unique_ptr<File> file,
                                                 std::unique_ptr<File> read_file) {
  HeaderRead header = FENNDB_TRY(read_file_header(*file));
  uint64_t end = FENNDB_TRY_IO(file->size());
  return AppendWriter(std::move(path), std::move(file), std::move(read_file), std::move(header),
                      end);
}

int64_t AppendWriter::next_timestamp() {
  // Strictly increasing within the file, whatever the system clock does.
  int64_t ts = now_();
  // With updated_at at 1000 and a clock reading 990, the stamp is 1001. At the largest int64 the
  // stamp repeats, since adding one would overflow.
  if (ts <= header_.updated_at) {
    ts = header_.updated_at == std::numeric_limits<int64_t>::max() ? header_.updated_at
                                                                   : header_.updated_at + 1;
  }
  header_.updated_at = ts;
  return ts;
}

// Moves neither the offset nor the entry count, but does advance header_.updated_at, even if the
// entry's write later fails. A supplied hash is stored without being compared with the content, so
// the caller answers for it.
EngineResult<EntryHeader> AppendWriter::build_entry(
    EntryType type, ByteView key, ByteView value, const EntryOptions& options,
    const std::optional<std::array<uint8_t, 32>>& hash) {
  // The algorithm and the lengths are checked before hashing what may be
  // gigabytes that would then be refused.
  FENNDB_TRY(check_hashable(header_.hash_algorithm));
  FENNDB_TRY(check_lengths(key.size(), value.size()));
  EntryHeader h;
  if (hash) {
    h.hash.assign(hash->begin(), hash->end());
  } else {
    h.hash = FENNDB_TRY(compute_entry_hash(type, key, value, header_.hash_algorithm));
  }
  h.key_length = static_cast<uint32_t>(key.size());
  h.value_length = static_cast<uint32_t>(value.size());
  // Counts the header as well: a 5-byte key and a 100-byte value give 105 plus header_length().
  // Adding it to an entry's offset therefore gives the first byte after the entry.
  h.total_length = static_cast<uint32_t>(key.size() + value.size() + header_length());
  h.timestamp = next_timestamp();
  h.hash_algorithm = header_.hash_algorithm;
  h.compression = options.compression;
  h.entry_type = static_cast<uint8_t>(type);
  h.entry_version = options.entry_version;
  h.flags = options.flags;
  return h;
}

EngineResult<void> AppendWriter::write_entry(uint64_t offset, const EntryHeader& h, ByteView key,
                                             ByteView value) {
  // One write per entry: the header, key and value go down together.
  Bytes head = encode_entry_header(h);
  const ByteView parts[] = {head, key, value};
  FENNDB_TRY_IO(file_->write_gather_at(offset, parts));
  return {};
}

// Returns the offset from before the advance. If the write fails, writer_offset_ stays put, so the
// next append goes over whatever part of the entry reached the file.
EngineResult<AppendedEntry> AppendWriter::append_entry(EntryType type, ByteView key, ByteView value,
                                                       EntryOptions options) {
  EntryHeader h = FENNDB_TRY(build_entry(type, key, value, options));
  FENNDB_TRY(write_entry(writer_offset_, h, key, value));
  AppendedEntry at{writer_offset_, h.total_length};
  writer_offset_ += h.total_length;
  header_.entry_count += 1;
  start_log_writeback();
  return at;
}

// Lays the entries end to end in one gathered write, and counts all of them or, on an error, none.
// Checking every length first refuses an oversized last entry before the earlier ones are hashed
// and stamped.
EngineResult<std::vector<AppendedEntry>> AppendWriter::append_entries(
    std::span<const EntryWrite> entries) {
  FENNDB_TRY(check_hashable(header_.hash_algorithm));
  for (const EntryWrite& e : entries) FENNDB_TRY(check_lengths(e.key.size(), e.value.size()));
  // The encoded headers side by side, pointed into by the write's parts.
  Bytes heads;
  heads.reserve(entries.size() * header_length());
  std::vector<AppendedEntry> out;
  out.reserve(entries.size());
  uint64_t at = writer_offset_;
  // Offsets are worked out ahead of the write: from a writer_offset_ of 10000, totals of 100 and
  // 60 give entries at 10000 and 10100, and `at` ends at 10160.
  for (const EntryWrite& e : entries) {
    EntryHeader h = FENNDB_TRY(build_entry(e.type, e.key, e.value, e.options, e.hash));
    const Bytes head = encode_entry_header(h);
    heads.insert(heads.end(), head.begin(), head.end());
    out.push_back(AppendedEntry{at, h.total_length});
    at += h.total_length;
  }
  // Built in a second pass, when heads has stopped growing, because a reallocation would leave
  // earlier views dangling. Header i starts at i * l as all encoded headers have the same length.
  std::vector<ByteView> parts;
  parts.reserve(3 * entries.size());
  const size_t l = header_length();
  for (size_t i = 0; i < entries.size(); ++i) {
    parts.push_back(ByteView(heads).subspan(i * l, l));
    parts.push_back(entries[i].key);
    parts.push_back(entries[i].value);
  }
  FENNDB_TRY_IO(file_->write_gather_at(writer_offset_, parts));
  writer_offset_ = at;
  header_.entry_count += entries.size();
  start_log_writeback();
  return out;
}

void AppendWriter::start_log_writeback() {
  // Whole pages only: the last one is still being appended to, and the hot
  // tail that lies past the log's end is rewritten at every commit.
  constexpr uint64_t kStretch = 1 << 20;
  // The mask rounds down to a page boundary, which requires kWritebackPage to be a power of two.
  const uint64_t end = writer_offset_ & ~(kWritebackPage - 1);
  // Waits for at least 1 MiB so that small appends do not each start a writeback. The sum stays on
  // the right because rounding can put end below writeback_from_, where an unsigned subtraction
  // would wrap.
  if (end < writeback_from_ + kStretch) return;
  file_->start_writeback(writeback_from_, end - writeback_from_);
  writeback_from_ = end;
}

// Writes at a place the caller has chosen and leaves writer_offset_ and the entry count alone. It
// still draws a timestamp, so header_.updated_at moves.
EngineResult<uint32_t> AppendWriter::write_entry_at(uint64_t offset, EntryType type, ByteView key,
                                                    ByteView value, EntryOptions options) {
  EntryHeader h = FENNDB_TRY(build_entry(type, key, value, options));
  FENNDB_TRY(write_entry(offset, h, key, value));
  return h.total_length;
}

// Fills exactly `size` bytes, header included, with one keyless entry whose value is zeros. A size
// equal to the header length gives an empty value; a smaller one is refused, as size - l would
// wrap.
EngineResult<void> AppendWriter::write_void(uint64_t offset, uint32_t size) {
  const size_t l = header_length();
  if (size < l) {
    return EngineError::corrupt_entry(
        offset, fmt::format("Void size {} is smaller than minimum entry size {}", size, l));
  }
  // Refuse before allocating the zeros.
  FENNDB_TRY(check_lengths(0, size - l));
  Bytes zeros(size - l, 0);
  FENNDB_TRY(write_entry_at(offset, EntryType::Void, {}, zeros));
  return {};
}

EngineResult<void> AppendWriter::write_void_synced(uint64_t offset, uint32_t size) {
  FENNDB_TRY(write_void(offset, size));
  return sync_writer();
}

EngineResult<void> AppendWriter::sync_writer() {
  FENNDB_TRY_IO(file_->sync_data());
  return {};
}

// Repeats short reads, so a result smaller than buf means the file ended there. read_whole_entry
// relies on this to tell a truncated entry from a long one.
EngineResult<size_t> AppendWriter::read_log_at(uint64_t offset, std::span<uint8_t> buf) const {
  size_t got = 0;
  while (got < buf.size()) {
    const size_t n = FENNDB_TRY_IO(read_file_->read_at(offset + got, buf.subspan(got)));
    if (n == 0) break;
    got += n;
  }
  return got;
}

// The returned bytes point into `small` or `buf`, so they last only while that storage is alive
// and unchanged.
EngineResult<AppendWriter::WholeEntry> AppendWriter::read_whole_entry(
    uint64_t offset, size_t length_hint, std::span<uint8_t> small, Bytes& buf) const {
  // Most entries fit in the first read; only a longer one costs a second.
  const bool hinted = length_hint >= kEntryFixedSize && length_hint <= kMaxHintedRead;
  // A hint too small for the fixed part or above 64 MiB is ignored. A hint that is too short costs
  // a second read, and one that is too long only reads bytes that are then left out.
  const size_t first = hinted ? length_hint : kEntryFirstRead;
  std::span<uint8_t> read = first <= small.size() ? small.first(first) : room_in(buf, first);
  const size_t got = FENNDB_TRY(read_log_at(offset, read));
  if (got < kEntryFixedSize) return EngineError::unexpected_eof();
  EntryHeader fixed = FENNDB_TRY(decode_entry_fixed_part(ByteView(read.data(), kEntryFixedSize)));
  // A total_length shorter than its own header cannot hold the hash: damage,
  // reported before anything past total_length is read.
  FENNDB_TRY(check_entry_total_length(fixed, offset));
  const uint32_t total = fixed.total_length;
  // The view is cut to the entry: if 4096 bytes were read and total is 300, the other 3796 belong
  // to whatever follows.
  if (total <= got) return WholeEntry{ByteView(read.data(), total), std::move(fixed)};
  // The file ended inside the entry, or it is longer than the first read.
  // Reserve only what the file can back: a damaged total_length must not
  // make us allocate gigabytes.
  if (got < read.size()) return EngineError::unexpected_eof();
  uint64_t file_size = FENNDB_TRY_IO(read_file_->size());
  // Compared by subtraction after the offset test, because offset + total could wrap.
  if (offset > file_size || file_size - offset < total) return EngineError::unexpected_eof();
  // Decided before room_in, which may reallocate buf and leave `read` dangling. Bytes already in
  // buf survive the resize, so only those in `small` need copying.
  const bool in_small = read.data() == small.data();
  std::span<uint8_t> whole = room_in(buf, total);
  if (in_small) std::copy(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(got), whole.begin());
  // Fetches just the rest: with 4096 bytes in hand and a total of 10000, it reads 5904 bytes from
  // offset + 4096.
  FENNDB_TRY_IO(read_file_->read_exact_at(offset + got, whole.subspan(got)));
  return WholeEntry{whole, std::move(fixed)};
}

EngineResult<StoredEntry> AppendWriter::read_entry_at(uint64_t offset, bool verify,
                                                      size_t length_hint) const {
  // A first read that fits goes to the stack: only the parts handed back
  // are allocated.
  uint8_t stack[kEntryFirstRead];
  Bytes buf;
  WholeEntry whole = FENNDB_TRY(read_whole_entry(offset, length_hint, stack, buf));
  EntryView view = FENNDB_TRY(decode_entry_in(whole.bytes, std::move(whole.fixed), offset, verify));
  StoredEntry e;
  // The view points into stack or buf, both gone on return, so hash, key and value are copied out.
  view.header.hash.assign(view.hash.begin(), view.hash.end());
  e.key.assign(view.key.begin(), view.key.end());
  e.value.assign(view.value.begin(), view.value.end());
  e.header = std::move(view.header);
  return e;
}

// The key and value in the result point into the caller's buf and become invalid once it is
// changed or reused for another read. The header gets its own copy of the hash.
EngineResult<EntryView> AppendWriter::read_entry_view_at(uint64_t offset, bool verify,
                                                         size_t length_hint, Bytes& buf) const {
  // The empty span forces the bytes into buf, since the view outlives this call.
  WholeEntry whole = FENNDB_TRY(read_whole_entry(offset, length_hint, {}, buf));
  EntryView view = FENNDB_TRY(decode_entry_in(whole.bytes, std::move(whole.fixed), offset, verify));
  view.header.hash.assign(view.hash.begin(), view.hash.end());
  return view;
}

// The common path of the header updates. The in-memory header, the written_ fields and the slot
// change only after the write and any extra sync succeeded, so a failure leaves them as they were.
EngineResult<void> AppendWriter::write_header_update(const FileHeader& h, HeaderPresync presync,
                                                     bool extra_sync) {
  FileHeader next = h;
  // The sequence comes from the current header, so an older copy passed by the caller cannot set
  // it back. At sequence 7, a commit mark of 7 moves on to 8, while a mark of 5 stays 5 and
  // remains stale. Taking the larger updated_at keeps stamps given out since h was copied from
  // being issued again.
  next.sequence = header_.sequence;
  next.updated_at = std::max(h.updated_at, header_.updated_at);
  // A mark valid in the current header stays valid in the next one.
  if (next.committed_sequence == header_.sequence) next.committed_sequence = header_.sequence + 1;
  FENNDB_TRY(write_file_header(*file_, next, active_slot_, presync));
  if (extra_sync) FENNDB_TRY_IO(file_->sync_data());
  written_head_ = next.head_hash;
  written_hot_tail_offset_ = next.hot_tail_offset;
  header_ = std::move(next);
  // Switches between slots 0 and 1, so successive updates alternate.
  active_slot_ = 1 - active_slot_;
  return {};
}

// Changes only h; the mark takes effect once h is written or staged. It is tied to the current
// sequence, so h must be used before another header write, and a smaller `through` does not lower
// the mark.
void AppendWriter::mark_committed(FileHeader& h, int64_t through) const {
  h.committed_through = std::max(h.committed_through, through);
  h.committed_sequence = header_.sequence;
}

// A mark counts only while its sequence equals the header's; one left from an earlier header, or a
// value of 0, reads as none.
std::optional<int64_t> AppendWriter::committed_through() const {
  if (header_.committed_sequence != header_.sequence || header_.committed_through == 0) {
    return std::nullopt;
  }
  return header_.committed_through;
}

EngineResult<void> AppendWriter::update_header(const FileHeader& h) {
  return write_header_update(h, HeaderPresync::kSync);
}

EngineResult<void> AppendWriter::update_header_synced(const FileHeader& h) {
  FENNDB_TRY(write_header_update(h, HeaderPresync::kSync, /*extra_sync=*/true));
  return {};
}

// For callers that have already synced what the new header refers to, as write_file_header is told
// that it is durable.
EngineResult<void> AppendWriter::update_header_after_sync(const FileHeader& h) {
  return write_header_update(h, HeaderPresync::kAlreadyDurable);
}

// Puts the other fields of h on file under the head last written there, while the new head stays
// in memory. It is restored after the write because write_header_update replaces header_ with the
// copy it wrote.
EngineResult<void> AppendWriter::update_header_keeping_head(FileHeader h) {
  Bytes staged = std::move(h.head_hash);
  h.head_hash = written_head_;
  FENNDB_TRY(write_header_update(h, HeaderPresync::kSync));
  header_.head_hash = std::move(staged);
  return {};
}

// Changes memory only; a later header update carries it to the file. The sequence is taken from h
// as it stands, so h must stem from the current header.
void AppendWriter::stage_header(const FileHeader& h) {
  // Computed before the assignment, which would overwrite the older value it is compared with.
  int64_t updated_at = std::max(h.updated_at, header_.updated_at);
  header_ = h;
  header_.updated_at = updated_at;
}

}  // namespace fenndb::engine

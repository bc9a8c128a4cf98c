// The log as the scanner reads it (entry format in log_entry.cc):
//
//   log := { entry | damage } [tail]
//   tail := a torn entry | a hot tail block | other bytes
//
// An entry is yielded only when its header decodes, its lengths add up (the
// full scan accepts a larger total_length), its bytes lie inside the file
// and, unless it is a Chunk or Void of the metadata scan, its hash matches.
#include "engine/entry_scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "engine/checked_math.h"
#include "engine/hot_tail.h"
#include "platform/blake3.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

constexpr const char* kTarget = "fenndb::engine::entry_scanner";
// Entries are read through a read-ahead buffer of kReadAhead bytes: most
// headers, keys and small values then cost no system call, and the log is
// read in large sequential pieces. Reads of kDirectRead bytes or more go
// straight to the file, so a large value is never copied twice.
constexpr size_t kReadAhead = 1024 * 1024;
constexpr size_t kDirectRead = 32 * 1024;
// The log starts after the two header slots.
constexpr uint64_t kLogBase = 512;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get(kTarget);
  return l;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

ScanStep error_item(uint64_t offset, std::string reason) {
  return EngineResult<ScannedEntry>(EngineError::corrupt_entry(offset, std::move(reason)));
}

bool is_unhashed_in_metadata_scan(uint8_t type) {
  return type == static_cast<uint8_t>(EntryType::Chunk) ||
         type == static_cast<uint8_t>(EntryType::Void);
}

// A read-only File over another that keeps the last kReadAhead bytes read.
class ReadAheadFile final : public File {
 public:
  explicit ReadAheadFile(std::unique_ptr<File> base) : base_(std::move(base)) {}

  Result<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) override {
    if (buf.size() >= kDirectRead) return base_->read_at(offset, buf);
    if (!holds(offset)) FENNDB_TRY(refill(offset));
    if (!holds(offset)) return size_t{0};  // end of file
    const size_t at = static_cast<size_t>(offset - data_offset_);
    const size_t n = std::min(buf.size(), data_.size() - at);
    std::memcpy(buf.data(), data_.data() + at, n);
    return n;
  }
  // The `len` bytes at `offset` straight from the buffer, refilled from
  // `offset` when it does not hold them all. None when they are more than
  // the buffer takes or the file cannot deliver them: the caller then reads
  // them through read_at, which reports what went wrong.
  std::optional<ByteView> view(uint64_t offset, size_t len) {
    if (len > kReadAhead) return std::nullopt;
    if (!holds(offset) || data_.size() - (offset - data_offset_) < len) {
      if (!refill(offset).ok() || data_.size() < len) return std::nullopt;
    }
    return ByteView(data_).subspan(static_cast<size_t>(offset - data_offset_), len);
  }
  // The bytes the buffer holds from `offset` on, refilled from there when
  // it holds fewer than a quarter of its size and more of the file is left.
  // Empty when the file cannot deliver them.
  ByteView window(uint64_t offset) {
    const bool short_of = !holds(offset) || data_.size() - (offset - data_offset_) < kReadAhead / 4;
    if (short_of && !(holds(offset) && at_eof_)) {
      if (!refill(offset).ok()) return {};
    }
    if (!holds(offset)) return {};
    return ByteView(data_).subspan(static_cast<size_t>(offset - data_offset_));
  }
  // Whether window(offset) would read the file again.
  bool would_refill(uint64_t offset) const {
    const bool short_of = !holds(offset) || data_.size() - (offset - data_offset_) < kReadAhead / 4;
    return short_of && !(holds(offset) && at_eof_);
  }
  // Reads the bytes a refill from `offset` would read into a spare buffer,
  // which that refill then takes instead of reading. Runs on another
  // thread while the buffer's current bytes are read, and while nothing
  // else of this object is used.
  void read_ahead(uint64_t offset) {
    spare_ready_ = fill(spare_, offset, spare_at_eof_).ok();
    spare_offset_ = offset;
  }
  Result<void, IoError> write_at(uint64_t, ByteView) override { return read_only(); }
  Result<void, IoError> sync() override { return read_only(); }
  Result<uint64_t, IoError> size() override { return base_->size(); }
  Result<void, IoError> set_size(uint64_t) override { return read_only(); }

 private:
  bool holds(uint64_t offset) const {
    return offset >= data_offset_ && offset - data_offset_ < data_.size();
  }
  Result<void, IoError> refill(uint64_t offset) {
    if (std::exchange(spare_ready_, false) && spare_offset_ == offset) {
      data_.swap(spare_);
      at_eof_ = spare_at_eof_;
      data_offset_ = offset;
      return {};
    }
    auto r = fill(data_, offset, at_eof_);
    data_offset_ = offset;
    return r;
  }
  // `buf` := up to kReadAhead bytes from `offset`; empty after an error.
  Result<void, IoError> fill(Bytes& buf, uint64_t offset, bool& at_eof) {
    buf.resize(kReadAhead);
    size_t got = 0;
    while (got < buf.size()) {
      auto r = base_->read_at(offset + got, std::span(buf).subspan(got));
      if (!r.ok()) {
        buf.clear();
        return std::move(r).error();
      }
      if (*r == 0) break;
      got += *r;
    }
    at_eof = got < buf.size();
    buf.resize(got);
    return {};
  }
  static IoError read_only() {
    return {IoErrorKind::Unsupported, "the scanner's file is read-only", 0};
  }

  std::unique_ptr<File> base_;
  Bytes data_;
  uint64_t data_offset_ = 0;
  bool at_eof_ = false;  // the last refill reached the end of the file
  // What read_ahead read, until a refill takes it or reads elsewhere.
  Bytes spare_;
  uint64_t spare_offset_ = 0;
  bool spare_at_eof_ = false;
  bool spare_ready_ = false;
};

// Where a clean run's entry lies in the window, and its header's fields.
struct RunSpot {
  size_t at = 0;  // in the window
  uint32_t key_length = 0;
  uint32_t value_length = 0;
  uint32_t total_length = 0;
  int64_t timestamp = 0;
  uint16_t hash_algorithm = 0;
  uint8_t entry_type = 0;
};

// Below this many entries a run is checked on the calling thread alone;
// above it, in chunks of kChunkEntries shared with the workers.
constexpr size_t kEntriesPerThread = 512;
constexpr size_t kChunkEntries = 256;

}  // namespace

struct EntryScanner::Impl {
  explicit Impl(std::unique_ptr<File> f) : file(std::move(f)) {}
  ReadAheadFile file;
  Bytes window;  // resynchronisation buffer, at most kResyncWindow bytes
  std::vector<RunSpot> spots;  // the entries of a clean run
  std::vector<uint8_t> good;   // which of them passed their check
};

ScanRange log_scan_range(const FileHeader& h, uint64_t file_length, bool to_end_of_file) {
  if (h.kv_block_length != 0 && h.kv_block_offset == kLogBase) {
    const uint64_t start = saturating_add(kLogBase, h.kv_block_length);
    if (to_end_of_file) return {start, file_length};
    return {start, h.hot_tail_offset > start ? h.hot_tail_offset : file_length};
  }
  // A block placed elsewhere sits after the log: the log ends where it begins.
  if (h.kv_block_length != 0 && h.kv_block_offset != 0) return {kLogBase, h.kv_block_offset};
  if (to_end_of_file || h.hot_tail_offset == 0) return {kLogBase, file_length};
  return {kLogBase, h.hot_tail_offset};
}

EngineResult<EntryScanner> EntryScanner::create(std::unique_ptr<File> file, bool report_errors,
                                                bool to_end_of_file) {
  HeaderRead hr = FENNDB_TRY(read_file_header(*file));
  const uint64_t length = FENNDB_TRY_IO(file->size());
  ScanRange range = log_scan_range(hr.header, length, to_end_of_file);
  return EntryScanner(std::move(file), hr.header, length, range, report_errors);
}

EngineResult<EntryScanner> EntryScanner::create_over(std::unique_ptr<File> file, ScanRange range,
                                                     bool report_errors) {
  HeaderRead hr = FENNDB_TRY(read_file_header(*file));
  const uint64_t length = FENNDB_TRY_IO(file->size());
  range.end = std::min(range.end, length);
  return EntryScanner(std::move(file), hr.header, length, range, report_errors);
}

EntryScanner::EntryScanner(std::unique_ptr<File> file, const FileHeader& h, uint64_t file_length,
                           ScanRange range, bool report_errors)
    : impl_(std::make_unique<Impl>(std::move(file))),
      file_length_(file_length),
      file_hash_length_(hash_length(h.hash_algorithm)),
      start_(range.start),
      position_(range.start),
      scan_end_(std::min(range.end, file_length)),
      report_errors_(report_errors) {}

EntryScanner::EntryScanner(EntryScanner&&) noexcept = default;
EntryScanner& EntryScanner::operator=(EntryScanner&&) noexcept = default;
EntryScanner::~EntryScanner() = default;

File& EntryScanner::file() { return impl_->file; }

ScanStep EntryScanner::next_entry() { return step(/*metadata=*/false); }
ScanStep EntryScanner::next_metadata_entry() { return step(/*metadata=*/true); }

ScanStep EntryScanner::step(bool metadata) {
  for (;;) {
    if (finished_) return std::nullopt;
    if (position_ >= scan_end_) return finish();
    const uint64_t at = position_;

    auto read = read_header(at);
    if (!read.ok()) {
      // Fewer header bytes than the file holds: the end of the log.
      if (read.error().is(EngineError::Kind::UnexpectedEof)) return finish();
      const std::string why = read.error().to_string();
      logger()->warn("Corrupt entry header at offset {}: {}. Scanning for next valid entry...", at,
                     why);
      skip(at, at);
      auto hit = find_next_valid_entry(at);
      if (!hit) {
        logger()->warn("No valid entry found after offset {}. Stopping scan.", at);
        return finish();
      }
      logger()->warn("Found next valid entry at offset {} (skipped {} bytes from {})", hit->offset,
                     hit->skipped, at);
      position_ = hit->offset;
      if (report_errors_) return error_item(at, "Corrupt header: " + why);
      continue;
    }
    EntryHeader& h = *read;
    const uint64_t hl = entry_header_length(h.hash_algorithm);
    const uint64_t parts = uint64_t{h.key_length} + h.value_length;
    // Every skip moves at least one byte on.
    const uint64_t end = at + std::max<uint64_t>(h.total_length, 1);

    if (metadata && parts + hl != h.total_length) {
      logger()->warn(
          "Corrupt entry at offset {}: key_length ({}) + value_length ({}) + header ({}) does not "
          "equal total_length ({}). Skipping.",
          at, h.key_length, h.value_length, hl, h.total_length);
      if (resync(at)) {
        return error_item(at, fmt::format("Corrupt header: key_length ({}) + value_length ({}) + "
                                          "header ({}) does not equal total_length ({})",
                                          h.key_length, h.value_length, hl, h.total_length));
      }
      continue;
    }
    if (!metadata && parts > saturating_sub(h.total_length, hl)) {
      logger()->warn(
          "Corrupt entry at offset {}: key_length ({}) + value_length ({}) exceeds total_length "
          "({}) minus header ({}). Skipping.",
          at, h.key_length, h.value_length, h.total_length, hl);
      if (resync(at)) {
        return error_item(at, fmt::format("Corrupt header: key_length ({}) + value_length ({}) "
                                          "exceeds total_length ({})",
                                          h.key_length, h.value_length, h.total_length));
      }
      continue;
    }

    // An entry that cannot be complete is a torn tail when nothing valid
    // follows it. When something does, its lengths are damaged: search on,
    // so that the entries after it are not lost.
    if (metadata && end > scan_end_) {
      const std::string reason =
          fmt::format("entry extends past scan end: {} > {}", end, scan_end_);
      skip(at, at);
      if (auto hit = find_next_valid_entry(at)) {
        logger()->warn("Corrupt entry at offset {}: {}. Scanning for next valid entry...", at,
                       reason);
        logger()->warn("Found next valid entry at offset {} (skipped {} bytes from {})",
                       hit->offset, hit->skipped, at);
        position_ = hit->offset;
        if (report_errors_) return error_item(at, reason);
        continue;
      }
      position_ = scan_end_;
      if (report_errors_) return error_item(at, reason);
      return finish();
    }
    // Checked before anything is allocated for the key or the value.
    if (at + hl + parts > file_length_) {
      const char* what = at + hl + h.key_length > file_length_ ? "key" : "value";
      const std::string eof = IoError::unexpected_eof().to_string();
      logger()->warn("IO error reading {} at offset {}: {}. Skipping entry.", what, at, eof);
      skip(at, at);
      auto hit = find_next_valid_entry(at);
      if (hit) {
        logger()->warn("Found next valid entry at offset {} (skipped {} bytes from {})",
                       hit->offset, hit->skipped, at);
      }
      position_ = hit ? hit->offset : std::max(position_, scan_end_);
      if (report_errors_) return error_item(at, fmt::format("IO error reading {}: {}", what, eof));
      continue;
    }
    // The full scan accepts a longer total_length, but never one past the
    // scan end: that length is torn.
    if (!metadata && end > scan_end_) {
      const std::string reason =
          fmt::format("entry extends past scan end: {} > {}", end, scan_end_);
      logger()->warn("Corrupt entry at offset {}: {}. Scanning for next valid entry...", at,
                     reason);
      if (resync(at)) return error_item(at, reason);
      continue;
    }

    // The whole entry in the read-ahead buffer: checked where it lies, and
    // only what the caller keeps is copied out.
    if (metadata && lean_values_) {
      // Chunk and Void values are neither read nor hashed here either.
      const bool unhashed = is_unhashed_in_metadata_scan(h.entry_type);
      const uint64_t wanted = hl + (unhashed ? h.key_length : parts);
      if (auto bytes = impl_->file.view(at, static_cast<size_t>(wanted))) {
        const ByteView key = bytes->subspan(hl, h.key_length);
        const ByteView value = unhashed ? ByteView() : bytes->subspan(hl + h.key_length, h.value_length);
        if (!unhashed && !verify_entry_hash(h, key, value)) {
          logger()->warn("Hash verification failed for metadata entry at offset {}. Skipping.", at);
          if (resync(at)) return error_item(at, "Hash verification failed");
          continue;
        }
        const bool keep = !unhashed && h.entry_type == static_cast<uint8_t>(EntryType::DeletionRecord);
        ScannedEntry entry{std::move(h), Bytes(key.begin(), key.end()), std::nullopt, at};
        if (keep) entry.value.emplace(value.begin(), value.end());
        position_ = end;
        note_good(at);
        return EngineResult<ScannedEntry>(std::move(entry));
      }
    }

    const uint32_t key_length = h.key_length;
    ScannedEntry entry{std::move(h), Bytes(key_length), std::nullopt, at};
    if (auto r = file().read_exact_at(at + hl, entry.key); !r.ok()) {
      const std::string why = r.error().to_string();
      logger()->warn("IO error reading key at offset {}: {}. Skipping entry.", at, why);
      if (resync(at)) return error_item(at, "IO error reading key: " + why);
      continue;
    }
    if (metadata && is_unhashed_in_metadata_scan(entry.header.entry_type)) {
      position_ = end;
      note_good(at);
      return EngineResult<ScannedEntry>(std::move(entry));
    }
    Bytes value(entry.header.value_length);
    if (auto r = file().read_exact_at(at + hl + entry.header.key_length, value); !r.ok()) {
      const std::string why = r.error().to_string();
      logger()->warn("IO error reading value at offset {}: {}. Skipping entry.", at, why);
      if (resync(at)) return error_item(at, "IO error reading value: " + why);
      continue;
    }
    if (!verify_entry_hash(entry.header, entry.key, value)) {
      if (metadata) {
        logger()->warn("Hash verification failed for metadata entry at offset {}. Skipping.", at);
      } else {
        logger()->warn("Hash verification failed for entry at offset {}. Skipping.", at);
      }
      if (resync(at)) return error_item(at, "Hash verification failed");
      continue;
    }
    entry.value = std::move(value);
    position_ = end;
    // Slack after the value is ignored, but a total_length may be torn: an
    // entry that starts inside the slack is not stepped over.
    if (const uint64_t parts_end = at + hl + parts; parts_end < end) {
      if (auto hit = find_next_valid_entry(parts_end - 1); hit && hit->offset < end) {
        position_ = hit->offset;
      }
    }
    note_good(at);
    return EngineResult<ScannedEntry>(std::move(entry));
  }
}

size_t EntryScanner::next_clean_run(std::vector<CleanEntry>& out, WorkerPool& workers) {
  std::vector<CleanRecord> records;
  Bytes keys;
  const size_t taken = next_clean_run(records, keys, workers);
  out.reserve(out.size() + taken);
  for (const CleanRecord& r : records) {
    const auto key = keys.begin() + static_cast<std::ptrdiff_t>(r.key_at);
    out.push_back({Bytes(key, key + r.key_length), r.offset, r.timestamp, r.value_length,
                   r.total_length, r.entry_type});
  }
  return taken;
}

size_t EntryScanner::next_clean_run(std::vector<CleanRecord>& out, Bytes& keys,
                                    WorkerPool& workers) {
  if (finished_ || position_ >= scan_end_) return 0;
  const ByteView w = impl_->file.window(position_);
  std::vector<RunSpot>& spots = impl_->spots;
  spots.clear();
  // The walk by lengths, with the metadata scan's checks, in order.
  for (size_t i = 0; w.size() - i >= kEntryFixedSize;) {
    const uint64_t at = position_ + i;
    if (at >= scan_end_) break;
    // The fixed header read where it lies, with decode_entry_fixed_part's
    // checks and nothing built for it.
    const uint8_t* p = w.data() + i;
    if (!fixed_part_is_valid(p)) break;
    const uint8_t type = p[kEntryTypeAt];
    const auto algorithm = load_le<uint16_t>(p + 7);
    if (type == static_cast<uint8_t>(EntryType::Chunk) ||
        type == static_cast<uint8_t>(EntryType::DeletionRecord)) {
      break;
    }
    const uint32_t key_length = load_le<uint32_t>(p + 11);
    const uint32_t value_length = load_le<uint32_t>(p + 15);
    const uint32_t total_length = load_le<uint32_t>(p + 27);
    const uint64_t hl = entry_header_length(algorithm);
    if (uint64_t{key_length} + value_length + hl != total_length) break;
    if (at + total_length > scan_end_ || total_length > w.size() - i) break;
    spots.push_back({i, key_length, value_length, total_length, load_le<int64_t>(p + 19),
                     algorithm, type});
    i += total_length;
  }
  if (spots.empty()) return 0;
  std::vector<uint8_t>& good = impl_->good;
  good.assign(spots.size(), 0);
  // The hashes of a stretch are computed together, several entries at a
  // time; each is compared as hash_matches would.
  auto check = [&](size_t from, size_t to) {
    std::array<Blake3Message, kChunkEntries> messages;
    std::array<size_t, kChunkEntries> which;
    std::array<Hash32, kChunkEntries> digests;
    for (size_t begin = from; begin < to; begin += kChunkEntries) {
      const size_t end = std::min(to, begin + kChunkEntries);
      size_t m = 0;
      for (size_t k = begin; k < end; ++k) {
        const RunSpot& sp = spots[k];
        if (is_unhashed_in_metadata_scan(sp.entry_type)) {
          good[k] = 1;
          continue;
        }
        if (sp.hash_algorithm != static_cast<uint16_t>(HashAlgorithm::Blake3_256)) continue;
        const size_t hl = entry_header_length(sp.hash_algorithm);
        // The type byte where the header holds it.
        messages[m] = {{w.subspan(sp.at + kEntryTypeAt, 1), w.subspan(sp.at + hl, sp.key_length),
                        w.subspan(sp.at + hl + sp.key_length, sp.value_length)}};
        which[m++] = k;
      }
      blake3_each(std::span(messages.data(), m), digests);
      for (size_t j = 0; j < m; ++j) {
        const RunSpot& sp = spots[which[j]];
        const size_t hl = entry_header_length(sp.hash_algorithm);
        const ByteView hash = w.subspan(sp.at + kEntryFixedSize, hl - kEntryFixedSize);
        good[which[j]] = std::equal(digests[j].begin(), digests[j].end(), hash.begin(), hash.end());
      }
    }
  };
  const size_t n = spots.size();
  if (n < kEntriesPerThread) {
    check(0, n);
  } else {
    // In chunks that whoever is free takes: on a busy machine the scan
    // never waits for a worker that is not free, it checks the chunks
    // itself. When the step after the run must read the file again, that
    // read is the first part, done while the hashes are checked.
    const uint64_t run_end = position_ + spots.back().at + spots.back().total_length;
    const size_t ahead = run_end < scan_end_ && impl_->file.would_refill(run_end) ? 1 : 0;
    const size_t chunks = (n + kChunkEntries - 1) / kChunkEntries;
    workers.run_in_parts(chunks + ahead, [&](size_t c) {
      if (c < ahead) return impl_->file.read_ahead(run_end);
      c -= ahead;
      check(c * kChunkEntries, std::min(n, (c + 1) * kChunkEntries));
    });
  }
  // The run ends before the first entry whose hash did not match.
  const size_t taken = static_cast<size_t>(std::find(good.begin(), good.end(), 0) - good.begin());
  if (taken == 0) return 0;
  out.reserve(out.size() + taken);
  for (size_t k = 0; k < taken; ++k) {
    const RunSpot& sp = spots[k];
    const ByteView key = w.subspan(sp.at + entry_header_length(sp.hash_algorithm), sp.key_length);
    out.push_back({position_ + sp.at, sp.timestamp, keys.size(), sp.key_length, sp.value_length,
                   sp.total_length, sp.entry_type});
    keys.insert(keys.end(), key.begin(), key.end());
  }
  note_good(position_);
  stats_.entries += taken - 1;
  position_ += spots[taken - 1].at + spots[taken - 1].total_length;
  return taken;
}

// read_entry_header through the read-ahead buffer: the same header and the
// same errors, without a copy through read_at.
EngineResult<EntryHeader> EntryScanner::read_header(uint64_t at) {
  auto fixed = impl_->file.view(at, kEntryFixedSize);
  if (!fixed) return read_entry_header(file(), at);
  EntryHeader h = FENNDB_TRY(decode_entry_fixed_part(*fixed));
  const size_t hl = entry_header_length(h.hash_algorithm);
  auto whole = impl_->file.view(at, hl);
  if (!whole) return read_entry_header(file(), at);
  h.hash.assign(whole->begin() + kEntryFixedSize, whole->end());
  return h;
}

bool EntryScanner::resync(uint64_t at) {
  skip(at, at);
  if (auto hit = find_next_valid_entry(at)) {
    logger()->warn("Found next valid entry at offset {} (skipped {} bytes from {})", hit->offset,
                   hit->skipped, at);
    position_ = hit->offset;
  } else {
    logger()->warn("No valid entry found after offset {}. Stopping scan.", at);
    position_ = std::max(position_, scan_end_);
  }
  return report_errors_;
}

void EntryScanner::reject(uint64_t at) {
  if (stats_.entries > 0) --stats_.entries;
  damage_start_ = damage_start_ ? std::min(*damage_start_, at) : at;
  position_ = at;
  finished_ = false;
  resync(at);
}

bool EntryScanner::skip(uint64_t at, uint64_t next) {
  if (!damage_start_) damage_start_ = at;
  position_ = std::max(position_, next);
  return report_errors_;
}

void EntryScanner::note_good(uint64_t at) {
  if (damage_start_) {
    ++stats_.corrupt_regions;
    stats_.corrupt_bytes += at - *damage_start_;
    stats_.damaged.push_back({*damage_start_, at});
    damage_start_.reset();
  }
  ++stats_.entries;
}

ScanStep EntryScanner::finish() {
  if (!finished_) {
    finished_ = true;
    const uint64_t limit = std::min(scan_end_, file_length_);
    const uint64_t from = damage_start_.value_or(position_);
    if (from < limit) stats_.tail = ScanTail{from, limit - from, classify_tail(from)};
  }
  return std::nullopt;
}

TailKind EntryScanner::classify_tail(uint64_t offset) {
  uint8_t head[4];
  const size_t want = static_cast<size_t>(std::min<uint64_t>(4, file_length_ - offset));
  auto got = file().read_at(offset, std::span(head, want));
  if (got.ok() && *got > 0) {
    uint8_t magic[4];
    store_le<uint32_t>(magic, kEntryMagic);
    if (std::memcmp(head, magic, *got) == 0) return TailKind::kTornEntry;
  }
  if (read_hot_tail(file(), offset, file_hash_length_)) return TailKind::kHotTail;
  return TailKind::kOther;
}

std::optional<ResyncHit> EntryScanner::find_next_valid_entry(uint64_t damaged_offset) {
  uint64_t from = saturating_add(damaged_offset, 1);
  // Window after window up to the scan end; consecutive windows overlap by
  // three bytes so that a magic across their boundary is still seen.
  while (from < scan_end_ && scan_end_ - from >= 4) {
    const uint64_t len = std::min(scan_end_ - from, kResyncWindow);
    bool more = false;
    if (auto found = search_window(from, len, more)) {
      return ResyncHit{*found, *found - damaged_offset};
    }
    if (!more) break;
    from += len - 3;
  }
  return std::nullopt;
}

std::optional<uint64_t> EntryScanner::search_window(uint64_t from, uint64_t len, bool& more) {
  Bytes& w = impl_->window;
  w.resize(static_cast<size_t>(len));
  size_t got = 0;
  while (got < w.size()) {
    auto r = file().read_at(from + got, std::span(w).subspan(got));
    if (!r.ok() || *r == 0) break;  // a failed read finds nothing more
    got += *r;
  }
  more = got == w.size();
  const uint8_t first = static_cast<uint8_t>(kEntryMagic & 0xFF);
  for (size_t i = 0; got >= 4 && i <= got - 4; ++i) {
    const void* p = std::memchr(w.data() + i, first, got - 3 - i);
    if (p == nullptr) break;
    i = static_cast<size_t>(static_cast<const uint8_t*>(p) - w.data());
    if (load_le<uint32_t>(w.data() + i) != kEntryMagic) continue;
    if (is_candidate(from + i, ByteView(w).subspan(i, got - i))) return from + i;
  }
  return std::nullopt;
}

// A magic at `offset` (with `rest` the bytes read from there) starts an entry
// worth trying when its header decodes and its total_length is not 0 and
// fits before the scan end. Lengths and hash are tested when it is read.
bool EntryScanner::is_candidate(uint64_t offset, ByteView rest) {
  uint8_t fixed[kEntryFixedSize];
  if (rest.size() >= kEntryFixedSize) {
    std::memcpy(fixed, rest.data(), kEntryFixedSize);
  } else if (!file().read_exact_at(offset, fixed).ok()) {
    return false;
  }
  auto h = decode_entry_fixed_part(ByteView(fixed, kEntryFixedSize));
  if (!h.ok()) return false;
  if (offset + entry_header_length(h->hash_algorithm) > file_length_) return false;  // no hash
  return h->total_length != 0 && h->total_length <= scan_end_ - offset;
}

EngineResult<EntryScanner> open_scanner(const std::filesystem::path& path, bool report_errors,
                                        bool to_end_of_file) {
  std::unique_ptr<File> file = FENNDB_TRY_IO(PosixFile::open(path, OpenOptions{.read = true}));
  return EntryScanner::create(std::move(file), report_errors, to_end_of_file);
}

}  // namespace fenndb::engine

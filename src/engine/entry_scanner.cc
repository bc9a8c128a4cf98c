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
#include <cstring>

#include "engine/hot_tail.h"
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

uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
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
  Result<void, IoError> write_at(uint64_t, ByteView) override { return read_only(); }
  Result<void, IoError> sync() override { return read_only(); }
  Result<uint64_t, IoError> size() override { return base_->size(); }
  Result<void, IoError> set_size(uint64_t) override { return read_only(); }

 private:
  bool holds(uint64_t offset) const {
    return offset >= data_offset_ && offset - data_offset_ < data_.size();
  }
  Result<void, IoError> refill(uint64_t offset) {
    data_.resize(kReadAhead);
    size_t got = 0;
    while (got < data_.size()) {
      auto r = base_->read_at(offset + got, std::span(data_).subspan(got));
      if (!r.ok()) {
        data_.clear();
        return std::move(r).error();
      }
      if (*r == 0) break;
      got += *r;
    }
    data_.resize(got);
    data_offset_ = offset;
    return {};
  }
  static IoError read_only() {
    return {IoErrorKind::Unsupported, "the scanner's file is read-only", 0};
  }

  std::unique_ptr<File> base_;
  Bytes data_;
  uint64_t data_offset_ = 0;
};

}  // namespace

struct EntryScanner::Impl {
  explicit Impl(std::unique_ptr<File> f) : file(std::move(f)) {}
  ReadAheadFile file;
  Bytes window;  // resynchronisation buffer, at most kResyncWindow bytes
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

    auto read = read_entry_header(file(), at);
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

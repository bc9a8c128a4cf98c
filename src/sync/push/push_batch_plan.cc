/*
 * Decides how many prepared files go into one commit, writes that commit's JSON body and predicts
 * its length. A caller asks batch_would_overflow before batch_add_file, which itself enforces no
 * limit, then batch_is_full, and finally empties the batch with take_batch_files. The running
 * totals are kept only by those functions, so one batch needs the same config throughout. Sums
 * clamp at the top of uint64_t instead of wrapping, so a huge size still compares as over a limit.
 * The media type lookup is independent of the batches.
 */
#include "sync/push/push_batch_plan.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

#include "records/json_writer.h"
#include "records/utf8.h"

namespace fenndb::sync {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // Dividing first detects the overflow before it happens; the zero test keeps the division valid.
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

// Measured by encoding the string, since escapes can make it longer than s.size().
uint64_t json_string_length(std::string_view s) {
  std::string out;
  records::append_json_string(&out, s);
  return out.size();
}

uint64_t decimal_digits(uint64_t v) {
  // Starts at 1 because 0 still prints one digit; 1000 is divided three times and gives 4.
  uint64_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

}  // namespace

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

uint64_t chunk_count(uint64_t size, uint64_t chunk_size) {
  if (size == 0) return 0;
  uint64_t c = chunk_size == 0 ? 1 : chunk_size;
  // The remainder is tested separately because size + c - 1 could wrap. 10 bytes in chunks of 4
  // give 2 + 1 = 3.
  return size / c + (size % c != 0 ? 1 : 0);
}

bool batch_would_overflow(const PushBatch& batch, const PreparedFile& file, const records::BlobConfig& config) {
  // Without this exit, a file above a limit would be refused by every batch and never leave.
  if (batch.files.empty()) return false;
  if (batch.files.size() >= kPushBatchMaxFiles) return true;
  if (saturating_add(batch.total_bytes, file.size) > kPushBatchMaxBytes) return true;
  return saturating_add(batch.total_chunks, chunk_count(file.size, config.chunk_size)) > kPushBatchMaxChunks;
}

void batch_add_file(PushBatch& batch, PreparedFile file, const records::BlobConfig& config) {
  batch.total_bytes = saturating_add(batch.total_bytes, file.size);
  batch.total_chunks = saturating_add(batch.total_chunks, chunk_count(file.size, config.chunk_size));
  // The move comes last: both totals above still read file.size.
  batch.files.push_back(std::move(file));
}

bool batch_is_full(const PushBatch& batch) {
  return batch.files.size() >= kPushBatchMaxFiles || batch.total_bytes >= kPushBatchMaxBytes ||
         batch.total_chunks >= kPushBatchMaxChunks;
}

std::vector<PreparedFile> take_batch_files(PushBatch& batch) {
  std::vector<PreparedFile> files = std::move(batch.files);
  // Moving the files out leaves the totals as they were, so the whole batch is reset.
  batch = PushBatch{};
  return files;
}

std::string commit_body_json(const std::vector<BlobCommitFile>& files) {
  std::string out;
  records::JsonWriter w(&out, records::JsonStyle::kCompact);
  w.begin_object();
  w.key("files");
  w.begin_array();
  for (const auto& f : files) {
    w.begin_object();
    w.key("path");
    w.string(f.path);
    w.key("chunks");
    w.begin_array();
    // Chunks are written in list order, and an empty list still yields "chunks":[].
    for (const auto& c : f.chunks) w.string(c);
    w.end_array();
    if (f.content_hash) {
      w.key("content_hash");
      w.string(*f.content_hash);
    }
    if (f.size) {
      w.key("size");
      w.u64(*f.size);
    }
    if (f.content_type) {
      w.key("content_type");
      w.string(*f.content_type);
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// Exact, but builds the whole body just to measure it; the estimate below avoids that.
uint64_t commit_body_bytes(const std::vector<BlobCommitFile>& files) { return commit_body_json(files).size(); }

uint64_t estimate_commit_body_bytes(const std::vector<PreparedFile>& files, const records::BlobConfig& config) {
  uint64_t total = 12;  // {"files":[]}
  uint64_t c = config.chunk_size == 0 ? 1 : config.chunk_size;
  for (const auto& f : files) {
    total = saturating_add(total, json_string_length(f.remote_path));
    // Flat allowance for field names and punctuation, which take about 60 bytes per file with
    // every field present.
    total = saturating_add(total, 160);
    // Each chunk counts 64 digits, two quotes and a comma, plus 2 for the brackets. Two chunks
    // give 136 where the body has 135, as the last has no comma.
    uint64_t chunks_list = f.size == 0 ? 2 : saturating_add(saturating_mul(67, chunk_count(f.size, c)), 2);
    total = saturating_add(total, chunks_list);
    total = saturating_add(total, saturating_add(f.content_hash.size(), 2));
    total = saturating_add(total, decimal_digits(f.size));
    if (f.content_type) total = saturating_add(total, json_string_length(*f.content_type));
  }
  return total;
}

std::optional<std::string> content_type_for_path(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // The last dot decides, so "a.tar.gz" gives "gz". A leading dot marks a hidden name, not an
  // extension, and ".." needs its own test because its last dot is at index 1. "notes." passes
  // with an empty extension and ends at the default type.
  if (name == ".." || dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  // A lossy conversion that changes the text means invalid UTF-8, which is treated as no
  // extension.
  if (records::to_utf8_lossy(ext) != ext) return std::nullopt;
  for (char& ch : ext) {
    // Every listed extension is ASCII, so ASCII lower-casing decides the lookup.
    if (static_cast<unsigned char>(ch) < 0x80) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"txt", "text/plain"}, {"htm", "text/html"}, {"html", "text/html"}, {"css", "text/css"},
      {"csv", "text/csv"}, {"md", "text/markdown"}, {"markdown", "text/markdown"}, {"py", "text/x-python"},
      {"rs", "text/x-rust"}, {"js", "application/javascript"}, {"mjs", "application/javascript"},
      {"json", "application/json"}, {"xml", "application/xml"}, {"yml", "application/yaml"},
      {"yaml", "application/yaml"}, {"toml", "application/toml"}, {"pdf", "application/pdf"},
      {"zip", "application/zip"}, {"gz", "application/gzip"}, {"tar", "application/x-tar"},
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"svg", "image/svg+xml"}, {"webp", "image/webp"}, {"mp4", "video/mp4"}, {"m4v", "video/mp4"},
      {"webm", "video/webm"}, {"ogg", "video/ogg"}, {"ogv", "video/ogg"}, {"mov", "video/quicktime"},
      {"avi", "video/x-msvideo"}, {"mkv", "video/x-matroska"}, {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},
      {"aac", "audio/aac"}, {"m4a", "audio/mp4"}, {"flac", "audio/flac"},
  };
  for (const auto& [e, type] : kTable) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace fenndb::sync

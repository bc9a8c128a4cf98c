// What one blob commit carries: the prepared files of a batch with their
// byte and chunk totals and the limits that bound them, the commit record of
// a file and the commit body with its estimate and its two size limits, and
// the content type a file is sent with.
//
//   limits: 32 files, 64 MiB, 8,192 chunks. A batch "would overflow" when a
//   file would take it OVER a limit (> bytes, > chunks, >= 32 files); it "is
//   full" once it has REACHED one (>= each). An empty batch takes any file,
//   so a file above a limit travels alone.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/server_records.h"
#include "remote/remote_client.h"

namespace fenndb::sync {

inline constexpr uint64_t kPushBatchMaxFiles = 32;
inline constexpr uint64_t kPushBatchMaxBytes = 67108864;
inline constexpr uint64_t kPushBatchMaxChunks = 8192;
inline constexpr uint64_t kSafeCommitBodyLimit = 31457280;    // what the client sends at most
inline constexpr uint64_t kServerCommitBodyLimit = 33554432;  // the server's own, only shown

struct ScannedChunks;

// One local file ready for upload, as the scan hashed it.
struct PreparedFile {
  std::filesystem::path local_path;
  std::string remote_path;
  std::string content_hash;  // 64 lower-case hex digits of the whole content
  std::optional<std::string> content_type;
  uint64_t size = 0;
  int64_t modified_ms = 0;
  // The chunks the scan's read cut, when it cut them (upload_prepare.h).
  std::shared_ptr<const ScannedChunks> scanned;
  bool operator==(const PreparedFile&) const = default;
};

struct PushBatch {
  std::vector<PreparedFile> files;
  uint64_t total_bytes = 0;
  uint64_t total_chunks = 0;
};

uint64_t saturating_add(uint64_t a, uint64_t b);
// ceil(size / chunk_size), a chunk size of 0 counting as 1; 0 for an empty file.
uint64_t chunk_count(uint64_t size, uint64_t chunk_size);

bool batch_would_overflow(const PushBatch& batch, const PreparedFile& file, const records::BlobConfig& config);
void batch_add_file(PushBatch& batch, PreparedFile file, const records::BlobConfig& config);
bool batch_is_full(const PushBatch& batch);
// The batch's files; the batch is left empty with zero totals.
std::vector<PreparedFile> take_batch_files(PushBatch& batch);

// One file of a blob commit (the remote client's record).
using BlobCommitFile = remote::BlobCommitFile;

// {"files":[{"path":..,"chunks":[..],"content_hash":..,"size":..,"content_type":..}]},
// compact; absent optionals are left out, never null.
std::string commit_body_json(const std::vector<BlobCommitFile>& files);
uint64_t commit_body_bytes(const std::vector<BlobCommitFile>& files);
// The body's length from the files' records alone (no file is read); never
// below the real length for 64-digit hashes. Saturates at 2^64-1.
uint64_t estimate_commit_body_bytes(const std::vector<PreparedFile>& files, const records::BlobConfig& config);

// The media type by extension (lower-cased), "application/octet-stream" for
// an unknown one, nullopt without an extension (Makefile, .gitignore).
std::optional<std::string> content_type_for_path(std::string_view path);

}  // namespace fenndb::sync

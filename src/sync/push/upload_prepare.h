// Reading local files for upload.
//
//   scan:     hash_local_file      whole-file BLAKE3 in 1 MiB reads
//   scan:     scan_local_file      the same read cuts chunk_size chunks too
//   planning: prepare_batch_files  take the scan's chunks while the file's
//                                  identity is unchanged, else re-read every
//                                  file of a batch on up to 4 threads, cut it
//                                  into chunk_size chunks, hash each chunk,
//                                  check size and content hash against the
//                                  scan -> BatchPlan
//   upload:   read_chunk_checked   re-read one planned chunk by offset and
//                                  length and check its hash again
//
// A plan keeps where each chunk lies, never chunk bytes. Only regular files
// are read: a file is opened without following a link and without blocking
// (a FIFO is refused, it never stalls a worker).
//
// Thread safety: pure functions of their inputs and the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/push/push_pool.h"
#include "client/client_error.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/io_error.h"
#include "records/server_records.h"
#include "remote/remote_client.h"
#include "sync/push/push_batch_plan.h"
#include "sync/sync_paths.h"

namespace fenndb::sync {

// The largest server chunk size the client accepts; each planning worker and
// each chunk upload holds buffers of this size, so a larger value is refused
// before anything is allocated.
inline constexpr uint64_t kMaxChunkSize = 64ull << 20;

// min(n, processors (4 when unknown), 4), at least 1; 0 for n = 0.
uint64_t worker_count(uint64_t n);

// BLAKE3 of prefix + chunk bytes as 64 lower-case hex digits.
inline std::string chunk_hash_hex(std::string_view prefix, ByteView chunk) {
  return remote::chunk_hash_hex(as_bytes(prefix), chunk);
}

// Opens a regular file for reading: without following a final symlink and
// without blocking on a FIFO or device (refused as "not a regular file").
// Returns the descriptor; the caller closes it.
Result<int, IoError> open_regular_file(const std::filesystem::path& path);

// A file as fstat tells it apart: equal identities at two moments mean it
// was neither written, replaced nor resized between them, as far as its
// clocks tell (the chunk upload still checks every byte it sends).
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of `path` itself (a link is not followed); none when it is
// gone or not a regular file.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// The chunk hashes of a file as one read cut them, with the chunking used
// and the identity the file kept through that read.
struct ScannedChunks {
  FileIdentity identity;
  uint64_t chunk_size = 0;
  std::string prefix;
  std::vector<std::string> hashes;  // in file order
};

struct FileDigest {
  std::string content_hash;
  uint64_t size = 0;
  std::shared_ptr<const ScannedChunks> chunks;  // scan_local_file only
};
// Errors: "failed to open {}: {}" or "failed to read {}: {}".
Result<FileDigest, std::string> hash_local_file(const std::filesystem::path& path);
// As hash_local_file, cutting the chunks of `config` in the same read; they
// are kept when the file's identity held from open to end, so that the
// planning need not read the file again while it stays the same.
Result<FileDigest, std::string> scan_local_file(const std::filesystem::path& path, const records::BlobConfig& config,
                                                bool may_use_helpers = false);
// Whether a pass of `n` files may give each of its workers two hashing
// helpers within the worker cap: a batch or scan of one large file.
bool helpers_fit(uint64_t n);

struct ChunkSource {
  std::string hash;
  std::filesystem::path local_path;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const ChunkSource&) const = default;
};

struct BatchPlan {
  std::vector<BlobCommitFile> files;           // in input order
  std::vector<std::string> chunk_hashes;       // distinct, by first appearance
  std::map<std::string, ChunkSource> sources;  // first appearance of each
};

// Errors: "failed to open/read {}: {}", or "file changed while preparing
// upload for {}: expected size/hash {}:{}, got {}:{}".
struct PreparedUpload {
  BlobCommitFile commit;
  std::vector<ChunkSource> sources;  // in file order
};
// With `may_use_helper`, a file of several chunks has its chunk hashes
// computed on a second thread beside the whole-file hash. A file whose
// scanned chunks match `config` and whose identity is still the scanned one
// is planned from them without a read.
Result<PreparedUpload, std::string> prepare_upload_file(const PreparedFile& file, const records::BlobConfig& config,
                                                        bool may_use_helper = false);
// The first failing file in input order decides the error. The slices run on
// `workers` when given (a pass's threads), else on threads of their own.
Result<BatchPlan, std::string> prepare_batch_files(const std::vector<PreparedFile>& files,
                                                   const records::BlobConfig& config,
                                                   WorkerThreads* workers = nullptr);

// Io errors: the system's, "failed to fill whole buffer" for a file that
// became shorter, "file changed while reading chunk {} at offset {}:
// expected {}, got {}" for other bytes.
client::ClientResult<Bytes> read_chunk_checked(const ChunkSource& source, std::string_view prefix);
// The same bytes as text, ready to be a request body.
client::ClientResult<std::string> read_chunk_checked_text(const ChunkSource& source, std::string_view prefix);

// A chunk size above kMaxChunkSize, refused with a clear message.
std::optional<client::ClientError> check_chunk_size(const records::BlobConfig& config);

// Tests only: when not 0, each read of a local file here hands out at most
// this many bytes, as a network or FUSE file system may. Process-wide.
void TEST_set_upload_read_limit(size_t bytes);

}  // namespace fenndb::sync

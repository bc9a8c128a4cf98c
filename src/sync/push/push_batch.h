// One batch to the server.
//
//   estimate commit body --(> 30 MiB)--> direct streamed upload, file by file
//        |
//   plan (re-read, chunk, hash; up to 4 threads)
//        |-- exact body > 30 MiB --> direct streamed upload
//   blob check (distinct hashes, groups of 512, one request at a time)
//   chunk upload (only the needed ones, re-read and re-checked, 5 in flight)
//   blob commit (one request for every file)
//
// Nothing here writes sync metadata or classifies errors: the driver
// (push_driver.h) does. Every failure ends the batch with its ClientError.
//
// Thread safety: one call runs on the caller's thread (its planning and chunk
// uploads on the pass's WorkerThreads when given, else on threads of its own).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/client_error.h"
#include "sync/push/push_batch_plan.h"
#include "sync/push/push_format.h"
#include "sync/push/push_pool.h"
#include "sync/push/push_progress.h"
#include "sync/push/push_server.h"
#include "sync/push/upload_prepare.h"

namespace fenndb::sync {

inline constexpr size_t kBlobCheckGroupSize = 512;
inline constexpr size_t kChunkUploadsInFlight = 5;
inline constexpr size_t kDirectUploadReadSize = 4096;
inline constexpr std::chrono::seconds kDirectUploadProgressInterval{30};

// Where a batch's progress percentages come from.
struct BatchProgress {
  const PushReporter* reporter = nullptr;
  uint64_t position = 0;
  uint64_t total = 0;
};

// Asked right before a commit, and before each direct upload, with the
// files about to go; answers the remote paths that must not go now. An
// error ends the batch.
using CommitGuard =
    std::function<client::ClientResult<std::set<std::string>>(const std::vector<PreparedFile>& files)>;

// The joined answers of one check request per group of 512, in order.
client::ClientResult<records::BlobCheckResponse> blob_check_all(PushServer& server,
                                                                 const std::vector<std::string>& hashes);

struct ChunkUploadTally {
  uint64_t needed = 0;  // distinct needed hashes
  uint64_t planned_bytes = 0;
  uint64_t uploaded_chunks = 0;
  uint64_t uploaded_bytes = 0;
};
// Stores the needed chunks of `sources`, at most five at a time; the first
// failure ends it. `on_milestone` runs after the first, every hundredth and
// the last stored chunk.
client::ClientResult<ChunkUploadTally> upload_chunk_batch(
    const std::vector<std::string>& needed, const std::map<std::string, ChunkSource>& sources,
    PushServer& server, const std::string& prefix,
    const std::function<void(const ChunkUploadTally&)>& on_milestone = {}, WorkerThreads* workers = nullptr);

client::ClientResult<PushBatchStats> push_batch_direct_upload(PushServer& server,
                                                              const std::vector<PreparedFile>& files,
                                                              const BatchProgress& progress,
                                                              uint64_t commit_body_size,
                                                              const CommitGuard& guard = {});

client::ClientResult<PushBatchStats> push_batch(PushServer& server, const records::BlobConfig& config,
                                                const std::vector<PreparedFile>& files,
                                                const BatchProgress& progress, const CommitGuard& guard = {},
                                                WorkerThreads* workers = nullptr);

}  // namespace fenndb::sync

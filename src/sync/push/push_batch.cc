/*
 * Sends one batch of prepared files, either as chunks followed by a single commit or, when the
 * commit body would be too large, as one streamed upload per file. The size is judged twice, first
 * from an estimate and then from the finished plan, and both tests come before anything is sent.
 * On the chunk path the order is fixed: check, upload, guard, commit, so a failed upload never
 * reaches the commit. On the streamed path the guard is asked before each file, and the bytes are
 * hashed as they leave. The timings and counts of either path end up in the returned stats.
 */
#include "sync/push/push_batch.h"

#include <atomic>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "platform/blake3.h"
#include "platform/log.h"
#include "sync/push/push_pool.h"
#include "sync/push/push_progress.h"

namespace fenndb::sync {
namespace {

using client::ClientError;
using client::ClientResult;
using Clock = std::chrono::steady_clock;

uint64_t ms_since(Clock::time_point t) { return elapsed_ms(t); }

struct ChunkJob {
  ChunkSource source;
};
using ChunkOutcome = ClientResult<std::pair<std::string, uint64_t>>;

// Runs on a pool worker, once per chunk. A failed read leaves through FENNDB_TRY before anything
// is sent.
ChunkOutcome upload_one_chunk(PushServer& server, const std::string& prefix, const ChunkSource& source) {
  auto bytes = std::make_shared<const std::string>(FENNDB_TRY(read_chunk_checked_text(source, prefix)));
  // Taken before the move below, which gives the buffer away.
  const uint64_t length = bytes->size();
  auto started = Clock::now();
  auto sent = server.upload_chunk_body(source.hash, std::move(bytes));
  // Logged before the result is looked at, so a slow upload that failed is timed too.
  log_slow_push("upload_chunk_batch", source.hash, Clock::now() - started, std::nullopt, std::nullopt);
  if (!sent) return sent.error();
  return std::pair<std::string, uint64_t>(source.hash, length);
}

}  // namespace

// Splits the hashes into consecutive groups: 1300 hashes make requests of 512, 512 and 276. An
// empty list makes no request and gives an empty answer. If one group fails, the answers already
// joined are dropped and the error is returned.
ClientResult<records::BlobCheckResponse> blob_check_all(PushServer& server, const std::vector<std::string>& hashes) {
  records::BlobCheckResponse merged;
  for (size_t i = 0; i < hashes.size(); i += kBlobCheckGroupSize) {
    std::vector<std::string> group(hashes.begin() + static_cast<ptrdiff_t>(i),
                                   hashes.begin() + static_cast<ptrdiff_t>(std::min(hashes.size(), i + kBlobCheckGroupSize)));
    records::BlobCheckResponse part = FENNDB_TRY(server.blob_check(group));
    merged.have.insert(merged.have.end(), part.have.begin(), part.have.end());
    merged.needed.insert(merged.needed.end(), part.needed.begin(), part.needed.end());
  }
  return merged;
}

ClientResult<ChunkUploadTally> upload_chunk_batch(const std::vector<std::string>& needed,
                                                  const std::map<std::string, ChunkSource>& sources,
                                                  PushServer& server, const std::string& prefix,
                                                  const std::function<void(const ChunkUploadTally&)>& on_milestone,
                                                  WorkerThreads* workers) {
  // The set removes repeats, so a hash named twice in the server's answer counts once in the
  // tally.
  std::set<std::string> wanted(needed.begin(), needed.end());
  ChunkUploadTally tally;
  tally.needed = wanted.size();
  std::vector<const ChunkSource*> selected;
  // The map holds one source per hash, so a chunk shared by several files is selected, and sent,
  // only once.
  for (const auto& [hash, src] : sources) {
    if (wanted.contains(hash)) {
      selected.push_back(&src);
      tally.planned_bytes = saturating_add(tally.planned_bytes, src.length);
    }
  }
  // Also keeps the pool below from being made with a width of zero.
  if (selected.empty()) return tally;
  // No wider than the work: three chunks get three slots, fifty get five. The task holds server
  // and prefix by reference, so both must outlive the pool.
  BoundedPool<const ChunkSource*, ChunkOutcome> pool(
      std::min(kChunkUploadsInFlight, selected.size()),
      [&server, &prefix](const ChunkSource* src) { return upload_one_chunk(server, prefix, *src); }, workers);
  size_t next = 0;
  // Fills the free slots, then takes one outcome, until nothing is left to start or to wait for.
  // Since the pool has at least one slot, something is in flight whenever next() is called.
  while (next < selected.size() || pool.in_flight() > 0) {
    while (next < selected.size() && pool.has_free_slot()) pool.start(selected[next++]);
    ChunkOutcome outcome = pool.next();
    // The first failure ends the stage; chunks not started are never read.
    if (!outcome) return outcome.error();
    ++tally.uploaded_chunks;
    tally.uploaded_bytes = saturating_add(tally.uploaded_bytes, outcome->second);
    // With 250 needed chunks the milestones fall at 1, 100, 200 and 250.
    if (tally.uploaded_chunks == 1 || tally.uploaded_chunks % 100 == 0 || tally.uploaded_chunks == tally.needed) {
      push_log()->info("push batch chunk progress: uploaded {}/{} needed chunks", tally.uploaded_chunks, tally.needed);
      if (on_milestone) on_milestone(tally);
    } else {
      push_log()->debug("uploaded batch chunk {}", outcome->first);
    }
  }
  return tally;
}

// Sends the files one after another on the calling thread, with no chunk check and no commit. A
// file the guard holds back is skipped, while a failure to open, read or send ends the batch at
// that file.
ClientResult<PushBatchStats> push_batch_direct_upload(PushServer& server, const std::vector<PreparedFile>& files,
                                                      const BatchProgress& progress, uint64_t commit_body_size,
                                                      const CommitGuard& guard) {
  std::vector<std::string> held_back;
  // Remote path to the hash of the bytes that really went out, for files that no longer match
  // their scan.
  std::map<std::string, std::string> changed;
  auto batch_start = Clock::now();
  auto upload_start = Clock::now();
  uint64_t file_bytes = 0;
  for (const auto& f : files) file_bytes = saturating_add(file_bytes, f.size);
  uint64_t uploaded = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const PreparedFile& f = files[i];
    // Asked with a list of just this file, right before it is opened, because the uploads ahead of
    // it may have taken long. A non-empty answer holds the file back.
    if (guard && !FENNDB_TRY(guard({f})).empty()) {
      held_back.push_back(f.remote_path);
      continue;
    }
    auto file_start = Clock::now();
    auto opened = open_regular_file(f.local_path);
    if (!opened) return ClientError::io(opened.error());
    int fd = *opened;
    if (progress.reporter) {
      log_push_activity(*progress.reporter, "progress",
                        "Directly uploading " + f.remote_path + std::string(kTextJoin) + format_bytes(f.size, true) +
                            std::string(kTextJoin) + "blob commit manifest would be " +
                            format_bytes(commit_body_size, false),
                        0, uploaded, ms_since(batch_start),
                        direct_upload_percent(progress.position, progress.total, files.size(), i, 0, f.size));
    }
    std::atomic<uint64_t> sent{0};
    Blake3 streamed;
    auto next_tick = Clock::now() + kDirectUploadProgressInterval;
    // The reader captures this round's descriptor, counter and hasher by reference, so it must not
    // be called once upload_file_stream has returned.
    BodyReader body = [&](std::span<uint8_t> buf) -> ClientResult<size_t> {
      // The progress report rides on the body's reads: at most one per interval.
      if (Clock::now() >= next_tick) {
        // A file that grew since the scan can send more than its scanned size; the cap keeps the
        // report from passing the total.
        uint64_t s = std::min<uint64_t>(sent.load(), f.size);
        push_log()->info("direct file upload progress: {} sent {}/{}", f.remote_path, s, f.size);
        if (progress.reporter) {
          log_push_activity(*progress.reporter, "progress",
                            "Directly uploading " + f.remote_path + std::string(kTextJoin) +
                                format_bytes(s, false) + " of " + format_bytes(f.size, true) + " sent",
                            0, saturating_add(uploaded, s), ms_since(batch_start),
                            direct_upload_percent(progress.position, progress.total, files.size(), i, s, f.size));
        }
        next_tick = Clock::now() + kDirectUploadProgressInterval;
      }
      size_t want = std::min(buf.size(), kDirectUploadReadSize);
      // Only an interrupted read is tried again. A read of 0 bytes is the end of the file and is
      // handed on as 0. Reading goes on to that end, not to the scanned size.
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), want);
        if (n >= 0) {
          // Count and hash cover exactly the bytes handed over, which is what the comparison after
          // the upload relies on.
          sent += static_cast<uint64_t>(n);
          streamed.update(ByteView(buf.data(), static_cast<size_t>(n)));
          return static_cast<size_t>(n);
        }
        if (errno != EINTR) return ClientError::io(IoError::from_errno(errno));
      }
    };
    // The descriptor is closed before the result is tested, so a failed upload releases it as
    // well.
    auto r = server.upload_file_stream(f.remote_path, f.content_type, body);
    ::close(fd);
    if (!r) return r.error();
    // The file may have changed while it was read: what went out is only
    // recorded when it is what the scan hashed.
    const Hash32 digest = streamed.finalize();
    std::string sent_hash = to_hex(ByteView(digest.data(), digest.size()));
    // A file scanned at 100 bytes that sent 120 fails the size test; one rewritten at equal length
    // fails the hash test. Neither ends the batch: the file is listed as changed and the next one
    // follows.
    if (sent.load() != f.size || sent_hash != f.content_hash) {
      push_log()->warn("{} changed while it was uploaded; it is sent again by a later pass", f.remote_path);
      changed.emplace(f.remote_path, std::move(sent_hash));
    }
    uploaded = saturating_add(uploaded, f.size);
    push_log()->info("direct file upload completed: {} bytes={}, duration_ms={}", f.remote_path, f.size,
                   ms_since(file_start));
  }
  push_log()->info("push batch streamed via direct file upload: files={}, uploaded_bytes={}, upload_ms={}, "
                 "commit_body_bytes={}",
                 files.size(), uploaded, ms_since(upload_start), commit_body_size);
  PushBatchStats stats;
  stats.files = files.size();
  stats.file_bytes = file_bytes;
  stats.uploaded_bytes = uploaded;
  stats.upload_ms = ms_since(batch_start);
  stats.total_ms = ms_since(batch_start);
  // Tells the caller which path was taken; the check, chunk and commit figures keep their initial
  // values here.
  stats.direct_upload = true;
  stats.held_back = std::move(held_back);
  stats.changed_while_sent = std::move(changed);
  return stats;
}

ClientResult<PushBatchStats> push_batch(PushServer& server, const records::BlobConfig& config,
                                        const std::vector<PreparedFile>& files, const BatchProgress& progress,
                                        const CommitGuard& guard, WorkerThreads* workers) {
  // An empty batch succeeds with default stats and makes no request.
  if (files.empty()) return PushBatchStats{};
  auto start = Clock::now();
  uint64_t file_bytes = 0;
  for (const auto& f : files) file_bytes = saturating_add(file_bytes, f.size);
  // Tested before planning because planning reads and hashes every file, work the streamed path
  // would not use. A body of exactly the limit still goes by commit.
  uint64_t estimate = estimate_commit_body_bytes(files, config);
  if (estimate > kSafeCommitBodyLimit) {
    push_log()->warn("push batch using direct file upload because estimated blob commit body is {} bytes, above "
                   "safe limit {} bytes (server limit {} bytes)",
                   estimate, kSafeCommitBodyLimit, kServerCommitBodyLimit);
    return push_batch_direct_upload(server, files, progress, estimate, guard);
  }
  auto planned = prepare_batch_files(files, config, workers);
  if (!planned) return ClientError::io(planned.error());
  BatchPlan plan = std::move(*planned);
  // The estimate may have been too low, so the real body is measured as well. Nothing has been
  // sent yet, so changing to the streamed path leaves nothing half done.
  uint64_t body_size = commit_body_bytes(plan.files);
  if (body_size > kSafeCommitBodyLimit) {
    push_log()->warn("push batch using direct file upload because blob commit body is {} bytes, above safe limit {} "
                   "bytes (server limit {} bytes)",
                   body_size, kSafeCommitBodyLimit, kServerCommitBodyLimit);
    return push_batch_direct_upload(server, files, progress, body_size, guard);
  }
  PushBatchStats stats;
  stats.files = files.size();
  stats.file_bytes = file_bytes;
  stats.checked_chunks = plan.chunk_hashes.size();
  std::vector<std::string> needed;
  // A batch without chunks skips the check and leaves needed empty; the upload step then returns
  // at once and the commit still goes out.
  if (!plan.chunk_hashes.empty()) {
    auto check_start = Clock::now();
    auto checked = blob_check_all(server, plan.chunk_hashes);
    // Logged ahead of the error test; a failed check has no needed count to report.
    log_slow_push("blob_check_batch", "batch", Clock::now() - check_start, plan.chunk_hashes.size(),
                  checked ? std::optional<uint64_t>(checked->needed.size()) : std::nullopt);
    stats.check_ms = ms_since(check_start);
    if (!checked) return checked.error();
    needed = std::move(checked->needed);
  }
  auto upload_start = Clock::now();
  auto milestone = [&](const ChunkUploadTally& t) {
    if (!progress.reporter) return;
    log_push_activity(*progress.reporter, "progress",
                      "Uploading batch chunks: " + format_count(t.uploaded_chunks) + " of " + format_count(t.needed) +
                          std::string(kTextJoin) + format_bytes(t.uploaded_bytes, false) + " sent",
                      0, t.uploaded_bytes, ms_since(start),
                      chunk_upload_percent(progress.position, progress.total, t.uploaded_chunks, t.needed));
  };
  // Must finish before the commit. The first failed chunk returns from here, so no commit is sent
  // for a batch with chunks missing.
  ChunkUploadTally tally =
      FENNDB_TRY(upload_chunk_batch(needed, plan.sources, server, config.chunk_hash_prefix, milestone, workers));
  stats.upload_ms = ms_since(upload_start);
  stats.uploaded_chunks = tally.uploaded_chunks;
  stats.uploaded_bytes = tally.planned_bytes;
  if (progress.reporter) {
    log_push_activity(*progress.reporter, "progress",
                      batch_progress_text(stats.files, file_bytes, stats.checked_chunks, tally.uploaded_chunks,
                                          tally.uploaded_bytes),
                      0, tally.uploaded_bytes, ms_since(start), percent_of(progress.position, progress.total));
  }
  // Asked only now, after the uploads, so that the answer is as fresh as possible when the commit
  // goes out. An error from the guard ends the batch uncommitted.
  if (guard) {
    const std::set<std::string> held = FENNDB_TRY(guard(files));
    if (!held.empty()) {
      // Held files leave the commit by their remote path, while the rest still go: three files
      // with one held commit two. Chunks already uploaded for a held file are not taken back.
      std::erase_if(plan.files, [&](const BlobCommitFile& c) { return held.contains(c.path); });
      stats.held_back.assign(held.begin(), held.end());
      // With every file held there is nothing to commit, so the batch ends as a success without
      // sending an empty request.
      if (plan.files.empty()) {
        stats.total_ms = ms_since(start);
        return stats;
      }
    }
  }
  auto commit_start = Clock::now();
  // Built from plan.files after the removal above; building it earlier would commit the held files
  // too.
  auto committed = server.blob_commit(commit_body_json(plan.files));
  stats.commit_ms = ms_since(commit_start);
  log_slow_push_batch("blob_commit_batch", "batch", Clock::now() - commit_start, stats.files, stats.checked_chunks,
                      file_bytes);
  if (!committed) return committed.error();
  push_log()->info("push batch committed: files={}, checked_chunks={}, uploaded_chunks={}, uploaded_bytes={}, "
                 "check_ms={}, upload_ms={}, commit_ms={}",
                 stats.files, stats.checked_chunks, stats.uploaded_chunks, stats.uploaded_bytes, stats.check_ms,
                 stats.upload_ms, stats.commit_ms);
  stats.total_ms = ms_since(start);
  return stats;
}

}  // namespace fenndb::sync

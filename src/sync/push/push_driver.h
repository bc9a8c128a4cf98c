// The batched push driver: sends one PushBatch through push_batch and
// decides what a failure means.
//
//   transient (server unavailable)     -> deferred: the same error ends the pass
//   401 / 429 / expired token          -> aborted with a Server error
//   anything else                      -> each file again alone; a file that
//                                         fails alone is counted and skipped
//                                         (a 403 one is recorded as synced so
//                                         later passes leave it alone)
//
// Right before each commit the server's changes are asked for (when the
// pass has them): a file whose server copy is a version neither recorded
// nor local is not committed; the local version moves aside under a
// conflict name, and the next pull brings the server's into place. After
// the commit, a server version written inside that window and replaced by
// it is found in the path's history (one request per committed file, five
// at a time) and put back the same way (push_replaced_versions.h).
//
// Files that reached the server get a synced FileSyncMeta in the pass's map
// and completion list, which is written in one state batch per call.
//
// A pass with a PushPipeline keeps one batch going while it queues the
// next: batch N+1 is read, checked and uploaded while N commits; N+1
// commits only once N is settled, so a failure of N ends the pass before
// anything after it is committed or recorded. The records of settled
// batches are written on a thread of their own, gathered while a write
// runs; a failed write ends the pass at its next batch or at its end.
//
// Thread safety: runs on the pass's thread; the tally is the pass's own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/client_error.h"
#include "records/state_records.h"
#include "sync/push/push_batch.h"
#include "sync/push/push_records.h"
#include "sync/push/push_server.h"
#include "sync/push/push_server_versions.h"

namespace fenndb::sync {

bool is_transient_error(const client::ClientError& e);
bool is_unrecoverable_remote_error(const client::ClientError& e);

// What a pass lends the driver: its counters, failure texts, records by
// remote path and the completion list waiting for one write.
struct PushTally {
  uint64_t files_pushed = 0;
  uint64_t files_skipped = 0;
  uint64_t files_failed = 0;
  uint64_t files_deleted = 0;
  uint64_t total_bytes = 0;
  std::vector<std::string> errors;
  PushRecords metas;
  std::vector<records::FileSyncMeta> completion;
};

// Files a pass put on the server, waiting to be noted for the next pull.
// The note is one document holding every file pushed since the pull's
// checkpoint, so it is written when the waiting files are as many as those
// already noted (at least kNoteAtLeast): its bytes grow with the pass, not
// with the pass times its batches.
inline constexpr size_t kPassWorkerThreads = 5;

struct PushedNotes {
  static constexpr size_t kNoteAtLeast = 256;
  std::vector<records::PushedFile> waiting;
  size_t noted = 0;  // by this pass
};

// One batch of a pass on the wire while the pass queues the next: the
// batch's stages and history checks run on a thread of their own, and it is
// settled (recorded, counted, or deferred, aborted or isolated) by the next
// push_batched or by finish_batches, before anything after it commits. A
// pipeline dropped with a batch out waits for it and records nothing of it;
// the records it was given are written before it is gone.
// Thread safety: the pass's thread.
class PushPipeline {
 public:
  PushPipeline();
  ~PushPipeline();
  PushPipeline(const PushPipeline&) = delete;
  PushPipeline& operator=(const PushPipeline&) = delete;

  // The state the pass is to use from now on: `state` under a lock it
  // shares with the writer that takes the settled batches' records off the
  // pass's thread. REQUIRES: `state` outlives the pipeline.
  PushState* write_through(PushState& state, const std::string& rel_id);

  struct Batch;
  struct Writer;
  std::unique_ptr<Batch> in_flight_;
  std::unique_ptr<Writer> writer_;
};

// The services of one pass. REQUIRES: all outlive the pass.
struct PushContext {
  std::string relationship_id;
  const PushReporter* reporter = nullptr;
  PushServer* server = nullptr;
  PushState* state = nullptr;
  records::BlobConfig config;
  // The server's changes since the checkpoint; null when not compared.
  ServerVersions* changes = nullptr;
  // Null: each note is written at once.
  PushedNotes* notes = nullptr;
  // The pass's threads for planning, chunk uploads and history checks
  // (the stages of a batch run one after the other, so the widest of them
  // sets the count; a pipelined pass's two batches share them); null: each
  // batch starts its own.
  LazyWorkers* workers = nullptr;
  // Null: each batch is settled before push_batched returns.
  PushPipeline* pipeline = nullptr;
};

records::FileSyncMeta synced_meta_from_prepared(const PreparedFile& file);

// Notes files this pass put on the server for the next pull; a failure is
// logged, the push goes on.
void note_pushed(const PushContext& ctx, const std::vector<records::PushedFile>& files);
// Writes the notes still waiting; the pass calls it once it ends, however
// it ends.
void flush_pushed_notes(const PushContext& ctx);

// Writes the list once (the last record of each path), leaving it empty.
client::ClientResult<void> flush_completion_batch(PushState& state, const std::string& rel_id,
                                                  std::vector<records::FileSyncMeta>& completion);

// With a pipeline, the batch leaves and the one before it is settled; its
// failure is this call's.
client::ClientResult<void> push_batched(const PushContext& ctx, uint64_t position, uint64_t total, PushBatch& batch,
                                        PushTally& tally);
// Settles the batch still out, if any, and writes the completion list (and
// waits for the pipeline's writer).
client::ClientResult<void> finish_batches(const PushContext& ctx, PushTally& tally);

}  // namespace fenndb::sync

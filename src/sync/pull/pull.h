// One pull pass of one sync relationship: the server's changes since the
// root hash the last pass reached, brought into the local folder.
//
//   blob_config ──► sync_diff(since) ──► ledger ──► deletions ──► select ──► plan ──► fetch ──► assemble ──► links ──► ledger, checkpoint
//                   (whole tree once    (sweep                   (roots,    (local    (windows   (temp file,
//                    when the server     after a                  filter,    chunks,   under a    verify,
//                    refuses the root)   crash)                   mapping,   needs)    byte       fsync,
//                                                                 folder in            budget)    conflict copy,
//                                                                 the way)                        rename, fsync
//                                                                                                 folder, record)
//
// Stages live in pull_select (which changes, where they go), pull_assemble
// (local chunk reuse, fetch, temp file and rename), pull_deletes (remote
// deletions and links) and pull_failures (failures across passes, the
// ledger); this file holds the spine. Deletions come first so that a folder
// the server replaced by a file is empty before the file comes.
//
// Promises to the user:
// - A pulled file appears only whole: it is written to a temporary file
//   beside the target (pull_temp.h) and its content hash checked against the server's;
//   then, for a group of such files at once, their bytes are forced to disk,
//   each is swapped with its target (whose old copy goes only when it holds
//   a synced version), the renames are forced to disk, and only then are
//   they recorded.
// - Every fetched chunk is checked against its name and every reused local
//   chunk is hashed again before it is written.
// - A local file whose content differs from its record (or that has no
//   record and differs from the server's version) is never overwritten or
//   deleted: it is kept as "name (conflict YYYY-MM-DD HHMMSS).ext" beside the
//   pulled file, or left in place for a deletion, with a warning. The file
//   is looked at for the last time once it is out of the user's way, so a
//   write that lands meanwhile is kept too.
// - Nothing is written, renamed or removed through a symbolic link inside
//   the folder; server paths outside the relationship's root, with ".." or
//   NUL, are never mapped into the folder.
// - The checkpoint advances only when every change was applied or failed
//   for good (a refused path, an unsupported link, a standing error); after
//   a failure that may pass (a chunk fetch, an assembly, a folder, a
//   deletion) it stays, so the next pass lists the change again. A path
//   that fails in a way that cannot heal (a name too long, a refused
//   permission, a file or folder in the way), or on three passes in a row,
//   becomes a standing error of that path instead: listed on every pass
//   until it is applied, tried again whenever the server lists the path.
// - No temporary file outlives its pass; those of a pass cut short by a
//   crash are removed by the next pass.
// - Memory is bounded by PullOptions::fetch_budget_bytes (plus the answers
//   being read and one file's chunk map), whatever the size of the pass.
//
// Thread safety: a pass runs on the calling thread and blocks; run it on the
// blocking pool. Two passes of the same relationship must not overlap (the
// runner guarantees it).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/client_error.h"
#include "platform/file.h"
#include "platform/rooted_dir.h"
#include "records/config_records.h"
#include "sync/pull/pull_ports.h"

namespace fenndb::sync {

// The counters of one pass. The JSON form of the local API carries the
// first eight fields under their names.
struct PullResult {
  uint64_t files_pulled = 0;
  uint64_t files_skipped = 0;
  uint64_t files_failed = 0;
  uint64_t files_deleted = 0;
  uint64_t symlinks_pulled = 0;  // links are never created locally: always 0
  uint64_t total_bytes = 0;
  uint64_t duration_ms = 0;
  std::vector<std::string> errors;
  // Local files kept aside as conflict copies (or kept from a deletion).
  uint64_t conflicts = 0;
  // False when a failure that may pass held the checkpoint back.
  bool checkpoint_advanced = false;
};

// The JSON object the trigger and force-resync routes send: the first eight
// fields under their names, in declaration order.
nlohmann::ordered_json pull_result_to_json(const PullResult& result);

// Test hooks, named as such; empty in production.
struct PullHooks {
  // Wraps each temporary file as it is opened (fault injection, op order).
  std::function<std::unique_ptr<File>(std::unique_ptr<File>)> TEST_wrap_temp_file;
  // Called right before a temporary file is renamed over its target.
  std::function<void(const std::filesystem::path& target)> TEST_before_rename;
  // Called when a local file the server deleted was found to hold what was
  // last synced, right before it is removed.
  std::function<void(const std::filesystem::path& target)> TEST_before_delete;
  // Called at each of the two flushes of a group (the temporary files'
  // bytes, then the folders' renames), before it; an error stands for a
  // failed flush of every entry of that step.
  std::function<Result<void, IoError>(const Dir& folder)> TEST_barrier;
};

struct PullOptions {
  // Chunk bytes held in memory at once; a window of chunks is fetched, its
  // files assembled, and the window dropped before the next.
  uint64_t fetch_budget_bytes = 64ull << 20;
  // Chunk bytes asked for in one request, besides the count limit. A
  // window's requests go out as many at once as the server takes
  // (PullServer::chunk_requests_at_once), so that many answers are read at
  // a time, each at most about 4/3 of this as text.
  uint64_t request_max_bytes = 16ull << 20;
  size_t request_max_hashes = 2000;
  // The next window is fetched while the one before is written (each in
  // half the budget). Off: one window after the other, for tests whose
  // hooks act between the writing of one window and the fetch of the next.
  bool fetch_ahead = true;
  // With fetch-ahead, files go in place while the next are written, and
  // their records are stored in batches of this many (the rest at the end):
  // one write touches fewer buckets per record the more it holds.
  size_t record_batch_files = 4096;
  // The largest chunk_size accepted from a server; a larger one ends the
  // pass before anything is fetched.
  uint64_t max_chunk_size = 64ull << 20;
  // When set, ends the pass early: looked at before each window of files
  // (a file in progress is dropped, none half applied) and before the
  // deletions; the pass then fails with "sync stopped" and its checkpoint
  // stays.
  const std::atomic<bool>* stop = nullptr;
  PullHooks hooks;
};

// Runs one pass. Ends with an error only when the chunking parameters, the
// local folder, the diff or the checkpoint write fail; a failure of one
// change is counted and listed in `errors`, and the pass goes on.
client::ClientResult<PullResult> pull_relationship(PullServer& server, PullState& state,
                                                   const records::SyncRelationship& relationship,
                                                   const std::vector<records::SyncRelationship>& all,
                                                   const PullOptions& options = {});

}  // namespace fenndb::sync

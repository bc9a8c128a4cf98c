#include "sync/push/push_driver.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/log.h"
#include "platform/rooted_dir.h"
#include "sync/conflict_name.h"
#include "sync/push/push_pool.h"
#include "sync/push/push_progress.h"
#include "sync/push/push_replaced_versions.h"
#include "sync/sync_paths.h"

namespace fenndb::sync {
namespace {

using client::ClientError;
using client::ClientResult;
using Kind = client::ClientError::Kind;

constexpr size_t kHistoryChecksInFlight = 5;

WorkerThreads* pass_workers(const PushContext& ctx) { return ctx.workers ? ctx.workers->get() : nullptr; }

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

// One file that failed on its own: deferral and abort end the isolation,
// anything else is counted and the isolation goes on.
ClientResult<void> log_push_upload_error(const PushContext& ctx, const PreparedFile& file, ClientError error,
                                         PushTally& tally) {
  if (is_transient_error(error)) {
    push_log()->warn("push deferred while uploading {}; remote is temporarily unavailable: {}", file.remote_path,
                   error.display());
    return error;
  }
  if (is_unrecoverable_remote_error(error)) {
    return ClientError::server("push aborted after unrecoverable remote auth/rate-limit error at " +
                               file.remote_path + ": " + error.display());
  }
  std::string message = "failed to upload " + file.remote_path + ": " + error.display();
  bool forbidden = message.find("403 Forbidden") != std::string::npos ||
                   (error.is(Kind::UpstreamRejected) && error.status() == 403);
  push_log()->warn("{}", message);
  tally.errors.push_back(message);
  ++tally.files_failed;
  if (forbidden) {
    // Later passes leave the refused file alone until it changes.
    (void)ctx.state->save_file_metas(ctx.relationship_id, {synced_meta_from_prepared(file)});
  }
  return {};
}

void count_pushed(const PreparedFile& f, PushTally& tally) {
  ++tally.files_pushed;
  tally.total_bytes = saturating_add(tally.total_bytes, f.size);
  push_log()->debug("pushed file: {} ({} bytes)", f.remote_path, f.size);
}

}  // namespace

bool is_transient_error(const ClientError& e) {
  switch (e.kind()) {
    case Kind::UpstreamUnreachable:
      return true;
    case Kind::UpstreamServer:
      return e.status() == 502 || e.status() == 503 || e.status() == 504;
    case Kind::Server:
      return contains_any(ascii_lower(e.message()), {"http 502", "http 503", "http 504", "bad gateway",
                                                     "service unavailable", "gateway timeout", "connection refused",
                                                     "connection reset", "timed out", "timeout"});
    default:
      return false;
  }
}

bool is_unrecoverable_remote_error(const ClientError& e) {
  if (e.is(Kind::UpstreamRejected) && (e.status() == 401 || e.status() == 429)) return true;
  return contains_any(ascii_lower(e.display()), {"401 unauthorized", "429 too many requests", "invalid or expired token"});
}

// A failure costs the next pull its check of these files, not the push.
// Noted in every direction: a push-only relationship may pull later, from
// a checkpoint older than these commits.
namespace {

void write_notes(const PushContext& ctx, const std::vector<records::PushedFile>& files) {
  if (files.empty()) return;
  if (auto r = ctx.state->note_pushed(ctx.relationship_id, files); !r)
    push_log()->warn("failed to note {} pushed files for the next pull: {}", files.size(), r.error().display());
}

}  // namespace

void note_pushed(const PushContext& ctx, const std::vector<records::PushedFile>& files) {
  if (ctx.notes == nullptr) return write_notes(ctx, files);
  PushedNotes& n = *ctx.notes;
  n.waiting.insert(n.waiting.end(), files.begin(), files.end());
  if (n.waiting.size() >= std::max(PushedNotes::kNoteAtLeast, n.noted)) flush_pushed_notes(ctx);
}

void flush_pushed_notes(const PushContext& ctx) {
  if (ctx.notes == nullptr || ctx.notes->waiting.empty()) return;
  PushedNotes& n = *ctx.notes;
  write_notes(ctx, n.waiting);
  n.noted += n.waiting.size();
  n.waiting.clear();
}

records::FileSyncMeta synced_meta_from_prepared(const PreparedFile& file) {
  return records::FileSyncMeta{file.remote_path, file.content_hash, file.size, file.modified_ms,
                               records::SyncStatus::kSynced, unix_now_ms()};
}

ClientResult<void> flush_completion_batch(PushState& state, const std::string& rel_id,
                                          std::vector<records::FileSyncMeta>& completion) {
  if (completion.empty()) return {};
  std::vector<records::FileSyncMeta> taken = std::move(completion);
  completion.clear();
  std::map<std::string, records::FileSyncMeta> last;
  for (auto& m : taken) last.insert_or_assign(m.path, std::move(m));
  std::vector<records::FileSyncMeta> records;
  records.reserve(last.size());
  for (auto& [path, m] : last) records.push_back(std::move(m));
  auto started = std::chrono::steady_clock::now();
  FENNDB_TRY(state.save_file_metas(rel_id, records));
  log_slow_push("metadata_deferred_batch_write", "push completion batch", std::chrono::steady_clock::now() - started,
                records.size(), records.size());
  return {};
}

namespace {

// What the pass had recorded for each of `files` when the batch left: the
// batch's stages read this copy, not the pass's map, which the pass goes on
// filling meanwhile.
std::map<std::string, std::string> recorded_hashes(const std::vector<PreparedFile>& files, const PushTally& tally) {
  std::map<std::string, std::string> out;
  for (const auto& f : files) {
    const records::FileSyncMeta* m = tally.metas.find(f.remote_path);
    out.emplace(f.remote_path, m ? m->content_hash : std::string());
  }
  return out;
}

CommitGuard commit_guard(const PushContext& ctx, const std::map<std::string, std::string>& recorded) {
  if (ctx.changes == nullptr) return {};
  return [&ctx, &recorded](const std::vector<PreparedFile>& files) -> ClientResult<std::set<std::string>> {
    FENNDB_TRY(ctx.changes->refresh(*ctx.server));
    std::set<std::string> held;
    for (const auto& f : files) {
      auto it = recorded.find(f.remote_path);
      const std::string& was = it == recorded.end() ? std::string() : it->second;
      if (ctx.changes->holds_other_version(f.remote_path, was, f.content_hash)) held.insert(f.remote_path);
    }
    return held;
  };
}

// The server holds a version this client has not pulled: the local one
// moves aside, to be pushed under its own name by the next pass, and the
// pull brings the server's into place. Its record stays as it was.
void keep_local_aside(const PreparedFile& f, PushTally& tally) {
  const std::string name = f.local_path.filename().string();
  auto dir = Dir::open(f.local_path.parent_path());
  std::string why = dir ? "no free conflict name" : dir.error().message;
  if (dir) {
    for (int attempt = 1; attempt <= 100; ++attempt) {
      const std::string aside = conflict_name(name, attempt);
      auto r = dir->rename_no_replace(name, aside);
      if (r) {
        (void)dir->sync();
        std::string text = "conflict: the server changed " + f.remote_path + " meanwhile; local changes kept as " +
                           quoted_path(f.local_path.parent_path() / aside);
        push_log()->warn("{}", text);
        tally.errors.push_back(std::move(text));
        return;
      }
      if (r.error().kind == IoErrorKind::NotFound) return;  // gone meanwhile: nothing to keep
      if (r.error().kind != IoErrorKind::AlreadyExists) {
        why = r.error().message;
        break;
      }
    }
  }
  std::string text = "failed to keep local changes of " + f.remote_path + " aside: " + why;
  push_log()->warn("{}", text);
  tally.errors.push_back(std::move(text));
  ++tally.files_failed;
}

bool contains(const std::vector<std::string>& paths, const std::string& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// Of `files`, the ones the guard held back are kept aside; true for the
// others.
std::vector<const PreparedFile*> settle_held_back(const std::vector<const PreparedFile*>& files,
                                                  const std::vector<std::string>& held_back, PushTally& tally) {
  std::vector<const PreparedFile*> sent;
  for (const PreparedFile* f : files) {
    if (contains(held_back, f->remote_path)) {
      keep_local_aside(*f, tally);
    } else {
      sent.push_back(f);
    }
  }
  return sent;
}

// The commit replaced a server version written meanwhile: while the push's
// own is still the newest, that version goes back to its path and the local
// one moves aside, as when the change is seen before the commit. True when
// it did.
bool put_back(const PushContext& ctx, const PreparedFile& f, const ReplacedVersion& r, PushTally& tally) {
  const std::string what =
      "version " + r.version.version_id + " of " + f.remote_path + ", written on the server during this push";
  std::string text;
  if (!r.commit_is_newest) {
    text = "this push replaced " + what + "; the path changed again since, so it stays in the server's version history";
  } else if (auto restored = ctx.server->restore_version(f.remote_path, r.version.version_id); !restored) {
    text = "failed to put back " + what + ": " + restored.error().display() +
           "; it stays in the server's version history";
  } else {
    ctx.changes->committed(f.remote_path, r.version.hash);
    keep_local_aside(f, tally);
    return true;
  }
  push_log()->warn("{}", text);
  tally.errors.push_back(std::move(text));
  return false;
}

using History = ClientResult<std::vector<ServerFileVersion>>;

// The paths' histories after a commit, for the check below. Every path is
// checked, new ones too: a write of the same new name by another client
// inside the window leaves no other trace (a diff shows only the net
// change).
struct HistoryCheck {
  std::vector<CommittedFile> committed;
  std::vector<std::optional<History>> histories;
};

HistoryCheck fetch_histories(const PushContext& ctx, const std::vector<const PreparedFile*>& sent,
                             const PushBatchStats& stats, const std::map<std::string, std::string>& recorded,
                             WorkerThreads* workers) {
  HistoryCheck check;
  if (ctx.changes == nullptr || sent.empty()) return check;
  for (const PreparedFile* f : sent) {
    auto was = recorded.find(f->remote_path);
    auto changed = stats.changed_while_sent.find(f->remote_path);
    check.committed.push_back({f->remote_path,
                               changed == stats.changed_while_sent.end() ? f->content_hash : changed->second,
                               was == recorded.end() ? std::string() : was->second,
                               ctx.changes->seen(f->remote_path)});
  }
  check.histories.resize(check.committed.size());
  using Outcome = std::pair<size_t, History>;
  BoundedPool<size_t, Outcome> pool(std::min(kHistoryChecksInFlight, check.committed.size()), [&](size_t i) {
    return Outcome(i, ctx.server->version_history(check.committed[i].remote_path));
  }, workers);
  size_t next = 0;
  while (next < check.committed.size() || pool.in_flight() > 0) {
    while (next < check.committed.size() && pool.has_free_slot()) pool.start(next++);
    Outcome got = pool.next();
    check.histories[got.first].emplace(std::move(got.second));
  }
  return check;
}

// Of the committed files, the ones whose commit replaced a server version
// this client never saw and that were put back (their local versions are
// aside, their records stay as they were). A failed check is logged; the
// push goes on. The put-backs are writes: one at a time, in the batch's
// order.
std::set<std::string> put_back_replaced(const PushContext& ctx, const std::vector<const PreparedFile*>& sent,
                                        HistoryCheck check, PushTally& tally) {
  std::set<std::string> aside;
  for (size_t i = 0; i < check.committed.size(); ++i) {
    auto& history = *check.histories[i];
    if (!history) {
      push_log()->warn("could not check whether the commit of {} replaced a server version: {}",
                       check.committed[i].remote_path, history.error().display());
      continue;
    }
    auto replaced = replaced_unseen(std::move(*history), check.committed[i]);
    if (replaced && put_back(ctx, *sent[i], *replaced, tally)) aside.insert(check.committed[i].remote_path);
  }
  return aside;
}

std::vector<const PreparedFile*> not_held_back(const std::vector<PreparedFile>& files,
                                               const std::vector<std::string>& held_back) {
  std::vector<const PreparedFile*> out;
  for (const auto& f : files) {
    if (!contains(held_back, f.remote_path)) out.push_back(&f);
  }
  return out;
}

// A batch's work with the server: its stages, then the histories of what
// it committed. Touches nothing of the pass but `ctx.changes` (through the
// guard, right before the commit, and the history check after it), so it
// may run while the pass goes on with the next batch.
struct BatchOnWire {
  ClientResult<PushBatchStats> whole = PushBatchStats{};
  HistoryCheck check;
};

// With `turn`, the batch waits at its commit (or first direct upload) until
// the batch before it is settled: false there means that one failed, and
// this one stops unsent.
BatchOnWire send_batch(const PushContext& ctx, const std::vector<PreparedFile>& files,
                       const std::map<std::string, std::string>& recorded, const BatchProgress& progress,
                       WorkerThreads* workers, std::shared_future<bool> turn = {}) {
  BatchOnWire out;
  CommitGuard guard = commit_guard(ctx, recorded);
  if (turn.valid()) {
    guard = [turn, inner = std::move(guard)](
                const std::vector<PreparedFile>& f) -> ClientResult<std::set<std::string>> {
      if (!turn.get()) return ClientError::server("batch not sent: the batch before it failed");
      if (inner) return inner(f);
      return std::set<std::string>();
    };
  }
  out.whole = push_batch(*ctx.server, ctx.config, files, progress, guard, workers);
  if (out.whole) {
    out.check = fetch_histories(ctx, not_held_back(files, out.whole->held_back), *out.whole, recorded, workers);
  }
  return out;
}


// Every call of the pass's state under one lock, so that the record writer
// and the pass may both use it.
class LockedPushState final : public PushState {
 public:
  explicit LockedPushState(PushState& inner) : inner_(inner) {}
  ClientResult<std::vector<records::FileSyncMeta>> load_file_metas(const std::string& rel_id) override {
    std::lock_guard lock(mu_);
    return inner_.load_file_metas(rel_id);
  }
  ClientResult<std::vector<records::FileSyncMeta>> find_file_metas(const std::string& rel_id,
                                                                    const std::vector<std::string>& paths) override {
    std::lock_guard lock(mu_);
    return inner_.find_file_metas(rel_id, paths);
  }
  ClientResult<void> save_file_metas(const std::string& rel_id,
                                     const std::vector<records::FileSyncMeta>& metas) override {
    std::lock_guard lock(mu_);
    return inner_.save_file_metas(rel_id, metas);
  }
  ClientResult<void> delete_file_meta(const std::string& rel_id, const std::string& path) override {
    std::lock_guard lock(mu_);
    return inner_.delete_file_meta(rel_id, path);
  }
  ClientResult<void> delete_file_metas(const std::string& rel_id, const std::vector<std::string>& paths) override {
    std::lock_guard lock(mu_);
    return inner_.delete_file_metas(rel_id, paths);
  }
  std::optional<records::SyncPathMigration> get_path_migration(const std::string& rel_id) override {
    std::lock_guard lock(mu_);
    return inner_.get_path_migration(rel_id);
  }
  ClientResult<void> clear_path_migration(const std::string& rel_id) override {
    std::lock_guard lock(mu_);
    return inner_.clear_path_migration(rel_id);
  }
  std::optional<records::SyncCheckpoint> get_checkpoint(const std::string& rel_id) override {
    std::lock_guard lock(mu_);
    return inner_.get_checkpoint(rel_id);
  }
  std::optional<records::SyncRootIdentity> get_root_identity(const std::string& rel_id) override {
    std::lock_guard lock(mu_);
    return inner_.get_root_identity(rel_id);
  }
  ClientResult<void> set_root_identity(const records::SyncRootIdentity& identity) override {
    std::lock_guard lock(mu_);
    return inner_.set_root_identity(identity);
  }
  ClientResult<void> note_pushed(const std::string& rel_id, const std::vector<records::PushedFile>& files) override {
    std::lock_guard lock(mu_);
    return inner_.note_pushed(rel_id, files);
  }

 private:
  PushState& inner_;
  std::mutex mu_;
};

}  // namespace

// The records of settled batches, written on a thread of their own; what
// arrives while a write runs goes into the next one. Only records of files
// whose commit and history check are done ever reach it.
struct PushPipeline::Writer {
  Writer(PushState& inner, std::string rel_id) : state(inner), relationship_id(std::move(rel_id)) {
    thread = std::thread([this] { run(); });
  }
  ~Writer() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    thread.join();
  }

  void add(std::vector<records::FileSyncMeta>& records) {
    if (records.empty()) return;
    {
      std::lock_guard lock(mu);
      queued.insert(queued.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    }
    records.clear();
    cv.notify_all();
  }
  // The first failed write since the last call; the records of a failed
  // write are dropped.
  ClientResult<void> take_error() {
    std::lock_guard lock(mu);
    return take_error_locked();
  }
  // Waits until everything added is written.
  ClientResult<void> drain() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return queued.empty() && !writing; });
    return take_error_locked();
  }

  LockedPushState state;
  const std::string relationship_id;

 private:
  ClientResult<void> take_error_locked() {
    if (!error) return {};
    ClientError e = std::move(*error);
    error.reset();
    return e;
  }
  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return stop || !queued.empty(); });
      if (queued.empty()) return;  // stopped with nothing left
      std::vector<records::FileSyncMeta> batch = std::move(queued);
      queued.clear();
      writing = true;
      lock.unlock();
      auto written = flush_completion_batch(state, relationship_id, batch);
      lock.lock();
      writing = false;
      if (!written && !error) error = std::move(written).error();
      cv.notify_all();
    }
  }

  std::mutex mu;
  std::condition_variable cv;                   // queued, writing or stop changed
  std::vector<records::FileSyncMeta> queued;    // guarded by mu
  bool writing = false;                         // guarded by mu
  bool stop = false;                            // guarded by mu
  std::optional<ClientError> error;             // guarded by mu
  std::thread thread;
};

struct PushPipeline::Batch {
  std::vector<PreparedFile> files;
  uint64_t position = 0;
  uint64_t total = 0;
  std::map<std::string, std::string> recorded;
  std::promise<bool> turn;  // set once the batch before is settled
  std::future<BatchOnWire> wire;
};

namespace {

using SentBatch = PushPipeline::Batch;

// What the sent batch did to the pass: its records and counts, or the
// deferral, the abort or the isolation of its files. Writes nothing of the
// completion list; the caller flushes it.
ClientResult<void> settle_batch(const PushContext& ctx, const SentBatch& batch, BatchOnWire wire, PushTally& tally) {
  const std::vector<PreparedFile>& files = batch.files;
  BatchProgress progress{ctx.reporter, batch.position, batch.total};
  if (wire.whole) {
    const PushBatchStats& whole = *wire.whole;
    std::vector<const PreparedFile*> all;
    for (const auto& f : files) all.push_back(&f);
    std::vector<records::PushedFile> noted;
    const std::vector<const PreparedFile*> sent_files = settle_held_back(all, whole.held_back, tally);
    const std::set<std::string> aside = put_back_replaced(ctx, sent_files, std::move(wire.check), tally);
    for (const PreparedFile* f : sent_files) {
      if (aside.contains(f->remote_path)) continue;
      if (auto sent = whole.changed_while_sent.find(f->remote_path); sent != whole.changed_while_sent.end()) {
        if (ctx.changes) ctx.changes->committed(f->remote_path, sent->second);
        continue;
      }
      if (ctx.changes) ctx.changes->committed(f->remote_path, f->content_hash);
      noted.push_back({f->remote_path, f->content_hash});
      records::FileSyncMeta m = synced_meta_from_prepared(*f);
      tally.metas.put(m);
      tally.completion.push_back(std::move(m));
      count_pushed(*f, tally);
    }
    note_pushed(ctx, noted);
    if (ctx.reporter) {
      log_push_activity(*ctx.reporter, "progress", batch_summary_text(whole), whole.files, whole.uploaded_bytes,
                        whole.total_ms, percent_of(batch.position, batch.total));
    }
    return {};
  }
  const ClientError& err = wire.whole.error();
  if (is_transient_error(err)) {
    push_log()->warn("batched push deferred for {} files because the remote is temporarily unavailable: {}",
                   files.size(), err.display());
    return err;
  }
  push_log()->warn("batched push failed for {} files; falling back to per-file isolation: {}", files.size(),
                 err.display());
  if (is_unrecoverable_remote_error(err)) {
    return ClientError::server("push aborted after unrecoverable remote auth/rate-limit error: " + err.display());
  }
  std::vector<const PreparedFile*> pushed;
  for (const auto& f : files) {
    const std::vector<PreparedFile> one_file{f};
    const auto recorded = recorded_hashes(one_file, tally);
    BatchOnWire one = send_batch(ctx, one_file, recorded, progress, pass_workers(ctx));
    if (one.whole) {
      const std::vector<const PreparedFile*> sent_file = settle_held_back({&f}, one.whole->held_back, tally);
      if (!put_back_replaced(ctx, sent_file, std::move(one.check), tally).empty()) continue;
      auto sent = one.whole->changed_while_sent.find(f.remote_path);
      if (sent != one.whole->changed_while_sent.end()) {
        if (ctx.changes) ctx.changes->committed(f.remote_path, sent->second);
      } else if (!sent_file.empty()) {
        pushed.push_back(&f);
      }
    } else {
      FENNDB_TRY(log_push_upload_error(ctx, f, std::move(one.whole).error(), tally));
    }
  }
  std::vector<records::PushedFile> noted;
  for (const PreparedFile* f : pushed) {
    if (ctx.changes) ctx.changes->committed(f->remote_path, f->content_hash);
    noted.push_back({f->remote_path, f->content_hash});
    records::FileSyncMeta m = synced_meta_from_prepared(*f);
    tally.completion.push_back(m);
    tally.metas.put(std::move(m));
  }
  note_pushed(ctx, noted);
  for (const PreparedFile* f : pushed) count_pushed(*f, tally);
  return {};
}

// The batch on the wire, settled into the pass. Nothing in flight: success.
ClientResult<void> settle_in_flight(const PushContext& ctx, PushTally& tally) {
  PushPipeline& pipe = *ctx.pipeline;
  if (!pipe.in_flight_) return {};
  // Its thread reads the batch until the result is there.
  BatchOnWire wire = pipe.in_flight_->wire.get();
  const std::unique_ptr<SentBatch> batch = std::move(pipe.in_flight_);
  return settle_batch(ctx, *batch, std::move(wire), tally);
}

}  // namespace

PushPipeline::PushPipeline() = default;

PushPipeline::~PushPipeline() {
  // A batch still out is waited for and dropped: nothing of it is recorded.
  // The writer then writes what it was given.
  if (in_flight_ && in_flight_->wire.valid()) in_flight_->wire.wait();
}

PushState* PushPipeline::write_through(PushState& state, const std::string& rel_id) {
  writer_ = std::make_unique<Writer>(state, rel_id);
  return &writer_->state;
}

ClientResult<void> push_batched(const PushContext& ctx, uint64_t position, uint64_t total, PushBatch& batch,
                                PushTally& tally) {
  if (batch.files.empty()) return {};
  auto sent = std::make_unique<SentBatch>();
  sent->files = take_batch_files(batch);
  sent->position = position;
  sent->total = total;
  sent->recorded = recorded_hashes(sent->files, tally);
  if (ctx.pipeline == nullptr) {
    BatchOnWire wire = send_batch(ctx, sent->files, sent->recorded, {ctx.reporter, position, total}, pass_workers(ctx));
    FENNDB_TRY(settle_batch(ctx, *sent, std::move(wire), tally));
    return flush_completion_batch(*ctx.state, ctx.relationship_id, tally.completion);
  }
  // This batch is read, checked and uploaded while the one before it
  // commits and the records of those before that are written; it commits
  // only once the one before is settled (its guard compares with what the
  // settling recorded, and a failure there ends the pass before this one
  // commits).
  SentBatch& out = *sent;
  WorkerThreads* workers = pass_workers(ctx);
  out.wire = std::async(std::launch::async, [&ctx, &out, workers, turn = out.turn.get_future().share()] {
    return send_batch(ctx, out.files, out.recorded, {ctx.reporter, out.position, out.total}, workers, turn);
  });
  PushPipeline& pipe = *ctx.pipeline;
  auto settled = pipe.writer_ ? pipe.writer_->take_error() : ClientResult<void>();
  if (settled) settled = settle_in_flight(ctx, tally);
  out.turn.set_value(static_cast<bool>(settled));
  if (!settled) {
    out.wire.wait();
    return settled;
  }
  pipe.in_flight_ = std::move(sent);
  if (pipe.writer_) {
    pipe.writer_->add(tally.completion);
    return {};
  }
  return flush_completion_batch(*ctx.state, ctx.relationship_id, tally.completion);
}

ClientResult<void> finish_batches(const PushContext& ctx, PushTally& tally) {
  PushPipeline* pipe = ctx.pipeline;
  if (pipe == nullptr) return flush_completion_batch(*ctx.state, ctx.relationship_id, tally.completion);
  auto settled = settle_in_flight(ctx, tally);
  if (!pipe->writer_) {
    FENNDB_TRY(settled);
    return flush_completion_batch(*ctx.state, ctx.relationship_id, tally.completion);
  }
  // What is settled is written even when the settling failed.
  pipe->writer_->add(tally.completion);
  auto written = pipe->writer_->drain();
  FENNDB_TRY(settled);
  return written;
}

}  // namespace fenndb::sync

#include "sync/push/push_driver.h"

#include <algorithm>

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

CommitGuard commit_guard(const PushContext& ctx, const PushTally& tally) {
  if (ctx.changes == nullptr) return {};
  return [&ctx, &tally](const std::vector<PreparedFile>& files) -> ClientResult<std::set<std::string>> {
    FENNDB_TRY(ctx.changes->refresh(*ctx.server));
    std::set<std::string> held;
    for (const auto& f : files) {
      auto it = tally.metas.find(f.remote_path);
      const std::string recorded = it == tally.metas.end() ? std::string() : it->second.content_hash;
      if (ctx.changes->holds_other_version(f.remote_path, recorded, f.content_hash)) held.insert(f.remote_path);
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

// Of the files `stats` put on the server, the ones whose commit replaced a
// server version this client never saw and that were put back (their local
// versions are aside, their records stay as they were). Every path is
// checked, new ones too: a write of the same new name by another client
// inside the window leaves no other trace (a diff shows only the net
// change). A failed check is logged; the push goes on.
std::set<std::string> put_back_replaced(const PushContext& ctx, const std::vector<const PreparedFile*>& sent,
                                        const PushBatchStats& stats, PushTally& tally) {
  std::set<std::string> aside;
  if (ctx.changes == nullptr || sent.empty()) return aside;
  std::vector<CommittedFile> committed;
  for (const PreparedFile* f : sent) {
    auto record = tally.metas.find(f->remote_path);
    auto changed = stats.changed_while_sent.find(f->remote_path);
    committed.push_back({f->remote_path,
                         changed == stats.changed_while_sent.end() ? f->content_hash : changed->second,
                         record == tally.metas.end() ? std::string() : record->second.content_hash,
                         ctx.changes->seen(f->remote_path)});
  }
  std::vector<std::optional<ClientResult<std::vector<ServerFileVersion>>>> histories(committed.size());
  {
    using Outcome = std::pair<size_t, ClientResult<std::vector<ServerFileVersion>>>;
    BoundedPool<size_t, Outcome> pool(std::min(kHistoryChecksInFlight, committed.size()), [&](size_t i) {
      return Outcome(i, ctx.server->version_history(committed[i].remote_path));
    }, pass_workers(ctx));
    size_t next = 0;
    while (next < committed.size() || pool.in_flight() > 0) {
      while (next < committed.size() && pool.has_free_slot()) pool.start(next++);
      Outcome got = pool.next();
      histories[got.first].emplace(std::move(got.second));
    }
  }
  // The put-backs are writes: one at a time, in the batch's order.
  for (size_t i = 0; i < committed.size(); ++i) {
    auto& history = *histories[i];
    if (!history) {
      push_log()->warn("could not check whether the commit of {} replaced a server version: {}",
                       committed[i].remote_path, history.error().display());
      continue;
    }
    auto replaced = replaced_unseen(std::move(*history), committed[i]);
    if (replaced && put_back(ctx, *sent[i], *replaced, tally)) aside.insert(committed[i].remote_path);
  }
  return aside;
}

}  // namespace

ClientResult<void> push_batched(const PushContext& ctx, uint64_t position, uint64_t total, PushBatch& batch,
                                PushTally& tally) {
  if (batch.files.empty()) return {};
  std::vector<PreparedFile> files = take_batch_files(batch);
  BatchProgress progress{ctx.reporter, position, total};
  const CommitGuard guard = commit_guard(ctx, tally);
  auto whole = push_batch(*ctx.server, ctx.config, files, progress, guard, pass_workers(ctx));
  if (whole) {
    std::vector<const PreparedFile*> all;
    for (const auto& f : files) all.push_back(&f);
    std::vector<records::PushedFile> noted;
    const std::vector<const PreparedFile*> sent_files = settle_held_back(all, whole->held_back, tally);
    const std::set<std::string> aside = put_back_replaced(ctx, sent_files, *whole, tally);
    for (const PreparedFile* f : sent_files) {
      if (aside.contains(f->remote_path)) continue;
      if (auto sent = whole->changed_while_sent.find(f->remote_path); sent != whole->changed_while_sent.end()) {
        if (ctx.changes) ctx.changes->committed(f->remote_path, sent->second);
        continue;
      }
      if (ctx.changes) ctx.changes->committed(f->remote_path, f->content_hash);
      noted.push_back({f->remote_path, f->content_hash});
      records::FileSyncMeta m = synced_meta_from_prepared(*f);
      tally.metas.insert_or_assign(m.path, m);
      tally.completion.push_back(std::move(m));
      count_pushed(*f, tally);
    }
    note_pushed(ctx, noted);
    if (ctx.reporter) {
      log_push_activity(*ctx.reporter, "progress", batch_summary_text(*whole), whole->files, whole->uploaded_bytes,
                        whole->total_ms, percent_of(position, total));
    }
    return flush_completion_batch(*ctx.state, ctx.relationship_id, tally.completion);
  }
  const ClientError& err = whole.error();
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
    auto one = push_batch(*ctx.server, ctx.config, {f}, progress, guard, pass_workers(ctx));
    if (one) {
      const std::vector<const PreparedFile*> sent_file = settle_held_back({&f}, one->held_back, tally);
      if (!put_back_replaced(ctx, sent_file, *one, tally).empty()) continue;
      auto sent = one->changed_while_sent.find(f.remote_path);
      if (sent != one->changed_while_sent.end()) {
        if (ctx.changes) ctx.changes->committed(f.remote_path, sent->second);
      } else if (!sent_file.empty()) {
        pushed.push_back(&f);
      }
    } else {
      FENNDB_TRY(log_push_upload_error(ctx, f, std::move(one).error(), tally));
    }
  }
  std::vector<records::PushedFile> noted;
  for (const PreparedFile* f : pushed) {
    if (ctx.changes) ctx.changes->committed(f->remote_path, f->content_hash);
    noted.push_back({f->remote_path, f->content_hash});
    records::FileSyncMeta m = synced_meta_from_prepared(*f);
    tally.completion.push_back(m);
    tally.metas.insert_or_assign(m.path, std::move(m));
  }
  note_pushed(ctx, noted);
  for (const PreparedFile* f : pushed) count_pushed(*f, tally);
  return flush_completion_batch(*ctx.state, ctx.relationship_id, tally.completion);
}

}  // namespace fenndb::sync

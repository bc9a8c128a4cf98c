#include "sync/push/push_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <set>
#include <span>

#include "platform/io_error.h"
#include "platform/log.h"
#include "platform/parts.h"
#include "records/utf8.h"
#include "sync/folder_walk.h"
#include "sync/path_warnings.h"
#include "sync/push/push_driver.h"
#include "sync/push/push_paths.h"
#include "sync/push/push_pool.h"
#include "sync/pull/pull_temp.h"
#include "sync/push/push_progress.h"
#include "sync/push/push_symlink.h"
#include "sync/sync_paths.h"
#include "sync/push/upload_prepare.h"

#include <cstdio>
namespace fenndb::sync {
namespace {

using client::ClientError;
using client::ClientResult;
using records::FileSyncMeta;
using records::SyncStatus;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;


// Beyond this many records to look up, reading them all costs less.
constexpr size_t kMaxRecordLookups = 4096;
// Entries decided on one thread below twice this many.
constexpr size_t kEntriesPerInspectThread = 1024;
constexpr size_t kMaxInspectThreads = 4;

struct QueuedFile {
  fs::path local_path;
  std::string remote_path;
  std::optional<std::string> content_type;
  std::optional<FileSyncMeta> recorded;
  std::optional<std::string> migration_source;
  std::optional<std::string> legacy_path;
  int64_t modified_ms = 0;
};

struct HashedFile {
  QueuedFile file;
  Result<FileDigest, std::string> digest;
};

// A time before 1970 is negative and as valid as any other.
int64_t walked_mtime_ms(const WalkedStat& st) { return st.mtime_sec * 1000 + st.mtime_nsec / 1000000; }

int64_t stat_mtime_ms(const WalkedStat& st) { return st.mtime_sec < 0 ? unix_now_ms() : walked_mtime_ms(st); }

bool well_formed_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = records::utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool all_utf8(const std::vector<std::string>& parts) {
  for (const auto& p : parts)
    if (!well_formed_utf8(p)) return false;
  return true;
}

// Starts `items` on `pool` in order, keeping it full, and hands each result
// to `on_result` as it finishes. With `beat`, waits no longer than the
// heartbeat interval for a result and calls `beat` on each that passes.
template <class In, class Out, class Beat, class OnResult>
ClientResult<void> drain_pool(BoundedPool<In, Out>& pool, std::vector<In>& items, const Beat* beat,
                              OnResult on_result) {
  size_t next = 0;
  auto deadline = Clock::now() + kHeartbeatInterval;
  while (next < items.size() || pool.in_flight() > 0) {
    while (next < items.size() && pool.has_free_slot()) pool.start(std::move(items[next++]));
    std::optional<Out> done;
    if (beat) {
      done = pool.next_until(deadline);
      if (!done) {
        (*beat)();
        deadline = Clock::now() + kHeartbeatInterval;
        continue;
      }
    } else {
      done = pool.next();
    }
    FENNDB_TRY(on_result(std::move(*done)));
  }
  return {};
}

class PushPass {
 public:
  PushPass(PushServer& server, PushState& state, const records::SyncRelationship& rel,
           const std::vector<records::SyncRelationship>& all, const PushReporter* reporter, ScanMode mode,
           const std::atomic<bool>* stop, const ChangedPaths* changed)
      : rel_(rel),
        all_(all),
        mode_(mode),
        reporter_(reporter),
        stop_(stop),
        changed_(mode == ScanMode::kLite ? changed : nullptr),
        warnings_(rel.id) {
    ctx_.relationship_id = rel.id;
    ctx_.reporter = reporter;
    ctx_.server = &server;
    ctx_.state = pipeline_.write_through(state, rel.id);
    ctx_.notes = &notes_;
    ctx_.workers = &workers_;
    ctx_.pipeline = &pipeline_;
  }

  void flush_notes() { flush_pushed_notes(ctx_); }

  ClientResult<PushResult> run() {
    ctx_.config = FENNDB_TRY(ctx_.server->blob_config());
    if (auto bad = check_chunk_size(ctx_.config)) return *bad;
    struct stat st;
    if (::stat(rel_.local_path.c_str(), &st) != 0) {
      FENNDB_TRY(load_all_records());
      // With records, an absent folder is one moved away or not mounted,
      // not a folder whose files were all deleted.
      if (!t_.metas.empty()) return ClientError::configuration("local folder " + rel_.local_path + " is missing");
      return ClientError::configuration("local path does not exist: " + rel_.local_path);
    }
    const records::SyncRootIdentity root{rel_.id, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    const auto last_root = ctx_.state->get_root_identity(rel_.id);
    const bool root_replaced = last_root && *last_root != root;
    // Only a relationship that also pulls has server versions to keep.
    if (rel_.direction == records::SyncDirection::kBidirectional) {
      std::optional<std::string> since;
      if (auto checkpoint = ctx_.state->get_checkpoint(rel_.id)) since = checkpoint->remote_root_hash;
      changes_.emplace(std::move(since));
      ctx_.changes = &*changes_;
    }
    migration_ = ctx_.state->get_path_migration(rel_.id);
    if (migration_) {
      push_log()->info("push {} scan for '{}': applying path migration local {} -> {}, remote {} -> {}", label(),
                     rel_.name, migration_->old_local_path, migration_->new_local_path,
                     migration_->old_remote_path, migration_->new_remote_path);
    }
    nested_local_ = collect_nested_local_roots(rel_, all_);
    std::optional<std::vector<std::string>> scoped;
    if (changed_ && !migration_ && !root_replaced) scoped = changed_entries();
    std::vector<std::string> entries;
    std::vector<WalkedStat> stats;
    if (scoped) {
      entries = std::move(*scoped);
      FENNDB_TRY(load_records_of(entries));
      found_ = entries.size();
      push_log()->info("push {} scan for '{}': looking at {} changed entries under {}", label(), rel_.name, found_,
                       rel_.local_path);
    } else {
      scope_.reset();
      entries = FENNDB_TRY(walk_and_load_records(stats));
      found_ = entries.size();
      push_log()->info("push {} scan for '{}': found {} local entries under {}", label(), rel_.name, found_,
                       rel_.local_path);
    }
    if (reporter_) {
      log_push_activity(*reporter_, "progress",
                        std::string(label()) + " scanning " + format_count(found_) + " local " +
                            (found_ == 1 ? "entry" : "entries") + " in " + rel_.local_path,
                        0, 0, 0, 0.0);
    }
    const std::vector<const FileSyncMeta*> unchanged = unchanged_records(entries, stats);
    auto last_beat = Clock::now();
    for (const auto& entry : entries) {
      ++inspected_;
      if (heartbeat_due(last_beat, Clock::now())) {
        heartbeat(scan_phase1_inspect_text(mode_, inspected_, found_, queue_.size(), elapsed()), 0.0);
        last_beat = Clock::now();
      }
      FENNDB_TRY(check_stop());
      const size_t i = inspected_ - 1;
      if (i < unchanged.size() && unchanged[i]) {
        // Settled as the inspection settles an unchanged file: seen, skipped.
        seen_records_.push_back(unchanged[i]);
        seen_sorted_ = false;
        ++t_.files_skipped;
        FENNDB_TRY(progress_step());
        continue;
      }
      FENNDB_TRY(inspect(entry, i < stats.size() ? stats[i] : stat_entry(entry)));
    }
    FENNDB_TRY(queued_phase());
    FENNDB_TRY(check_stop());
    FENNDB_TRY(symlink_phase());
    FENNDB_TRY(check_stop());
    if (migration_ && t_.errors.empty()) FENNDB_TRY(drop_stale_migration_meta());
    if (root_replaced) {
      FENNDB_TRY(forget_files_of_old_root());
    } else if (rel_.delete_propagation.local_to_remote) {
      FENNDB_TRY(deletion_phase());
    }
    if (migration_ && t_.errors.empty()) FENNDB_TRY(ctx_.state->clear_path_migration(rel_.id));
    if (last_root != root) FENNDB_TRY(ctx_.state->set_root_identity(root));
    warnings_.pass_completed();
    return PushResult{t_.files_pushed, t_.files_skipped, t_.files_failed, t_.files_deleted,
                      t_.total_bytes,  elapsed(),        std::move(t_.errors)};
  }

 private:
  std::string_view label() const { return scan_mode_label(mode_); }
  // Between entries, batches and deletions; never inside a file's upload.
  ClientResult<void> check_stop() const {
    if (stop_ && stop_->load()) return ClientError::server("sync stopped");
    return {};
  }
  uint64_t elapsed() const { return elapsed_ms(start_); }
  void heartbeat(std::string text, double percent) {
    log_scan_heartbeat(rel_.name, reporter_, std::move(text), elapsed(), percent);
  }
  void fail(std::string text) {
    push_log()->warn("{}", text);
    t_.errors.push_back(std::move(text));
    ++t_.files_failed;
  }
  // A failure of the local file itself: it comes back on every pass until
  // the file changes, so its line is logged once; the count and the error
  // list keep it every time.
  void fail_local(const fs::path& entry, std::string text) {
    if (warnings_.first_time(entry.native(), text)) push_log()->warn("{}", text);
    t_.errors.push_back(std::move(text));
    ++t_.files_failed;
  }
  PushProgressCounts counts() const {
    return {processed_, found_, t_.files_pushed, t_.files_skipped, t_.files_failed, t_.files_deleted,
            t_.total_bytes, elapsed()};
  }

  // One entry settled in phase 1 or 2.
  ClientResult<void> progress_step() {
    ++processed_;
    if (processed_ % kPushProgressEvery != 0) return {};
    FENNDB_TRY(push_batched(ctx_, processed_, found_, batch_, t_));
    log_push_progress(rel_.name, reporter_, counts(), pace_);
    return {};
  }

  // The walk, with each entry's metadata, runs on its own thread while the
  // records load on this one: neither needs the other.
  ClientResult<std::vector<std::string>> walk_and_load_records(std::vector<WalkedStat>& stats) {
    std::atomic<uint64_t> found{0};
    auto task = std::async(std::launch::async,
                           [&] { return walk_local_tree(rel_.local_path, nested_local_, found, &stats); });
    auto loaded = load_all_records();
    auto deadline = Clock::now() + kHeartbeatInterval;
    while (reporter_ && task.wait_until(deadline) != std::future_status::ready) {
      heartbeat(scan_phase1_discovery_text(mode_, rel_.local_path, found.load(), elapsed()), 0.0);
      deadline = Clock::now() + kHeartbeatInterval;
    }
    auto walked = task.get();
    FENNDB_TRY(loaded);
    return walked;
  }

  ClientResult<void> load_all_records() {
    t_.metas.assign(FENNDB_TRY(ctx_.state->load_file_metas(rel_.id)));
    return {};
  }
  // A later record of a path replaces an earlier one.
  void add_records(std::vector<FileSyncMeta> records) {
    for (FileSyncMeta& m : records) t_.metas.put(std::move(m));
  }

  // The records a pass over changed paths reads: those of the entries and
  // their legacy paths, and of the gone paths. A gone path without a record
  // of its own may have been a folder, and a changed folder's records below
  // it are deletion candidates: then all records are read, as after a walk.
  ClientResult<void> load_records_of(const std::vector<std::string>& entries) {
    const bool deletions = rel_.delete_propagation.local_to_remote;
    if ((deletions && !scope_folders_.empty()) || entries.size() + scope_->size() > kMaxRecordLookups) {
      return load_all_records();
    }
    std::vector<std::string> wanted = *scope_;
    for (const auto& entry : entries) {
      auto relative = local_relative_components(entry, rel_.local_path, kNativePathStyle);
      if (!relative || relative->empty() || !all_utf8(*relative)) continue;
      wanted.push_back(join_remote_path(*relative, rel_.remote_path));
      if (auto legacy = legacy_remote_path(*relative, rel_.remote_path, kNativePathStyle)) {
        wanted.push_back(std::move(*legacy));
      }
    }
    add_records(FENNDB_TRY(ctx_.state->find_file_metas(rel_.id, wanted)));
    if (!deletions) return {};
    for (const auto& gone : scope_gone_) {
      if (!t_.metas.contains(gone)) return load_all_records();
    }
    return {};
  }

  // The entries below the changed paths, or none when only a whole walk
  // can tell what changed. Sets the remote paths whose records may be
  // deletions (scope_).
  std::optional<std::vector<std::string>> changed_entries() {
    const fs::path root(rel_.local_path);
    std::set<std::string> folders_seen;
    std::set<std::string> seen;
    std::vector<std::string> out;
    scope_.emplace();
    for (const auto& path : *changed_) {
      auto relative = local_relative_components(path.native(), rel_.local_path, kNativePathStyle);
      if (!relative) continue;
      if (relative->empty()) return std::nullopt;
      bool nested = false;
      for (const auto& n : nested_local_) nested = nested || local_path_starts_with(path.native(), n.native(), kNativePathStyle);
      if (nested) continue;
      // A folder above it renamed or removed since the event: its new place
      // is known only to a walk.
      fs::path folder = root;
      for (size_t i = 0; i + 1 < relative->size(); ++i) {
        folder /= (*relative)[i];
        if (!folders_seen.insert(folder.native()).second) continue;
        struct stat st;
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
      }
      const fs::path entry = folder / relative->back();
      std::optional<std::string> remote;
      if (all_utf8(*relative)) {
        remote = join_remote_path(*relative, rel_.remote_path);
        scope_->push_back(*remote);
      }
      struct stat st;
      if (::lstat(entry.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::nullopt;
        // Gone: its records are deletion candidates.
        if (remote) scope_gone_.push_back(std::move(*remote));
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        if (seen.insert(entry.native()).second) out.push_back(entry.native());
        continue;
      }
      if (remote) scope_folders_.push_back(std::move(*remote));
      std::atomic<uint64_t> found{0};
      auto below = walk_local_tree(entry, nested_local_, found);
      if (!below) return std::nullopt;
      for (auto& e : *below)
        if (seen.insert(e).second) out.push_back(std::move(e));
    }
    return out;
  }

  bool lite_unchanged(const FileSyncMeta& recorded, const WalkedStat& st) const {
    return mode_ == ScanMode::kLite && recorded.sync_status == SyncStatus::kSynced &&
           static_cast<uint64_t>(st.size) == recorded.size && walked_mtime_ms(st) == recorded.modified_at;
  }

  // Appends to `out` the remote path under which a record may show a walked
  // entry unchanged to a Lite scan (a regular file the inspection would
  // compare with its record); false, with nothing appended, for any other.
  bool unchanged_candidate(const std::string& entry, const WalkedStat& st, std::string& out) const {
    if (st.error != 0 || !S_ISREG(st.mode)) return false;
    // The usual entry: its remote path is the remote root and the same text.
    if (auto rest = plain_relative_text(entry, rel_.local_path, kNativePathStyle)) {
      const std::string_view name = rest->substr(rest->rfind('/') + 1);
      if (!well_formed_utf8(*rest) || is_pull_temp_name(name) || !matches_filter(name, rel_.filter)) return false;
      out.append(trim_remote_root(rel_.remote_path)).append("/").append(*rest);
      return true;
    }
    auto relative = local_relative_components(entry, rel_.local_path, kNativePathStyle);
    if (!relative || relative->empty() || !all_utf8(*relative)) return false;
    const std::string& name = relative->back();
    if (is_pull_temp_name(name) || !matches_filter(name, rel_.filter)) return false;
    out.append(join_remote_path(*relative, rel_.remote_path));
    return true;
  }

  // For every walked entry, the record that shows it unchanged to a Lite
  // scan, or null: the inspection's own decision for such a file, without
  // its effects, worked out on a few threads (the records are only read).
  // Empty for a Full scan or without stats.
  std::vector<const FileSyncMeta*> unchanged_records(const std::vector<std::string>& entries,
                                                     const std::vector<WalkedStat>& stats) const {
    std::vector<const FileSyncMeta*> out;
    if (mode_ != ScanMode::kLite || stats.size() != entries.size()) return out;
    out.resize(entries.size());
    const size_t parts = part_count(entries.size() / kEntriesPerInspectThread, kMaxInspectThreads);
    auto decide_part = [&](size_t part) {
      // Looked up a block at a time, their paths side by side in one buffer.
      constexpr size_t kBlock = 64;
      std::string paths;
      std::vector<size_t> ends, index;
      std::vector<std::string_view> wanted;
      std::vector<const FileSyncMeta*> found(kBlock);
      const size_t to = entries.size() * (part + 1) / parts;
      for (size_t from = entries.size() * part / parts; from < to; from += kBlock) {
        paths.clear();
        ends.clear();
        index.clear();
        for (size_t i = from; i < std::min(to, from + kBlock); ++i) {
          if (!unchanged_candidate(entries[i], stats[i], paths)) continue;
          ends.push_back(paths.size());
          index.push_back(i);
        }
        wanted.clear();
        for (size_t k = 0, begin = 0; k < ends.size(); begin = ends[k++]) {
          wanted.emplace_back(paths.data() + begin, ends[k] - begin);
        }
        t_.metas.find_each(wanted, std::span(found.data(), wanted.size()));
        for (size_t k = 0; k < index.size(); ++k) {
          if (found[k] && lite_unchanged(*found[k], stats[index[k]])) out[index[k]] = found[k];
        }
      }
    };
    run_in_parts(parts, decide_part);
    return out;
  }

  ClientResult<void> inspect(const std::string& entry, const WalkedStat& st) {
    auto relative = local_relative_components(entry, rel_.local_path, kNativePathStyle);
    if (!relative || relative->empty()) return progress_step();
    std::string remote = join_remote_path(*relative, rel_.remote_path);
    // Present before anything is read: an entry that cannot be inspected, a
    // filtered file or an odd file type never loses its server copy.
    const FileSyncMeta* recorded = t_.metas.find(remote);
    mark_seen(remote, recorded);
    if (st.error != 0) {
      fail_local(entry, "failed to read metadata for " + quoted_path(entry) + ": " + IoError::from_errno(st.error).message);
      return progress_step();
    }
    if (S_ISLNK(st.mode)) return inspect_symlink(entry, remote, st);
    if (S_ISDIR(st.mode)) return progress_step();
    if (!all_utf8(*relative)) {
      // No remote path can name it.
      ++t_.files_skipped;
      const std::string shown = records::to_utf8_lossy(entry);
      if (warnings_.first_time(entry, shown)) push_log()->warn("skipped a name that is not UTF-8: {}", shown);
      return progress_step();
    }
    const std::string name = relative->back();
    if (!S_ISREG(st.mode) || is_pull_temp_name(name) || !matches_filter(name, rel_.filter)) {
      // Only regular files are read; a pull's temporary file is never pushed.
      ++t_.files_skipped;
      return progress_step();
    }
    // A regular file's own metadata is what a read through links gives, so
    // the entry's metadata already holds its modification time.
    const int64_t mtime = walked_mtime_ms(st);
    if (recorded && lite_unchanged(*recorded, st)) {
      ++t_.files_skipped;
      return progress_step();
    }
    QueuedFile q;
    q.local_path = entry;
    q.remote_path = std::move(remote);
    q.content_type = content_type_for_path(entry);
    if (recorded) q.recorded = *recorded;
    if (migration_) q.migration_source = remote_path_for_local(entry, *migration_, kNativePathStyle);
    q.legacy_path = legacy_remote_path(*relative, rel_.remote_path, kNativePathStyle);
    q.modified_ms = mtime;
    queue_.push_back(std::move(q));
    return {};
  }

  void mark_seen(const std::string& remote, const FileSyncMeta* recorded) {
    if (!recorded) {
      seen_unrecorded_.insert(remote);
    } else {
      seen_records_.push_back(recorded);
      seen_sorted_ = false;
    }
  }
  bool seen_locally(const std::string& path, const FileSyncMeta& m) {
    if (!seen_sorted_) {
      std::sort(seen_records_.begin(), seen_records_.end());
      seen_sorted_ = true;
    }
    return std::binary_search(seen_records_.begin(), seen_records_.end(), &m) || seen_unrecorded_.contains(path);
  }

  ClientResult<void> inspect_symlink(const std::string& entry, const std::string& remote, const WalkedStat& st) {
    std::string target(static_cast<size_t>(st.size > 0 ? st.size : 0) + 256, '\0');
    for (;;) {
      ssize_t n = ::readlink(entry.c_str(), target.data(), target.size());
      if (n < 0) {
        fail_local(entry, "failed to read symlink " + quoted_path(entry) + ": " + IoError::from_errno(errno).message);
        return progress_step();
      }
      // A full buffer may hold a cut target (the link changed since lstat).
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    target = records::to_utf8_lossy(target);
    std::string hash = symlink_link_hash(remote, target);
    const FileSyncMeta* recorded = t_.metas.find(remote);
    if (mode_ == ScanMode::kLite && recorded && recorded->sync_status == SyncStatus::kSynced &&
        recorded->content_hash == hash) {
      ++t_.files_skipped;
      return progress_step();
    }
    symlinks_.push_back(QueuedSymlink{remote, std::move(target), std::move(hash), stat_mtime_ms(st)});
    return {};
  }

  // However the queue ends, a batch still on the wire is settled: what it
  // put on the server is recorded.
  ClientResult<void> queued_phase() {
    auto queued = push_queued();
    auto settled = finish_batches(ctx_, t_);
    FENNDB_TRY(queued);
    return settled;
  }

  ClientResult<void> push_queued() {
    uint64_t w = worker_count(queue_.size());
    if (w >= 2) {
      push_log()->info("push {} scan for '{}': preparing {} files with {} workers", label(), rel_.name, queue_.size(),
                     w);
    }
    if (!queue_.empty()) {
      // The read that hashes a file cuts its chunks too, for the planning,
      // where a push is likely: a Full scan hashes every recorded file, and
      // most of those turn out unchanged.
      const bool helpers = helpers_fit(queue_.size());
      const bool full = mode_ == ScanMode::kFull;
      BoundedPool<QueuedFile, HashedFile> pool(w, [&config = ctx_.config, helpers, full](QueuedFile q) {
        auto digest = full && q.recorded ? hash_local_file(q.local_path)
                                         : scan_local_file(q.local_path, config, helpers);
        return HashedFile{std::move(q), std::move(digest)};
      });
      auto beat = [this] {
        heartbeat(scan_phase2_text(mode_, queued_done_, queue_.size(), found_, elapsed()),
                  percent_of(processed_, found_));
      };
      FENNDB_TRY(drain_pool(pool, queue_, reporter_ ? &beat : nullptr,
                            [this](HashedFile h) { return decide(std::move(h)); }));
    }
    FENNDB_TRY(check_stop());
    return push_batched(ctx_, processed_, found_, batch_, t_);
  }

  ClientResult<void> settle_queued() {
    ++queued_done_;
    return progress_step();
  }

  ClientResult<void> decide(HashedFile h) {
    FENNDB_TRY(check_stop());
    if (!h.digest) {
      fail_local(h.file.local_path, h.digest.error());
      return settle_queued();
    }
    const QueuedFile& q = h.file;
    const FileDigest& d = *h.digest;
    if (q.recorded && q.recorded->content_hash == d.content_hash) {
      if (!(q.recorded->sync_status == SyncStatus::kSynced && q.recorded->size == d.size &&
            q.recorded->modified_at == q.modified_ms)) {
        FileSyncMeta fresh{q.remote_path, d.content_hash, d.size, q.modified_ms, SyncStatus::kSynced, unix_now_ms()};
        t_.metas.put(fresh);
        t_.completion.push_back(std::move(fresh));
      }
      ++t_.files_skipped;
      return settle_queued();
    }
    if (!q.recorded && (q.migration_source || q.legacy_path)) {
      bool finished = FENNDB_TRY(old_path_decision(q, d));
      if (finished) return settle_queued();
    }
    return batch_step(q, d);
  }

  ClientResult<void> batch_step(const QueuedFile& q, const FileDigest& d) {
    PreparedFile f{q.local_path, q.remote_path, d.content_hash, q.content_type, d.size, q.modified_ms, d.chunks};
    if (!batch_.files.empty() && batch_would_overflow(batch_, f, ctx_.config)) {
      FENNDB_TRY(push_batched(ctx_, processed_, found_, batch_, t_));
    }
    batch_add_file(batch_, std::move(f), ctx_.config);
    if (batch_is_full(batch_)) FENNDB_TRY(push_batched(ctx_, processed_, found_, batch_, t_));
    return settle_queued();
  }

  // Record a file moved (or found) at its new remote path.
  ClientResult<void> record_moved(const QueuedFile& q, const FileDigest& d, const std::string& old_path) {
    FENNDB_TRY(ctx_.state->delete_file_meta(rel_.id, old_path));
    FileSyncMeta moved{q.remote_path, d.content_hash, d.size, q.modified_ms, SyncStatus::kSynced, unix_now_ms()};
    FENNDB_TRY(ctx_.state->save_file_metas(rel_.id, {moved}));
    note_pushed(ctx_, {{q.remote_path, d.content_hash}});
    t_.metas.erase(old_path);
    t_.metas.put(std::move(moved));
    return {};
  }

  bool record_matches(const std::optional<std::string>& path, const QueuedFile& q, const FileDigest& d) const {
    if (!path || *path == q.remote_path) return false;
    const FileSyncMeta* recorded = t_.metas.find(*path);
    return recorded && recorded->content_hash == d.content_hash;
  }

  // True when the file is finished without an upload.
  ClientResult<bool> old_path_decision(const QueuedFile& q, const FileDigest& d) {
    if (record_matches(q.legacy_path, q, d)) {
      const std::string& legacy = *q.legacy_path;
      auto there = ctx_.server->query_hashes(rel_.remote_path, legacy, d.content_hash);
      if (!there) {
        push_log()->warn("failed to verify legacy remote path {} before moving to {}; uploading {} normally instead: {}",
                       legacy, q.remote_path, q.remote_path, there.error().display());
      } else if (!*there) {
        push_log()->debug("legacy remote path {} no longer matches recorded hash; uploading {} instead", legacy,
                        q.remote_path);
      } else if (auto moved = ctx_.server->rename_remote_path(legacy, q.remote_path); !moved) {
        push_log()->warn("failed to normalize legacy remote path {} to {}; uploading {} normally instead: {}", legacy,
                       q.remote_path, q.remote_path, moved.error().display());
      } else {
        FENNDB_TRY(record_moved(q, d, legacy));
        ++t_.files_pushed;
        push_log()->info("normalized legacy remote path separators: {} -> {}", legacy, q.remote_path);
        return true;
      }
    }
    if (!q.migration_source) return false;
    const std::string& source = *q.migration_source;
    if (record_matches(q.migration_source, q, d)) {
      auto there = ctx_.server->query_hashes(migration_->old_remote_path, source, d.content_hash);
      if (!there) {
        push_log()->warn("failed to verify migration source {} before moving to {}; uploading {} normally instead: {}",
                       source, q.remote_path, q.remote_path, there.error().display());
      } else if (!*there) {
        push_log()->debug("migration old path {} no longer matches recorded hash; uploading {} instead", source,
                        q.remote_path);
      } else if (auto moved = ctx_.server->rename_remote_path(source, q.remote_path); !moved) {
        fail("failed to migrate remote " + source + " to " + q.remote_path + ": " + moved.error().display());
        return true;
      } else {
        FENNDB_TRY(record_moved(q, d, source));
        ++t_.files_pushed;
        push_log()->info("migrated remote path: {} -> {}", source, q.remote_path);
        return true;
      }
    }
    auto present = ctx_.server->query_hashes(migration_->new_remote_path, q.remote_path, d.content_hash);
    if (!present) {
      push_log()->warn("failed to verify migration target {} before skipping commit; uploading normally instead: {}",
                     q.remote_path, present.error().display());
      return false;
    }
    if (!*present) return false;
    if (t_.metas.contains(source)) {
      FENNDB_TRY(ctx_.state->delete_file_meta(rel_.id, source));
      t_.metas.erase(source);
    }
    FileSyncMeta moved{q.remote_path, d.content_hash, d.size, q.modified_ms, SyncStatus::kSynced, unix_now_ms()};
    FENNDB_TRY(ctx_.state->save_file_metas(rel_.id, {moved}));
    t_.metas.put(std::move(moved));
    ++t_.files_skipped;
    push_log()->info("migration target already has expected content: {}", q.remote_path);
    return true;
  }

  ClientResult<void> symlink_phase() {
    uint64_t n = symlinks_.size();
    uint64_t w = worker_count(n);
    if (w >= 2) {
      push_log()->info("push {} scan for '{}': syncing {} symlinks with {} workers after regular files", label(),
                     rel_.name, n, w);
    }
    std::vector<FileSyncMeta> completion;
    if (n > 0) {
      bool full = mode_ == ScanMode::kFull;
      PushServer* server = ctx_.server;
      BoundedPool<QueuedSymlink, SymlinkResult> pool(
          w, [server, full](QueuedSymlink s) { return push_symlink(*server, std::move(s), full); });
      auto beat = [this, n] {
        heartbeat(scan_phase3_text(mode_, symlinks_done_, n, queue_.size(), elapsed()),
                  percent_of(processed_, found_));
      };
      FENNDB_TRY(drain_pool(pool, symlinks_, reporter_ ? &beat : nullptr, [&](SymlinkResult done) {
        return symlink_outcome(std::move(done), completion);
      }));
    }
    FENNDB_TRY(flush_completion_batch(*ctx_.state, rel_.id, completion));
    log_push_progress(rel_.name, reporter_, counts(), pace_);
    return {};
  }

  ClientResult<void> symlink_outcome(SymlinkResult done, std::vector<FileSyncMeta>& completion) {
    ++symlinks_done_;
    ++processed_;
    const QueuedSymlink& s = done.item;
    if (done.outcome == SymlinkOutcome::kFailed) {
      fail("failed to push symlink " + s.remote_path + ": " + done.error->display());
    } else {
      FileSyncMeta m = synced_file_meta(s);
      t_.metas.put(m);
      completion.push_back(std::move(m));
      if (done.outcome == SymlinkOutcome::kPushed) {
        ++t_.files_pushed;
        push_log()->debug("pushed symlink: {} -> {}", s.remote_path, s.target);
      } else {
        ++t_.files_skipped;
        push_log()->debug("remote symlink already current: {} -> {}", s.remote_path, s.target);
      }
    }
    if (processed_ % kPushProgressEvery == 0) log_push_progress(rel_.name, reporter_, counts(), pace_);
    return {};
  }

  ClientResult<void> drop_stale_migration_meta() {
    std::vector<std::string> stale;
    for (const FileSyncMeta* m : t_.metas.in_path_order()) {
      if (is_same_or_under(m->path, migration_->old_remote_path) && !seen_locally(m->path, *m)) {
        stale.push_back(m->path);
      }
    }
    for (const auto& path : stale)
      push_log()->info("dropped stale migration metadata for {} without deleting remote file", path);
    return forget_records(stale);
  }

  // Whether a record's file still exists locally or belongs to someone else:
  // then its server copy must stay.
  bool spared_from_deletion(const std::string& path, const FileSyncMeta& m,
                            const std::vector<std::string>& nested_roots) {
    if (seen_locally(path, m)) return true;
    if (migration_ && is_same_or_under(path, migration_->old_remote_path)) return true;
    if (within_any(path, nested_roots)) return true;
    auto place = remote_to_local_path(path, rel_.remote_path, rel_.local_path);
    if (!place) return false;
    for (const auto& nested : nested_local_) {
      if (local_path_starts_with(place->local.native(), nested.native(), kNativePathStyle)) return true;
    }
    // Last look at the disk: an entry that appeared after the walk is kept.
    struct stat st;
    return ::lstat(place->local.c_str(), &st) == 0;
  }

  // Another folder stands at the root: what it lacks was not deleted by the
  // user. Its records go, so no later pass reads them as deletions; the
  // server keeps those files.
  ClientResult<void> forget_files_of_old_root() {
    push_log()->warn("local folder {} of '{}' is not the folder of its last push: no remote deletions",
                   rel_.local_path, rel_.name);
    std::vector<std::string> nested_roots = collect_nested_roots(rel_, all_);
    std::vector<std::string> gone;
    for (const FileSyncMeta* m : t_.metas.in_path_order()) {
      if (!spared_from_deletion(m->path, *m, nested_roots)) gone.push_back(m->path);
    }
    return forget_records(gone);
  }

  ClientResult<void> deletion_phase() {
    std::vector<std::string> nested_roots = collect_nested_roots(rel_, all_);
    std::vector<std::string> candidates;
    auto consider = [&](const std::string& path, const FileSyncMeta& m) {
      if (!spared_from_deletion(path, m, nested_roots)) candidates.push_back(path);
    };
    if (scope_) {
      // Only the records at or below a changed path; in path order, those
      // below one path lie right after it.
      const std::vector<const FileSyncMeta*> ordered = t_.metas.in_path_order();
      std::set<std::string> taken;
      for (const auto& s : *scope_) {
        auto it = std::lower_bound(ordered.begin(), ordered.end(), s,
                                   [](const FileSyncMeta* m, const std::string& p) { return m->path < p; });
        for (; it != ordered.end() && (*it)->path.starts_with(s); ++it) {
          const FileSyncMeta& m = **it;
          if (is_same_or_under(m.path, s) && taken.insert(m.path).second) consider(m.path, m);
        }
      }
    } else {
      t_.metas.for_each([&](const FileSyncMeta& m) { consider(m.path, m); });
      // Deleted in path order, as a walk of the records in order finds them.
      std::sort(candidates.begin(), candidates.end());
    }
    if (candidates.empty()) return {};
    if (changes_) FENNDB_TRY(changes_->refresh(*ctx_.server));
    std::vector<std::string> deleted;
    for (const auto& path : candidates) {
      if (auto stopped = check_stop(); !stopped) {
        FENNDB_TRY(forget_records(deleted));
        return stopped;
      }
      if (changes_ && changes_->holds_other_version(path, t_.metas.at(path).content_hash, "")) {
        // A newer server version wins over the local delete; the next pull
        // brings it back.
        push_log()->info("kept remote {}: changed on the server since its last sync", path);
        continue;
      }
      auto answer = ctx_.server->delete_file(path);
      std::optional<ClientError> err;
      if (!answer) {
        err = ClientError::server("failed to delete remote " + path + ": " + answer.error());
      } else if ((answer->status < 200 || answer->status > 299) && answer->status != 404) {
        // A 404 means the server copy is already gone: the record can go too.
        err = ClientError::server("remote returned HTTP " + status_with_reason(answer->status) + " for DELETE " + path);
      }
      if (err) {
        fail("failed to delete remote " + path + ": " + err->display());
        continue;
      }
      deleted.push_back(path);
      ++t_.files_deleted;
      push_log()->debug("deleted remote file: {}", path);
    }
    return forget_records(deleted);
  }

  // Removes the records of `paths`, each bucket written once.
  ClientResult<void> forget_records(const std::vector<std::string>& paths) {
    FENNDB_TRY(ctx_.state->delete_file_metas(rel_.id, paths));
    for (const auto& path : paths) t_.metas.erase(path);
    return {};
  }

  const records::SyncRelationship& rel_;
  const std::vector<records::SyncRelationship>& all_;
  const ScanMode mode_;
  const PushReporter* reporter_;
  const std::atomic<bool>* stop_;
  const ChangedPaths* changed_;
  // With changed paths: the remote paths at or below which records may be
  // deletions. None after a whole walk.
  std::optional<std::vector<std::string>> scope_;
  std::vector<std::string> scope_gone_;     // changed paths that no longer exist
  std::vector<std::string> scope_folders_;  // changed paths that are folders
  const Clock::time_point start_ = Clock::now();
  PushedNotes notes_;
  PushContext ctx_;
  PushTally t_;
  LazyWorkers workers_{kPassWorkerThreads};
  PushBatch batch_;
  std::optional<records::SyncPathMigration> migration_;
  std::optional<ServerVersions> changes_;
  PathWarnings warnings_;
  ProgressPace pace_;
  std::vector<fs::path> nested_local_;
  // The remote paths of the local entries this pass found: those that had a
  // record by the record's place (a record keeps its place while the pass
  // runs; a place reused after an erase only spares a record), the others
  // by path.
  std::vector<const FileSyncMeta*> seen_records_;
  bool seen_sorted_ = false;
  std::set<std::string> seen_unrecorded_;
  std::vector<QueuedFile> queue_;
  std::vector<QueuedSymlink> symlinks_;
  uint64_t found_ = 0, inspected_ = 0, queued_done_ = 0, symlinks_done_ = 0, processed_ = 0;
  // Last: a batch still out uses the context, the workers and the changes.
  PushPipeline pipeline_;
};

}  // namespace

ClientResult<PushResult> push_scan(PushServer& server, PushState& state, const records::SyncRelationship& rel,
                                   const std::vector<records::SyncRelationship>& all, const PushReporter* reporter,
                                   ScanMode mode, const std::atomic<bool>* stop, const ChangedPaths* changed) {
  PushPass pass(server, state, rel, all, reporter, mode, stop, changed);
  auto result = pass.run();
  pass.flush_notes();
  return result;
}

}  // namespace fenndb::sync

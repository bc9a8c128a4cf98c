#include "sync/runner/runner_loop.h"

#include <algorithm>
#include <random>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "platform/log.h"
#include "records/utf8.h"
#include "remote/connections.h"
#include "sync/activity_summary.h"
#include "sync/relationships.h"
#include "sync/retry.h"
#include "sync/sync_paths.h"

namespace fenndb::sync {
namespace {

using client::ClientError;
using records::RemoteConnection;
using records::SyncRelationship;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kFeedPeriodFloorSeconds = 3600;
// A burst of changes is gathered until the feeds stay quiet this long, so
// that one copy the watcher hands over in several flushes is still one
// pass, but no longer than the limit, so that a folder that never settles
// is still synced. A wake-up of a few paths (an edit, a save) starts its
// pass at once: waiting there is only delay, and a copy that began with
// them is gathered for the pass after.
constexpr std::chrono::milliseconds kBurstSettle{150};
constexpr std::chrono::milliseconds kBurstGatherLimit{2000};
constexpr size_t kFewChanges = 8;
// Beyond this many changed paths a whole walk costs less than stat'ing each.
constexpr size_t kMaxChangedPaths = 50000;

// Thrown out of a wait when the registry asked the loop to end; caught at
// the top of the thread, never logged.
struct StopRequested {};

enum class PassKind { kInitial, kPush, kPull, kRetry, kPeriodic };

struct PassTexts {
  const char* failure;
  const char* store_failure;
};

PassTexts texts_of(PassKind k) {
  switch (k) {
    case PassKind::kInitial: return {"initial sync failed for '{}': {}", "failed to log sync activity for '{}': {}"};
    case PassKind::kPush: return {"push failed for '{}': {}", "failed to log push activity for '{}': {}"};
    case PassKind::kPull: return {"pull failed for '{}': {}", "failed to log pull activity for '{}': {}"};
    case PassKind::kRetry:
      return {"transient retry sync failed for '{}': {}", "failed to log sync activity for '{}': {}"};
    case PassKind::kPeriodic: return {"periodic sync failed for '{}': {}", "failed to log sync activity for '{}': {}"};
  }
  return {"sync failed for '{}': {}", "failed to log sync activity for '{}': {}"};
}

class Loop {
 public:
  explicit Loop(LoopInputs in) : in_(std::move(in)), log_(log::get(kRunnerLogTarget)) {}

  void run() {
    const SyncRelationship& rel = in_.relationship;
    log_->info("sync loop active for '{}' ({})", rel.name, records::display_name(rel.direction));
    retry_.deadline = clock().now() + kRetryInitialBackoff;
    replication(PassKind::kInitial, rel, in_.connection);

    if (rel.direction != records::SyncDirection::kPullOnly && in_.services.start_watcher) {
      auto w = in_.services.start_watcher(rel.local_path);
      if (w.ok()) {
        local_.emplace(std::move(*w));
        local_->channel().set_signal(in_.task->signal);
        log_->info("filesystem watcher started for '{}'", rel.name);
      } else {
        log_->error("failed to start watcher for '{}': {}", rel.name, w.error().message);
      }
    }
    if (rel.direction != records::SyncDirection::kPushOnly && in_.services.spawn_listener) {
      server_.emplace(in_.services.spawn_listener(in_.connection, {rel.remote_path}));
      server_->channel().set_signal(in_.task->signal);
      log_->info("SSE listener started for '{}'", rel.name);
    }
    const uint64_t period_s =
        (local_ || server_) ? std::max(in_.interval_seconds, kFeedPeriodFloorSeconds) : in_.interval_seconds;
    const Clock::duration period = std::chrono::seconds(period_s);

    for (;;) {
      const Clock::time_point periodic_deadline = clock().now() + period;
      if (!wait_and_handle(periodic_deadline)) return;
    }
  }

 private:
  LoopClock& clock() { return *in_.services.clock; }
  // A loop asked to stop ends at its next wait, or as soon as the pass it
  // was in returns (without reporting it): one abandoned after the stop
  // timeout must not go on touching what its runner has given up.
  void check_stop() {
    if (in_.task->stop) throw StopRequested{};
  }

  // One wait; false when the loop ends.
  bool wait_and_handle(Clock::time_point periodic_deadline) {
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard g(in_.task->signal->mu);
        seen = in_.task->signal->generation;
      }
      check_stop();
      if (local_ && local_->channel().drained_and_closed()) local_.reset();
      if (server_ && server_->channel().drained_and_closed()) server_.reset();
      const Clock::time_point now = clock().now();
      bool ready[4] = {local_ && local_->channel().size() > 0, server_ && server_->channel().size() > 0,
                       retry_.armed && now >= retry_.deadline, now >= periodic_deadline};
      const int start = static_cast<int>(rng_() % 4);
      for (int i = 0; i < 4; ++i) {
        const int s = (start + i) % 4;
        if (!ready[s]) continue;
        switch (s) {
          case 0:
          case 1:
            on_feeds();
            return true;
          case 2:
            retry_.armed = false;
            log_->info("retrying sync for '{}' after transient remote issue", in_.relationship.name);
            return reread_and_replicate(PassKind::kRetry, "connection for '{}' not found, skipping transient retry");
          default:
            return reread_and_replicate(PassKind::kPeriodic, "connection for '{}' not found, skipping periodic sync");
        }
      }
      Clock::time_point deadline = periodic_deadline;
      if (retry_.armed) deadline = std::min(deadline, retry_.deadline);
      clock().wait(*in_.task->signal, seen, deadline);
    }
  }

  // What one wake-up of the feeds asks for.
  struct Burst {
    bool pull = false;
    bool push = false;
    bool whole_walk = false;  // lost notifications, or too many paths to stat
    size_t taken = 0;         // items taken from both feeds
    std::set<std::filesystem::path> paths;
  };

  // Every event waiting on both feeds, and those that follow within the
  // settle time, give at most one push and then one pull. Events that come
  // during those passes wait in the channels for the next wake-up.
  void on_feeds() {
    Burst b;
    gather(b);
    if (b.push) {
      if (b.whole_walk) {
        single(PassKind::kPush, in_.relationship, in_.connection);
      } else {
        const ChangedPaths changed(b.paths.begin(), b.paths.end());
        b.paths.clear();
        single(PassKind::kPush, in_.relationship, in_.connection, &changed);
      }
    }
    if (b.pull) single(PassKind::kPull, in_.relationship, in_.connection);
  }

  void gather(Burst& b) {
    const Clock::time_point limit = clock().now() + kBurstGatherLimit;
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard g(in_.task->signal->mu);
        seen = in_.task->signal->generation;
      }
      take_waiting(b);
      if (b.taken <= kFewChanges) return;
      const Clock::time_point now = clock().now();
      if (now >= limit) return;
      clock().wait(*in_.task->signal, seen, std::min(now + kBurstSettle, limit));
      check_stop();
      const bool more = (local_ && local_->channel().size() > 0) || (server_ && server_->channel().size() > 0);
      if (!more) return;
    }
  }

  void take_waiting(Burst& b) {
    while (local_) {
      auto ev = local_->channel().try_receive();
      if (!ev) break;
      ++b.taken;
      accept_local(*ev, b);
    }
    // The pull asks the server for everything since its checkpoint, so the
    // items themselves are not needed.
    while (server_ && server_->channel().try_receive()) {
      ++b.taken;
      b.pull = true;
    }
  }

  void accept_local(WatchEvent& ev, Burst& b) {
    const SyncRelationship& rel = in_.relationship;
    if (ev.kind == WatchEvent::Kind::kRescan) {
      b.push = b.whole_walk = true;
      b.paths.clear();
      return;
    }
    // The entry's own name; text that is not UTF-8 counts as no name.
    std::string name = ev.path.filename().string();
    if (records::to_utf8_lossy(name) != name) name.clear();
    if (!matches_filter(name, rel.filter)) return;
    if (ev.kind == WatchEvent::Kind::kRemove && !rel.delete_propagation.local_to_remote) return;
    b.push = true;
    if (b.whole_walk) return;
    b.paths.insert(std::move(ev.path));
    if (b.paths.size() > kMaxChangedPaths) {
      b.whole_walk = true;
      b.paths.clear();
    }
  }

  bool reread_and_replicate(PassKind kind, const char* skip_text) {
    const SyncRelationship& rel = in_.relationship;
    auto fresh = get_relationship(*in_.services.config, rel.id);
    if (!fresh.ok() || !fresh->has_value() || !(*fresh)->enabled) {
      log_->info("relationship '{}' was deleted or disabled, exiting sync loop", rel.name);
      return false;
    }
    const SyncRelationship now_rel = **fresh;
    auto conn = remote::get_connection(remote::config_source(in_.services.config), now_rel.remote_connection_id);
    if (!conn.ok() || !conn->has_value()) {
      log_->warn(fmt::runtime(skip_text), rel.name);
      return true;
    }
    replication(kind, now_rel, **conn);
    return true;
  }

  std::vector<SyncRelationship> all_relationships() {
    auto all = list_relationships(*in_.services.config);
    return all.ok() ? std::move(*all) : std::vector<SyncRelationship>{};
  }

  // Waits for the sync lock, giving way to a stop request.
  std::unique_lock<SyncLock> take_lock() {
    auto lock = in_.locks->get(in_.relationship.id);
    std::unique_lock<SyncLock> held(*lock, std::defer_lock);
    while (!held.try_lock_for(std::chrono::milliseconds(50))) check_stop();
    held_lock_ = std::move(lock);  // the lock object outlives `held`
    return held;
  }

  void replication(PassKind kind, const SyncRelationship& rel, const RemoteConnection& conn) {
    auto all = all_relationships();
    client::ClientResult<ReplicationResult> r = ClientError::server("pass did not run");
    {
      auto held = take_lock();
      r = replicate_relationship(*in_.services.passes, rel, conn, all, /*full=*/false, &in_.task->stop);
    }
    check_stop();
    if (r.ok()) {
      succeeded();
      log_sync_completed(in_.relationship.name, *r);
      report(kind, log_sync_activity(*in_.services.activity, id(), name(), *r));
      publish_sync_activity(in_.services.events, id(), name(), *r);
    } else {
      failed(kind, r.error());
    }
  }

  // A push with `changed` looks at those paths only; without, it walks the
  // whole folder.
  void single(PassKind kind, const SyncRelationship& rel, const RemoteConnection& conn,
              const ChangedPaths* changed = nullptr) {
    auto all = all_relationships();
    if (kind == PassKind::kPush) {
      client::ClientResult<PushResult> r = ClientError::server("pass did not run");
      {
        auto held = take_lock();
        r = in_.services.passes->run_push(rel, conn, all, ScanMode::kLite, &in_.task->stop, changed);
      }
      check_stop();
      if (!r.ok()) return failed(kind, r.error());
      succeeded();
      log_push_counts(name(), *r);
      report(kind, log_push_pass_activity(*in_.services.activity, id(), name(), *r));
      publish_push_pass_activity(in_.services.events, id(), name(), *r);
    } else {
      client::ClientResult<PullResult> r = ClientError::server("pass did not run");
      {
        auto held = take_lock();
        r = in_.services.passes->run_pull(rel, conn, all, &in_.task->stop);
      }
      check_stop();
      if (!r.ok()) return failed(kind, r.error());
      succeeded();
      log_pull_counts(name(), *r);
      report(kind, log_pull_activity(*in_.services.activity, id(), name(), *r));
      publish_pull_activity(in_.services.events, id(), name(), *r);
    }
  }

  void succeeded() { retry_.reset(); }

  void report(PassKind kind, const client::ClientResult<void>& stored) {
    if (!stored.ok()) log_->warn(fmt::runtime(texts_of(kind).store_failure), name(), stored.error().display());
  }

  void failed(PassKind kind, const ClientError& e) {
    auto delay = schedule_transient_retry(name(), e, retry_, clock().now());
    log_->error(fmt::runtime(texts_of(kind).failure), name(), e.display());
    const std::string notice = retry_notice(e, delay);
    if (auto s = log_error_activity(*in_.services.activity, id(), name(), notice); !s.ok()) {
      log_->warn("failed to log error activity for '{}': {}", name(), s.error().display());
    }
    publish_error_activity(in_.services.events, id(), name(), notice);
  }

  const std::string& id() const { return in_.relationship.id; }
  const std::string& name() const { return in_.relationship.name; }

  LoopInputs in_;
  std::shared_ptr<spdlog::logger> log_;
  RetryState retry_;
  std::optional<Receiver<WatchEvent>> local_;
  std::optional<Receiver<ServerChange>> server_;
  std::shared_ptr<SyncLock> held_lock_;
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace

void sync_loop(LoopInputs in) {
  auto task = in.task;
  std::optional<std::string> fault;
  try {
    Loop(std::move(in)).run();
  } catch (const StopRequested&) {
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  {
    std::lock_guard g(task->mu);
    task->done = true;
    task->fault = std::move(fault);
  }
  task->cv.notify_all();
}

}  // namespace fenndb::sync

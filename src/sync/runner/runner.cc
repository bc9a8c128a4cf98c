/*
 * Keeps a registry of loop threads and a table of sync locks, and starts, stops and reports on the
 * loops through them. A start checks the configuration and records a new thread under the registry
 * mutex; a stop takes the entry out under that mutex, then waits for the task's done flag without
 * it. Changes to settings are applied by stopping a loop and starting it again. For a full
 * shutdown, begin_shutdown has to come before stop_all_syncs, so that no start follows and passes
 * without a loop are waited for too.
 */
#include "sync/runner/runner.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "remote/connections.h"
#include "sync/relationships.h"
#include "sync/retry.h"
#include "sync/runner/runner_loop.h"
#include "sync/runner/sse_listener.h"

namespace fenndb::sync {

using client::ClientError;
using client::ClientResult;

// The local static is built once, on first use, even when several threads ask together.
std::shared_ptr<LoopClock> steady_loop_clock() {
  static auto clock = std::make_shared<SteadyLoopClock>();
  return clock;
}

// Creates the lock on first request and never removes it, so everyone who asks for an id gets the
// same mutex, whether or not a loop exists for it.
std::shared_ptr<SyncLock> SyncLocks::get(std::string_view relationship_id) {
  std::lock_guard g(mu_);
  for (auto& [id, lock] : locks_) {
    if (id == relationship_id) return lock;
  }
  locks_.emplace_back(std::string(relationship_id), std::make_shared<SyncLock>());
  return locks_.back().second;
}

std::vector<std::pair<std::string, std::shared_ptr<SyncLock>>> SyncLocks::all() {
  std::lock_guard g(mu_);
  // A copy, so the caller can wait on the locks without holding mu_.
  return locks_;
}

std::string serialize_runner_status(const RelationshipRunnerStatus& s) {
  // ordered_json keeps the keys in the order assigned here; the plain json type would sort them.
  nlohmann::ordered_json j;
  j["relationship_id"] = s.relationship_id;
  j["relationship_name"] = s.relationship_name;
  j["remote_connection_id"] = s.remote_connection_id;
  j["running"] = s.running;
  j["executing"] = s.executing;
  j["syncing"] = s.syncing;
  j["connection_health"] = s.connection_health == records::HealthStatus::kUp     ? "up"
                           : s.connection_health == records::HealthStatus::kDown ? "down"
                                                                                  : "unknown";
  j["connection_healthy"] = s.connection_healthy;
  j["connection_checked_at"] = s.connection_checked_at ? nlohmann::ordered_json(*s.connection_checked_at) : nullptr;
  j["connection_message"] = s.connection_message ? nlohmann::ordered_json(*s.connection_message) : nullptr;
  return j.dump();
}

struct RunningSync {
  // The name as it was at the start, so stop messages need no configuration lookup and still work
  // after the relationship is deleted.
  std::string name;
  std::shared_ptr<LoopTask> task;
};

struct SyncRunner::Shared {
  RunnerServices services;
  std::shared_ptr<SyncLocks> locks = std::make_shared<SyncLocks>();
  mutable std::mutex running_mu;
  // Set under running_mu but atomic, because shutting_down() and stop_all_syncs read it without
  // that mutex.
  std::atomic<bool> shutting_down{false};
  std::vector<std::pair<std::string, RunningSync>> running;  // guarded by running_mu

  // The caller must hold running_mu, and the iterator is good only until the vector changes or the
  // mutex is released.
  std::vector<std::pair<std::string, RunningSync>>::iterator find(std::string_view id) {
    return std::find_if(running.begin(), running.end(), [&](const auto& e) { return e.first == id; });
  }
};

namespace {

// sync_loop sets the flag once its loop has finished, so after true a join has only the last steps
// of the thread to wait for.
bool task_done(LoopTask& t) {
  std::lock_guard g(t.mu);
  return t.done;
}

// Asks the loop to end and waits at most `limit` for it; false when it is
// left behind.
bool wait_for_sync_task(const std::string& id, RunningSync entry, std::chrono::milliseconds limit) {
  auto& t = *entry.task;
  t.request_stop();
  std::unique_lock lock(t.mu);
  // The predicate is tested before waiting, so a loop that finished earlier returns at once.
  const bool ended = t.cv.wait_for(lock, limit, [&] { return t.done; });
  if (!ended) {
    lock.unlock();
    log::get(kRunnerLogTarget)
        ->warn("sync task for '{}' ({}) did not stop within {}", entry.name, id, format_retry_delay(limit));
    // Destroying a joinable std::thread terminates the process, so it is detached first. The
    // thread holds its own reference to the task, which therefore outlives this entry.
    if (t.thread.joinable()) t.thread.detach();
    return false;
  }
  // Copied under t.mu, the mutex sync_loop writes it under.
  std::optional<std::string> fault = t.fault;
  lock.unlock();
  if (t.thread.joinable()) t.thread.join();
  if (fault) {
    log::get(kRunnerLogTarget)
        ->warn("sync task for '{}' ({}) ended with error during shutdown: {}", entry.name, id, *fault);
  }
  return true;
}

}  // namespace

SyncRunner::SyncRunner(RunnerServices services) : shared_(std::make_shared<Shared>()) {
  // Defaults are filled in before any loop can start, because the loop uses the clock without a
  // null check.
  if (!services.clock) services.clock = steady_loop_clock();
  if (!services.start_watcher) {
    services.start_watcher = [](const std::filesystem::path& root) {
      return start_watcher(root, kWatchQuiet, kWatchMaxWait);
    };
  }
  if (!services.spawn_listener) {
    services.spawn_listener = [](const records::RemoteConnection& c, std::vector<std::string> prefixes) {
      return spawn_sse_listener(c, std::move(prefixes));
    };
  }
  shared_->services = std::move(services);
}

// Blocks for up to the stop timeout for each loop that does not end.
SyncRunner::~SyncRunner() { stop_all_syncs(); }

const RunnerServices& SyncRunner::services() const { return shared_->services; }

std::shared_ptr<SyncLock> SyncRunner::relationship_sync_lock(std::string_view id) { return shared_->locks->get(id); }

ClientResult<void> SyncRunner::start_sync(std::string_view id_view) {
  const std::string id(id_view);
  // Held for the whole start, so two starts of one id cannot both find it absent and launch two
  // loops.
  std::lock_guard g(shared_->running_mu);
  // Checked under the registry lock, so no start slips in after the last
  // stop_all_syncs of a shutdown has emptied the registry.
  if (shared_->shutting_down) return ClientError::configuration("client is shutting down");
  if (auto it = shared_->find(id); it != shared_->running.end()) {
    // A loop that ended by itself no longer counts as running.
    if (!task_done(*it->second.task)) {
      return ClientError::configuration(fmt::format("sync already running for relationship {}", id));
    }
    // Joined before the erase, since destroying a joinable thread would terminate the process.
    if (it->second.task->thread.joinable()) it->second.task->thread.join();
    shared_->running.erase(it);
  }
  const RunnerServices& sv = shared_->services;
  auto rel = FENNDB_TRY(get_relationship(*sv.config, id));
  if (!rel) return ClientError::configuration(fmt::format("sync relationship not found: {}", id));
  if (!rel->enabled) return ClientError::configuration(fmt::format("sync relationship '{}' is disabled", rel->name));
  auto conn = FENNDB_TRY(remote::get_connection(remote::config_source(sv.config), rel->remote_connection_id));
  if (!conn) return ClientError::configuration(fmt::format("connection not found: {}", rel->remote_connection_id));
  // Used when the settings cannot be read. The loop raises the interval to at least 3600 s while
  // it has a watcher or listener, so 60 applies as it stands only to a loop without feeds.
  uint64_t interval = 60;
  if (auto snap = client::config_snapshot(*sv.config); snap.ok()) interval = snap->settings.sync_interval_seconds;
  log::get(kRunnerLogTarget)->info("starting sync for '{}' ({})", rel->name, records::display_name(rel->direction));

  auto task = std::make_shared<LoopTask>();
  LoopInputs in{*rel, *conn, interval, sv, shared_->locks, task};
  // The thread runs before its entry is recorded, but running_mu is still held, so no stop or
  // status call can look in between.
  task->thread = std::thread(sync_loop, std::move(in));
  shared_->running.emplace_back(id, RunningSync{rel->name, task});
  return {};
}

ClientResult<bool> SyncRunner::stop_sync(std::string_view id_view) {
  const std::string id(id_view);
  RunningSync entry;
  {
    std::lock_guard g(shared_->running_mu);
    auto it = shared_->find(id);
    if (it == shared_->running.end()) {
      return ClientError::configuration(fmt::format("sync not running for relationship {}", id));
    }
    // Once the entry is out, a second stop of the same id is refused as not running, even while
    // this one still waits.
    entry = std::move(it->second);
    shared_->running.erase(it);
  }
  // Waited for outside the registry lock: the status and the other
  // relationships' starts and stops must not queue behind a slow pass.
  log::get(kRunnerLogTarget)->info("stopping sync for '{}'", entry.name);
  return wait_for_sync_task(id, std::move(entry), shared_->services.stop_timeout);
}

void SyncRunner::stop_all_syncs() {
  std::vector<std::pair<std::string, RunningSync>> taken;
  {
    std::lock_guard g(shared_->running_mu);
    taken.swap(shared_->running);
  }
  // Ask every loop first so that all of them wind down together, then wait
  // for each in turn.
  for (auto& [id, entry] : taken) entry.task->request_stop();
  std::vector<std::string> left_behind;
  for (auto& [id, entry] : taken) {
    log::get(kRunnerLogTarget)->info("stopping sync for '{}' ({})", entry.name, id);
    // Each wait has its own full timeout: with 5000 ms, three stuck loops can take 15 s in all.
    if (!wait_for_sync_task(id, std::move(entry), shared_->services.stop_timeout)) left_behind.push_back(id);
  }
  if (!shared_->shutting_down) return;
  // Passes run on demand hold the sync lock without a loop; they get the
  // same time to finish as a loop (a loop left behind holds its own lock).
  for (auto& [id, lock] : shared_->locks->all()) {
    // Spares a second full timeout on a loop that has already used up its first.
    if (std::find(left_behind.begin(), left_behind.end(), id) != left_behind.end()) continue;
    // The lock is taken only to learn that its holder has finished, and is given back at once.
    if (lock->try_lock_for(shared_->services.stop_timeout)) {
      lock->unlock();
    } else {
      log::get(kRunnerLogTarget)
          ->warn("sync pass for {} did not finish within {}", id, format_retry_delay(shared_->services.stop_timeout));
    }
  }
}

void SyncRunner::begin_shutdown() {
  // Taking the registry lock means that a start which passed the shutdown check earlier has
  // recorded its entry by the time this returns, so a later stop_all_syncs finds it.
  std::lock_guard g(shared_->running_mu);
  shared_->shutting_down = true;
}

bool SyncRunner::shutting_down() const { return shared_->shutting_down; }

void SyncRunner::start_all_syncs() {
  auto all = list_relationships(*shared_->services.config);
  if (!all.ok()) return;
  for (const auto& rel : *all) {
    if (!rel.enabled) continue;
    // start_sync takes the registry lock itself, so it must not be held here; one failure does not
    // keep the others from starting.
    if (auto r = start_sync(rel.id); !r.ok()) {
      log::get(kRunnerLogTarget)->warn("failed to start sync for '{}': {}", rel.name, r.error().display());
    }
  }
}

void SyncRunner::relationship_changed(const std::optional<records::SyncRelationship>& before,
                                      const std::optional<records::SyncRelationship>& after) {
  if (!before) return;  // a new relationship is started by whoever created it
  const std::string& id = before->id;
  // Read before any stop, because stop_sync removes the entry and the restart decision below needs
  // the earlier state.
  const bool running = is_running(id);
  if (!after) {
    if (running) (void)stop_sync(id);
    return;
  }
  if (!runner_settings_changed(*before, *after)) return;
  if (running) (void)stop_sync(id);
  // Starts a loop that was running or a relationship that has just been enabled. One that was
  // enabled before but not running, for instance after stop_sync, stays stopped.
  if (after->enabled && (running || !before->enabled)) {
    if (auto r = start_sync(id); !r.ok()) {
      log::get(kRunnerLogTarget)->warn("failed to start sync for '{}': {}", after->name, r.error().display());
    }
  }
}

void SyncRunner::connection_changed(std::string_view connection_id) {
  auto all = list_relationships(*shared_->services.config);
  if (!all.ok()) return;
  for (const auto& rel : *all) {
    // is_running releases the registry lock before it returns, which lets stop_sync and start_sync
    // take it in turn.
    if (rel.remote_connection_id != connection_id || !is_running(rel.id)) continue;
    (void)stop_sync(rel.id);
    if (!rel.enabled) continue;
    if (auto r = start_sync(rel.id); !r.ok()) {
      log::get(kRunnerLogTarget)->warn("failed to start sync for '{}': {}", rel.name, r.error().display());
    }
  }
}

bool SyncRunner::is_running(std::string_view id) const {
  std::lock_guard g(shared_->running_mu);
  return shared_->find(id) != shared_->running.end();
}

std::vector<RelationshipRunnerStatus> SyncRunner::runner_status(const HealthLookup& health) {
  // Held to the end, also while `health` is called, so that callback must not call members that
  // take the registry lock, such as is_running.
  std::lock_guard g(shared_->running_mu);
  std::vector<RelationshipRunnerStatus> out;
  auto all = list_relationships(*shared_->services.config);
  if (!all.ok()) return out;
  for (const auto& rel : *all) {
    RelationshipRunnerStatus s;
    s.relationship_id = rel.id;
    s.relationship_name = rel.name;
    s.remote_connection_id = rel.remote_connection_id;
    s.running = shared_->find(rel.id) != shared_->running.end();
    auto lock = shared_->locks->get(rel.id);
    // A failed try means the lock is held, by a loop's pass or one on demand, so `executing` can
    // be true while `running` is false.
    if (lock->try_lock()) {
      lock->unlock();
    } else {
      s.executing = true;
    }
    // Without a lookup function or a record for the connection, the health stays unknown and both
    // optionals stay empty.
    if (auto h = health ? health(rel.remote_connection_id) : std::nullopt) {
      s.connection_health = h->status;
      s.connection_checked_at = h->checked_at;
      s.connection_message = h->message;
    }
    s.connection_healthy = s.connection_health == records::HealthStatus::kUp;
    // A pass under way on a connection that is down or unknown gives executing true but syncing
    // false.
    s.syncing = s.executing && s.connection_healthy;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace fenndb::sync

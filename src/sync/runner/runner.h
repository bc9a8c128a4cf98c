// SyncRunner: the registry of the relationships that sync by themselves.
// Each started relationship has one loop thread (runner_loop.h) recorded in
// `running_syncs`; each relationship id has one sync lock, held by every
// pass of its loop and tried by the on-demand trigger and the status, so two
// passes of one relationship never overlap.
//
// Stopping asks the loop to end and waits at most the stop timeout (5 s) for
// it. A loop is asked at its waits; a pass under way is never cut off half
// done, so a loop stuck in a pass is left to finish it on its own (warned
// "did not stop within 5s") while its sync lock stays held until then: no
// second pass of the relationship can start beside it. Such a straggler
// still holds its own handle on the state database; once the database is
// shut down its calls fail instead of touching a closed engine.
//
// A loop that ended by itself (its relationship was deleted or disabled)
// does not block a new start: start_sync replaces the finished entry.
//
// Lock order: running_syncs, then the configuration, then the lock table,
// then a relationship's sync lock (tried only).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_error.h"
#include "client/config_store.h"
#include "client/event_bus.h"
#include "platform/io_error.h"
#include "platform/result.h"
#include "records/api_responses.h"
#include "records/config_records.h"
#include "sync/activity.h"
#include "sync/channel.h"
#include "sync/runner/event_paths.h"
#include "sync/runner/fs_watcher.h"
#include "sync/runner/loop_clock.h"
#include "sync/replication.h"

namespace fenndb::sync {

using SyncLock = std::timed_mutex;

// What every loop is handed. The feeds default to the real watcher and
// event-stream listener.
struct RunnerServices {
  std::shared_ptr<client::ConfigStore> config;
  std::shared_ptr<ActivityLog> activity;
  std::shared_ptr<client::EventBus> events;
  std::shared_ptr<ReplicationPasses> passes;
  std::shared_ptr<LoopClock> clock;
  std::function<Result<Receiver<WatchEvent>, IoError>(const std::filesystem::path& root)> start_watcher;
  std::function<Receiver<ServerChange>(const records::RemoteConnection&, std::vector<std::string> prefixes)>
      spawn_listener;
  std::chrono::milliseconds stop_timeout{5000};
};

// The table of sync locks; entries live as long as the table.
class SyncLocks {
 public:
  std::shared_ptr<SyncLock> get(std::string_view relationship_id);
  std::vector<std::pair<std::string, std::shared_ptr<SyncLock>>> all();

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<SyncLock>>> locks_;  // guarded by mu_
};

struct RelationshipRunnerStatus {
  std::string relationship_id;
  std::string relationship_name;
  std::string remote_connection_id;
  bool running = false;
  bool executing = false;
  bool syncing = false;
  records::HealthStatus connection_health = records::HealthStatus::kUnknown;
  bool connection_healthy = false;
  std::optional<int64_t> connection_checked_at;
  std::optional<std::string> connection_message;
};
// The ten keys in order; absent optionals as null.
std::string serialize_runner_status(const RelationshipRunnerStatus& status);

using HealthLookup = std::function<std::optional<records::ConnectionHealth>(std::string_view connection_id)>;

class SyncRunner {
 public:
  explicit SyncRunner(RunnerServices services);
  ~SyncRunner();
  SyncRunner(const SyncRunner&) = delete;
  SyncRunner& operator=(const SyncRunner&) = delete;

  // Configuration refusals: "sync already running for relationship {id}",
  // "sync relationship not found: {id}", "sync relationship '{name}' is
  // disabled", "connection not found: {connection id}".
  client::ClientResult<void> start_sync(std::string_view id);
  // Configuration "sync not running for relationship {id}". Otherwise true
  // once the loop has ended, false when its pass was still finishing after
  // the stop timeout (it ends at its next stop check and holds the sync
  // lock until then).
  client::ClientResult<bool> stop_sync(std::string_view id);
  // Takes every entry out at once, then stops them one after another.
  void stop_all_syncs();
  // The client is going down: from now on start_sync refuses every start
  // (Configuration "client is shutting down"), on-demand passes should not
  // begin (shutting_down()), and stop_all_syncs also waits, at most the stop
  // timeout each, for passes that hold a relationship's sync lock without
  // a loop (the on-demand trigger). Cannot be undone.
  void begin_shutdown();
  bool shutting_down() const;
  // Starts every enabled relationship, warning for each that fails.
  void start_all_syncs();

  // After a relationship was changed (`before` as it was, `after` as it is
  // now; none when it was created or deleted): a deleted one is stopped; a
  // running one whose settings changed is restarted with them (or only
  // stopped when it is now disabled). A change of the name alone keeps the
  // loop.
  void relationship_changed(const std::optional<records::SyncRelationship>& before,
                            const std::optional<records::SyncRelationship>& after);

  // After a connection's url, auth type or key changed: every running
  // relationship of that connection is restarted, so its loop and its
  // listener work with the new settings. Others are left alone.
  void connection_changed(std::string_view connection_id);

  bool is_running(std::string_view id) const;
  std::shared_ptr<SyncLock> relationship_sync_lock(std::string_view id);
  std::vector<RelationshipRunnerStatus> runner_status(const HealthLookup& health);

  const RunnerServices& services() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace fenndb::sync

/*
 * Runs a relationship's sync by hand, starts, stops, enables or disables its runner, and lists its
 * activity. Handlers wrap the blocking work in a callable that returns a ClientResult and build
 * the response once it is back. A manual pass goes through trigger_sync, which holds the
 * relationship's sync lock from the first look at the settings until the result is published.
 * Enabling and disabling change the configuration first and the runner second.
 */
#include "api/routes/sync_control.h"

#include <mutex>

#include <fmt/format.h>

#include "api/blocking.h"
#include "api/error_response.h"
#include "api/routes/sync.h"
#include "client/checkpoints.h"
#include "platform/log.h"
#include "records/activity_records.h"
#include "records/config_records.h"
#include "remote/connections.h"
#include "sync/activity.h"
#include "sync/activity_summary.h"
#include "sync/relationships.h"

namespace fenndb::api::routes {

using client::ClientError;
using client::ClientResult;

namespace {

constexpr size_t kActivityLimit = 50;
// Error texts of a pass may quote file names that are not UTF-8.
constexpr auto kReplaceInvalid = nlohmann::json::error_handler_t::replace;

// The pass's own form, re-keyed in ascending order.
nlohmann::json pull_json(const sync::PullResult& r) {
  // Parsing the dumped text into a plain json object sorts the keys: "b","a" comes back as
  // "a","b". Replacing invalid bytes in the dump also matters here, since parse would reject them.
  return nlohmann::json::parse(sync::pull_result_to_json(r).dump(-1, ' ', false, kReplaceInvalid));
}

// The plain json type sorts its keys itself, so the answer does not depend on the order of these
// assignments.
nlohmann::json push_json(const sync::PushResult& r) {
  nlohmann::json j = nlohmann::json::object();
  j["duration_ms"] = r.duration_ms;
  j["errors"] = r.errors;
  j["files_deleted"] = r.files_deleted;
  j["files_failed"] = r.files_failed;
  j["files_pushed"] = r.files_pushed;
  j["files_skipped"] = r.files_skipped;
  j["total_bytes"] = r.total_bytes;
  return j;
}

Response json_answer(const ClientResult<nlohmann::json>& r) {
  if (!r) return client_error_response(r.error());
  return json_response(r->dump(-1, ' ', false, kReplaceInvalid));
}

// The runner's refusal as the client's error: the known refusals are the
// caller's mistake, anything else is ours.
ClientError runner_refusal(const ClientError& error, std::initializer_list<std::string_view> caller_faults) {
  // The refusal is recognised by its wording: a text containing one of `caller_faults` becomes a
  // bad request. Rewording a message in the runner therefore changes the kind of error the caller
  // gets, unless the lists passed in here follow it.
  std::string text = error.display();
  for (auto fault : caller_faults) {
    if (text.find(fault) != std::string::npos) return ClientError::bad_request(std::move(text));
  }
  return ClientError::server(std::move(text));
}

// A pass lasts as long as its transfers, so it gets a thread of its own and occupies no worker of
// the pools the other handlers use.
boost::asio::awaitable<Response> trigger_route(AppState state, Request& request, bool force) {
  std::string id(request.param("id"));
  auto work = [state, id, force] { return trigger_sync(state, id, force); };
  co_return json_answer(co_await run_on_own_thread(std::move(work)));
}

}  // namespace

// Both keys are present in every answer; a direction with no result is null.
nlohmann::json replication_answer(const sync::ReplicationResult& result) {
  nlohmann::json j = nlohmann::json::object();
  j["pull"] = result.pull ? pull_json(*result.pull) : nlohmann::json(nullptr);
  j["push"] = result.push ? push_json(*result.push) : nlohmann::json(nullptr);
  return j;
}

// The order of the checks decides which error wins: unknown, then disabled, then busy, then
// shutting down, then a missing connection. Nothing is cleared or transferred before all of them
// have passed.
ClientResult<nlohmann::json> trigger_sync(const AppState& state, const std::string& id, bool force) {
  sync::SyncRunner& runner = *state.sync_runner;
  auto lock = runner.relationship_sync_lock(id);
  // Tries the lock without waiting for a running pass. Whether it was taken is looked at only
  // further down, so an unknown or disabled relationship gets its own error even while a pass
  // runs. `held` is declared after `lock` and so releases the mutex before the handle to it goes.
  std::unique_lock held(*lock, std::try_to_lock);
  // Read under the lock: a change of the roots holds it while it moves
  // them, so the pass sees the roots and the state of one moment.
  auto found = FENNDB_TRY(sync::get_relationship(*state.config, id));
  if (!found) return ClientError::not_found(fmt::format("sync relationship not found: {}", id));
  const records::SyncRelationship rel = std::move(*found);
  if (!rel.enabled) return ClientError::bad_request(fmt::format("sync relationship '{}' is disabled", rel.name));

  if (!held.owns_lock()) {
    // A forced run cannot be replaced by the pass under way, which may have started from the old
    // checkpoint, so it is an error. An unforced trigger gets a normal answer with
    // `already_running` set.
    if (force) return ClientError::bad_request(fmt::format("sync already in progress for relationship '{}'", rel.name));
    nlohmann::json busy = nlohmann::json::object();
    busy["already_running"] = true;
    busy["message"] = fmt::format("sync already in progress for '{}'", rel.name);
    // Null here keeps the two keys of a finished pass in the busy answer.
    busy["pull"] = nullptr;
    busy["push"] = nullptr;
    return busy;
  }
  // Checked under the lock: a shutdown that began before waits for no pass
  // started after it, and one that begins later waits for this lock.
  if (runner.shutting_down()) return ClientError::configuration("client is shutting down");

  auto conn = FENNDB_TRY(remote::get_connection(remote::config_source(state.config), rel.remote_connection_id));
  if (!conn) return ClientError::not_found("connection not found");
  auto logger = log::get(kSyncRoutesLogTarget);
  if (force) {
    // Cleared while the lock is held, so no other pass can store a checkpoint between this and the
    // forced run. If clearing fails, nothing is replicated.
    if (auto cleared = client::clear_checkpoint(*state.state_db, id); !cleared) {
      return ClientError::server(fmt::format("failed to clear sync checkpoint: {}", cleared.error().message()));
    }
    logger->info("force-resync: cleared checkpoint and will run a Full push scan for '{}'", rel.name);
  }
  std::vector<records::SyncRelationship> all;
  if (auto listed = sync::list_relationships(*state.config)) all = std::move(*listed);

  const sync::RunnerServices& services = runner.services();
  auto result = sync::replicate_relationship(*services.passes, rel, *conn, all, force);
  if (!result) return ClientError::server(result.error().display());
  // The pass is already done at this point, so a failure to log it is only a warning; the event is
  // published and the result returned all the same.
  if (services.activity) {
    if (auto logged = sync::log_sync_activity(*services.activity, id, rel.name, *result); !logged) {
      logger->warn("failed to log trigger activity: {}", logged.error().display());
    }
  }
  sync::publish_sync_activity(state.events, id, rel.name, *result);
  return replication_answer(*result);
}

boost::asio::awaitable<Response> enable_sync_relationship(AppState state, Request& request) {
  std::string id(request.param("id"));
  auto work = [state, id]() -> ClientResult<std::string> {
    auto rel = FENNDB_TRY(sync::enable_relationship(*state.config, id));
    // A runner that does not start leaves the relationship enabled: the failure is logged and the
    // answer is still the stored relationship.
    if (auto started = state.sync_runner->start_sync(id); !started) {
      log::get(kSyncRoutesLogTarget)->warn("failed to start sync for '{}': {}", rel.name, started.error().display());
    }
    return records::relationship_to_json(rel);
  };
  auto answer = co_await run_blocking(request.waiting_pool(), std::move(work));
  if (!answer) co_return client_error_response(answer.error());
  co_return json_response(std::move(*answer));
}

boost::asio::awaitable<Response> disable_sync_relationship(AppState state, Request& request) {
  std::string id(request.param("id"));
  auto work = [state, id]() -> ClientResult<std::string> {
    // If this fails, the work returns before the runner is touched. The result of the stop below
    // is dropped because a relationship may well have no runner at that time.
    auto rel = FENNDB_TRY(sync::disable_relationship(*state.config, id));
    (void)state.sync_runner->stop_sync(id);
    return records::relationship_to_json(rel);
  };
  auto answer = co_await run_blocking(request.waiting_pool(), std::move(work));
  if (!answer) co_return client_error_response(answer.error());
  co_return json_response(std::move(*answer));
}

boost::asio::awaitable<Response> start_relationship_sync(AppState state, Request& request) {
  std::string id(request.param("id"));
  auto work = [state, id]() -> ClientResult<bool> {
    if (auto started = state.sync_runner->start_sync(id); !started) {
      // These three refusals depend on the id or the state the caller chose; anything else the
      // runner reports becomes a server error.
      return runner_refusal(started.error(), {"already running", "not found", "disabled"});
    }
    return true;
  };
  auto answer = co_await run_blocking(request.waiting_pool(), std::move(work));
  if (!answer) co_return client_error_response(answer.error());
  co_return message_response(fmt::format("sync started for {}", id));
}

boost::asio::awaitable<Response> stop_relationship_sync(AppState state, Request& request) {
  std::string id(request.param("id"));
  auto work = [state, id]() -> ClientResult<bool> {
    auto stopped = state.sync_runner->stop_sync(id);
    if (!stopped) return runner_refusal(stopped.error(), {"not running"});
    // False is no failure: the runner was told to stop, but its pass has not ended yet. The
    // handler words its message accordingly.
    return *stopped;
  };
  auto answer = co_await run_blocking(request.waiting_pool(), std::move(work));
  if (!answer) co_return client_error_response(answer.error());
  // The first test asked whether the stop was accepted, this one whether it is complete.
  if (!*answer) co_return message_response(fmt::format("sync stopping for {}: its pass is still finishing", id));
  co_return message_response(fmt::format("sync stopped for {}", id));
}

boost::asio::awaitable<Response> trigger_relationship_sync(AppState state, Request& request) {
  // Not a coroutine itself: it hands back the awaitable of trigger_route, which owns the moved
  // state and copies the id when it runs.
  return trigger_route(std::move(state), request, false);
}

boost::asio::awaitable<Response> force_resync_relationship(AppState state, Request& request) {
  return trigger_route(std::move(state), request, true);
}

boost::asio::awaitable<Response> get_sync_activity(AppState state, Request& request) {
  std::string id(request.param("id"));
  auto work = [state, id]() -> ClientResult<std::string> {
    // No activity can be stored under an id that cannot name a key.
    if (!sync::validate_relationship_id(id)) return std::string("[]");
    // A runner without an activity store gives an empty list, the same answer as for an id that
    // cannot be stored.
    auto activity = state.sync_runner->services().activity;
    if (!activity) return std::string("[]");
    auto events = activity->list_activity(id, kActivityLimit);
    // A failed read is reported as a server error, so it cannot be mistaken for a relationship
    // with no activity.
    if (!events) return ClientError::server(events.error().display());
    return records::sync_events_to_json(*events);
  };
  auto answer = co_await run_blocking(request.blocking, std::move(work));
  if (!answer) co_return client_error_response(answer.error());
  co_return json_response(std::move(*answer));
}

}  // namespace fenndb::api::routes

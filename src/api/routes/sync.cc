#include "api/routes/sync.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/blocking.h"
#include "api/error_response.h"
#include "api/rejections.h"
#include "client/checkpoints.h"
#include "client/data_folder.h"
#include "client/file_metadata.h"
#include "client/remote_path.h"
#include "platform/log.h"
#include "records/api_requests.h"
#include "records/config_records.h"
#include "sync/relationships.h"
#include "sync/sync_paths.h"

namespace fenndb::api::routes {

using client::ClientError;
using client::ClientResult;
using records::SyncRelationship;

namespace {

std::string relationships_json(const std::vector<SyncRelationship>& all) {
  std::string out = "[";
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0) out += ',';
    out += records::relationship_to_json(all[i]);
  }
  out += ']';
  return out;
}

Response relationship_answer(const ClientResult<SyncRelationship>& r, http::status status = http::status::ok) {
  if (!r) return client_error_response(r.error());
  return json_response(records::relationship_to_json(*r), status);
}

namespace fs = std::filesystem;

// Absolute, normal, links resolved as far as the path exists, no trailing
// separator.
fs::path comparable(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path.empty() ? fs::path(".") : path, ec);
  if (ec) return path.lexically_normal();
  fs::path real = fs::weakly_canonical(abs, ec);
  fs::path out = (ec ? abs : real).lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

bool same_or_under(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

// A relationship on the client's own folders would upload config.yaml with
// every API key in it, the state database and the lock files, and its own
// writes would trigger it again and again. Refused when the folder is, lies
// in or holds one of them. A relative path is left to the absolute-path
// check.
ClientResult<void> check_outside_own_folders(const AppState& state, std::string_view local_path) {
  const fs::path given(local_path);
  if (!given.is_absolute()) return {};
  const fs::path local = comparable(given);
  for (const fs::path& own : {state.config_dir, state.data_dir, client::config_dir()}) {
    const fs::path folder = comparable(own);
    if (same_or_under(local, folder) || same_or_under(folder, local)) {
      return ClientError::bad_request(
          fmt::format("local path overlaps the client's own data folder: {}", local_path));
    }
  }
  return {};
}

void warn_start_failed(sync::SyncRunner& runner, const SyncRelationship& rel, std::string_view what) {
  if (auto started = runner.start_sync(rel.id); !started) {
    log::get(kSyncRoutesLogTarget)->warn(fmt::runtime(what), rel.name, started.error().display());
  }
}

// The state that follows a root move, written while the caller holds the
// relationship's sync lock.
ClientResult<void> follow_root(const client::StateDb& db, const SyncRelationship& before,
                               const SyncRelationship& after) {
  auto logger = log::get(kSyncRoutesLogTarget);
  if (after.direction == records::SyncDirection::kPullOnly) {
    FENNDB_TRY(client::clear_relationship_state(db, after.id));
    logger->info("sync relationship '{}' root changed in pull-only mode; cleared sync state", after.name);
    return {};
  }
  FENNDB_TRY(client::set_path_migration(db, after.id, before.remote_path, after.remote_path, before.local_path,
                                        after.local_path));
  logger->info("sync relationship '{}' root changed; queued path migration", after.name);
  return {};
}

// Clears the checkpoint under the relationship's sync lock, so that a pass
// under way cannot write one from the old settings after it. The next pull
// lists everything; files already current are not written again.
ClientResult<void> restart_pull(const AppState& state, const SyncRelationship& rel, std::string_view why) {
  auto lock = state.sync_runner->relationship_sync_lock(rel.id);
  std::lock_guard held(*lock);
  FENNDB_TRY(client::clear_checkpoint(*state.state_db, rel.id));
  log::get(kSyncRoutesLogTarget)->info("sync relationship '{}' ({}): {}; its next pull lists everything", rel.name,
                                       rel.id, why);
  return {};
}

// The pull's checkpoint moved past what these settings left out: any
// change of the filter (whether it admits more is not told apart), and
// deletions taken from the server from now on.
bool pull_takes_more(const SyncRelationship& before, const SyncRelationship& after) {
  return before.filter != after.filter ||
         (!before.delete_propagation.remote_to_local && after.delete_propagation.remote_to_local);
}

// A relationship nested in another's root owns the files below it; when it
// is gone or moved, the enclosing one takes them, though its checkpoint
// moved past them long ago.
ClientResult<void> restart_uncovered_pulls(const AppState& state, const std::vector<SyncRelationship>& before,
                                           const std::vector<SyncRelationship>& after) {
  for (const auto& rel : after) {
    const auto old_rel = std::find_if(before.begin(), before.end(), [&](const auto& r) { return r.id == rel.id; });
    if (old_rel == before.end()) continue;
    const auto was = sync::collect_nested_roots(*old_rel, before);
    const auto now = sync::collect_nested_roots(rel, after);
    for (const auto& root : was) {
      if (std::find(now.begin(), now.end(), root) != now.end()) continue;
      FENNDB_TRY(restart_pull(state, rel, fmt::format("the relationship nested at {} left it", root)));
      break;
    }
  }
  return {};
}

ClientResult<SyncRelationship> update_blocking(const AppState& state, const std::string& id,
                                               const records::UpdateSyncRelationshipRequest& req) {
  auto found = FENNDB_TRY(sync::get_relationship(*state.config, id));
  if (!found) return ClientError::not_found(fmt::format("sync relationship not found: {}", id));
  const SyncRelationship before = std::move(*found);
  if (req.local_path) {
    FENNDB_TRY(sync::check_local_path_absolute(*req.local_path));
    FENNDB_TRY(check_outside_own_folders(state, *req.local_path));
    FENNDB_TRY(sync::ensure_local_directory(*req.local_path, kSyncRoutesLogTarget));
  }
  const std::string new_local = req.local_path.value_or(before.local_path);
  const std::string new_remote =
      req.remote_path ? client::normalize_remote_path(*req.remote_path) : before.remote_path;
  sync::SyncRunner& runner = *state.sync_runner;

  if (new_local == before.local_path && new_remote == before.remote_path) {
    // A registered runner follows the stored settings at once instead of
    // running the ones it was started with.
    auto all_before = FENNDB_TRY(sync::list_relationships(*state.config));
    auto updated = FENNDB_TRY(sync::update_relationship(*state.config, id, req));
    runner.relationship_changed(before, updated);
    // After the runner took the new settings: a pass that starts between
    // the two lists everything again anyway, with them.
    if (pull_takes_more(before, updated)) FENNDB_TRY(restart_pull(state, updated, "its filter or deletions changed"));
    FENNDB_TRY(restart_uncovered_pulls(state, all_before, FENNDB_TRY(sync::list_relationships(*state.config))));
    return updated;
  }

  auto all_before = FENNDB_TRY(sync::list_relationships(*state.config));
  const bool was_registered = runner.stop_sync(id).ok();
  SyncRelationship updated;
  {
    // Taken once the runner is stopped: a trigger pass under way finishes
    // on the old root before the root moves, and none starts until the
    // state matches the new one.
    auto lock = runner.relationship_sync_lock(id);
    std::lock_guard held(*lock);
    auto saved = sync::update_relationship(*state.config, id, req);
    if (!saved) {
      if (was_registered && before.enabled) {
        if (auto r = runner.start_sync(id); !r) {
          log::get(kSyncRoutesLogTarget)
              ->warn("failed to restart sync '{}' after update failure: {}", before.name, r.error().display());
        }
      }
      return std::move(saved).error();
    }
    updated = std::move(*saved);
    FENNDB_TRY(follow_root(*state.state_db, before, updated));
  }
  FENNDB_TRY(restart_uncovered_pulls(state, all_before, FENNDB_TRY(sync::list_relationships(*state.config))));
  if (updated.enabled) warn_start_failed(runner, updated, "failed to start sync after path update for '{}': {}");
  return updated;
}

}  // namespace

Response message_response(std::string message) {
  nlohmann::json j = nlohmann::json::object();
  j["message"] = std::move(message);
  return json_response(j.dump());
}

boost::asio::awaitable<Response> list_sync_relationships(AppState state, Request& request) {
  auto work = [state]() -> ClientResult<std::string> {
    auto all = FENNDB_TRY(sync::list_relationships(*state.config));
    return relationships_json(all);
  };
  auto answer = co_await run_blocking(request.blocking, std::move(work));
  if (!answer) co_return client_error_response(answer.error());
  co_return json_response(std::move(*answer));
}

boost::asio::awaitable<Response> get_sync_relationship(AppState state, Request& request) {
  std::string id(request.param("id"));
  auto work = [state, id]() -> ClientResult<SyncRelationship> {
    auto found = FENNDB_TRY(sync::get_relationship(*state.config, id));
    if (!found) return ClientError::not_found(fmt::format("sync relationship not found: {}", id));
    return std::move(*found);
  };
  co_return relationship_answer(co_await run_blocking(request.blocking, std::move(work)));
}

boost::asio::awaitable<Response> create_sync_relationship(AppState state, Request& request) {
  auto body = read_json_body<records::CreateSyncRelationshipRequest>(request);
  if (!body) co_return std::move(body).error();
  auto work = [state, req = std::move(*body)]() -> ClientResult<SyncRelationship> {
    FENNDB_TRY(check_outside_own_folders(state, req.local_path));
    auto rel = FENNDB_TRY(sync::create_relationship(*state.config, req));
    if (rel.enabled) warn_start_failed(*state.sync_runner, rel, "failed to auto-start sync for '{}': {}");
    return rel;
  };
  co_return relationship_answer(co_await run_blocking(request.waiting_pool(), std::move(work)), http::status::created);
}

boost::asio::awaitable<Response> delete_sync_relationship(AppState state, Request& request) {
  std::string id(request.param("id"));
  auto work = [state, id]() -> ClientResult<bool> {
    auto all_before = sync::list_relationships(*state.config);
    auto deleted = sync::delete_relationship(*state.config, id);
    // Gone from the configuration (even when the file could not be
    // written): its runner must not touch the server again.
    (void)state.sync_runner->stop_sync(id);
    // A pass still finishing holds the sync lock: the answer waits for it.
    { std::lock_guard ended(*state.sync_runner->relationship_sync_lock(id)); }
    if (!deleted) return std::move(deleted).error();
    if (all_before) {
      FENNDB_TRY(restart_uncovered_pulls(state, *all_before, FENNDB_TRY(sync::list_relationships(*state.config))));
    }
    return true;
  };
  auto answer = co_await run_blocking(request.waiting_pool(), std::move(work));
  if (!answer) co_return client_error_response(answer.error());
  co_return empty_response(http::status::no_content);
}

boost::asio::awaitable<Response> update_sync_relationship(AppState state, Request& request) {
  auto body = read_json_body<records::UpdateSyncRelationshipRequest>(request);
  if (!body) co_return std::move(body).error();
  std::string id(request.param("id"));
  auto work = [state, id, req = std::move(*body)]() { return update_blocking(state, id, req); };
  co_return relationship_answer(co_await run_blocking(request.waiting_pool(), std::move(work)));
}

}  // namespace fenndb::api::routes
